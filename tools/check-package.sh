#!/usr/bin/env bash
# R CMD check --as-cran on a freshly built tarball, with the checks that need
# the network turned off. Fails unless the status is OK: no error, warning
# or note. The PDF manual is not built (no LaTeX here). The package is
# compiled with R's flags less -g: debug information alone takes the library
# past the size check's 5 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$(pwd)
for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
  echo "$v = $(R CMD config "$v" | sed -e 's/-g[0-9]* / /g' -e 's/-g[0-9]*$//')"
done > "$work/Makevars"
export R_MAKEVARS_USER="$work/Makevars"
(cd "$work" && R CMD build "$src" >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
(cd "$work" && _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
  R CMD check --as-cran --no-manual gavrel_*.tar.gz) | tee "$work/check.out"
grep -q '^Status: OK' "$work/check.out"
