#!/usr/bin/env bash
# Builds every benchmark under bench/ and runs them one after another.
# BENCH_BUILD_DIR (default build-bench) is the build tree, BENCH_FILTER a
# regular expression over the executable names, BENCH_ARGS extra arguments
# for each run (e.g. --benchmark_min_time=0.5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build_dir=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS7_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "${BENCH_JOBS:-2}" --target bench/all

status=0
while IFS= read -r bin; do
  name=$(basename "$bin")
  [[ $name =~ ${BENCH_FILTER:-.} ]] || continue
  echo "== $name"
  # shellcheck disable=SC2086
  "$bin" ${BENCH_ARGS:-} || { echo "FAIL: $name"; status=1; }
done < <(find "$build_dir/bench" -mindepth 2 -maxdepth 2 -type f -perm -u+x | sort)
exit $status
