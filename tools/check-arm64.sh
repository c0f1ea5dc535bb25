#!/usr/bin/env bash
# The formulas' bits on aarch64: tools/arm64/formulas.cpp, which compiles
# the R-free core (src/core) alone, is built with the native compiler and
# with the aarch64 cross compilers (at -O2, and at -O3 -ffp-contract=fast,
# where GCC and Clang fuse products into sums unless the barriers stop them),
# run under qemu, and its table of results compared bit for bit. A result
# may differ only where one of the case's sin, cos, asin, pow or exp calls
# itself gives another result on the other platform; those are counted
# apart. To show that the check can fail, the driver is also built with the
# barriers removed (-DGAVREL_NO_BARRIERS): that build must differ.
# Usage: bash tools/check-arm64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || ! command -v qemu-aarch64 >/dev/null 2>&1; then
  apt-get update -qq
  apt-get install -y -qq g++-aarch64-linux-gnu qemu-user >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sysroot=/usr/aarch64-linux-gnu
driver=(-std=c++14 -DGAVREL_TRACE_MATH -Isrc/core tools/arm64/formulas.cpp)
status=0

g++ -O2 "${driver[@]}" -o "$work/native"
"$work/native" > "$work/native.txt"

# check NAME EXPECT COMPILER FLAGS...: builds, runs under qemu, compares
check() {
  local name=$1 expect=$2
  shift 2
  "$@" "${driver[@]}" -o "$work/$name"
  qemu-aarch64 -L "$sysroot" "$work/$name" > "$work/$name.txt"
  Rscript tools/arm64/compare.R "$work/native.txt" "$work/$name.txt" "$name ($*)" "$expect" ||
    status=1
}

check gcc-O2 none aarch64-linux-gnu-g++ -O2
check gcc-O3-contract none aarch64-linux-gnu-g++ -O3 -ffp-contract=fast
check gcc-planted some aarch64-linux-gnu-g++ -O3 -ffp-contract=fast -DGAVREL_NO_BARRIERS
if command -v clang++ >/dev/null 2>&1 &&
   echo 'int main() { return 0; }' | clang++ --target=aarch64-linux-gnu -x c++ - -o "$work/probe" \
     >/dev/null 2>&1; then
  check clang-O3-contract none clang++ --target=aarch64-linux-gnu -O3 -ffp-contract=fast
  check clang-planted some clang++ --target=aarch64-linux-gnu -O3 -ffp-contract=fast \
    -DGAVREL_NO_BARRIERS
else
  echo "clang++ --target=aarch64-linux-gnu: not available here, so not checked"
fi
exit "$status"
