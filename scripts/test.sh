#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# S7_FUZZ_SMOKE=0 skips the short fuzzer runs; FUZZ_SECONDS sets their length.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS7_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# A short run of every fuzz target, when clang is there to build them.
if [ "${S7_FUZZ_SMOKE:-1}" = 0 ]; then
  echo "== fuzz smoke run skipped (S7_FUZZ_SMOKE=0)"
elif command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz smoke run"
  FUZZ_SECONDS=${FUZZ_SECONDS:-15} bash scripts/fuzz-smoke.sh
else
  echo "== fuzz smoke run skipped (clang++ not installed)"
fi

cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
