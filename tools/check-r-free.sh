#!/usr/bin/env bash
# The search and the formulas build without R: every header of src/core/
# and src/search/ is compiled on its own, with no include path to R or
# Rcpp, so that none of them can reach for the R API (polling, progress
# bars and the index as R holds it live at the boundary, in src/).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for header in src/core/*.h src/search/*.h; do
  printf '#include "%s"\n' "${header#src/}" > "$work/one.cpp"
  if ! g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I src "$work/one.cpp" 2> "$work/log"; then
    echo "$header does not build without R:"
    sed 's/^/  /' "$work/log" | head -20
    status=1
  fi
done
[ "$status" = 0 ] && echo "src/core/ and src/search/: $(ls src/core/*.h src/search/*.h | wc -l) headers build without R"
exit "$status"
