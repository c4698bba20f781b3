#!/usr/bin/env bash
# Builds the suite with a sanitizer and runs it: `scripts/sanitize.sh address`
# (AddressSanitizer + UndefinedBehaviorSanitizer, build-asan) or
# `scripts/sanitize.sh thread` (ThreadSanitizer, build-tsan). Extra arguments
# go to ctest (e.g. -R Driver).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:-address}
shift || true

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
exclude=()
case $kind in
  address)
    build_dir=build-asan
    sanitize=address,undefined
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  thread)
    build_dir=build-tsan
    sanitize=thread
    export TSAN_OPTIONS="suppressions=$root/sanitizers/tsan.supp second_deadlock_stack=1 halt_on_error=1"
    # librdkafka starts its threads with C11 thrd_create, which the thread
    # sanitizer does not follow: its threads crash inside the sanitizer.
    # The write load (5,000 tags at 100 ms beside 100 writes) is a load
    # test: fifteen times slower under this sanitizer it measures the
    # sanitizer, and its test process grows past 20 GB. The writes beside
    # polls are raced by the commands and write tests.
    exclude=(-E '[Kk]afka|WriteLoad')
    ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread [ctest arguments]" >&2
    exit 2
    ;;
esac

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=$sanitize -DS7_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "${exclude[@]}" "$@"
