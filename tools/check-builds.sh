#!/usr/bin/env bash
# Builds gavrel under other compilers and flags, each into a library of its
# own, and runs the test suite against each build:
#   clang      clang++ instead of g++
#   native     g++ -O3 -march=native (FMA on this CPU), the usual user tuning
#   fastmath   g++ -O3 -march=native -ffast-math, the most a user's flags allow
#   sanitize   g++ with AddressSanitizer and UndefinedBehaviorSanitizer, the
#              runtime preloaded into R; any report ends R with an error
#   tsan       g++ with ThreadSanitizer: the threaded tests at 1, 2, 3 and 7
#              threads, R's own binary started with the runtime preloaded
#              (preloading it into R's start-up shell would load it into
#              every shell and compiler R starts, and they crash)
# Usage: bash tools/check-builds.sh [clang] [native] [fastmath] [sanitize] [tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(clang native fastmath sanitize tsan)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

makevars_for() {
  case "$1" in
    clang) printf 'CXX=clang++\nCXX11=clang++\nCXX14=clang++\nCXX17=clang++\n' ;;
    native) flags="-O3 -march=native" ;;
    fastmath) flags="-O3 -march=native -ffast-math" ;;
    sanitize) flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" ;;
    tsan) flags="-g -O1 -fno-omit-frame-pointer -fsanitize=thread" ;;
    *) echo "unknown variant: $1" >&2; exit 2 ;;
  esac
  if [ "$1" != clang ]; then
    for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do echo "$v=$flags"; done
    [ "$1" = sanitize ] && echo "LDFLAGS=-fsanitize=address,undefined"
    [ "$1" = tsan ] && echo "LDFLAGS=-fsanitize=thread"
  fi
  return 0
}

for variant in "${variants[@]}"; do
  echo "== build: $variant"
  lib="$work/lib-$variant"
  mkdir -p "$lib"
  makevars_for "$variant" > "$work/Makevars-$variant"
  # a copy of the sources, so no object file is shared with another build
  rm -rf "$work/gavrel" && mkdir "$work/gavrel"
  git ls-files -z | xargs -0 cp --parents -t "$work/gavrel"
  R_MAKEVARS_USER="$work/Makevars-$variant" R CMD INSTALL --no-test-load -l "$lib" "$work/gavrel" \
    > "$work/install-$variant.log" 2>&1 || { cat "$work/install-$variant.log"; exit 1; }
  grep -E '^(g|clang)\+\+ .* -c haversine.cpp' "$work/install-$variant.log" || true
  if [ "$variant" = sanitize ]; then
    LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      R_LIBS="$lib" Rscript tools/run-tests.R 2>&1 | tee "$work/test-$variant.log"
    if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work/test-$variant.log"; then
      echo "sanitizer report in build: $variant" >&2
      exit 1
    fi
  elif [ "$variant" = tsan ]; then
    # R's shell script hands the debugger R's binary; this one preloads the
    # runtime and runs the script on standard input. R then drops the
    # preload from its environment, so the shells it starts (detectCores()
    # runs one) do not load the runtime and fail.
    printf '#!/bin/sh\nLD_PRELOAD="%s" exec "$1" --vanilla --no-echo\n' \
      "$(g++ -print-file-name=libtsan.so)" > "$work/tsan-r"
    chmod +x "$work/tsan-r"
    { echo 'Sys.unsetenv("LD_PRELOAD")'; cat tools/run-tests.R; } > "$work/tsan-tests.R"
    GAVREL_TEST_FILTER="threads|neighbours" GAVREL_TEST_THREADS=1,2,3,7 \
      TSAN_OPTIONS="halt_on_error=1 report_signal_unsafe=0 suppressions=$PWD/tools/tsan-suppressions.txt" \
      R_LIBS="$lib" R -d "$work/tsan-r" < "$work/tsan-tests.R" 2>&1 | tee "$work/test-$variant.log"
    # a warning in a test is a failure here too: under the sanitizer it is
    # the sign of a child process that the runtime broke
    if grep -q 'WARNING: ThreadSanitizer' "$work/test-$variant.log" ||
       ! grep -qE '^tests: [0-9]+ passed, 0 failed' "$work/test-$variant.log" ||
       grep -qE '^\[ FAIL [0-9]+ \| WARN [1-9]' "$work/test-$variant.log"; then
      echo "ThreadSanitizer report, warning or failed test in build: $variant" >&2
      exit 1
    fi
  else
    R_LIBS="$lib" Rscript tools/run-tests.R
  fi
done
