#!/usr/bin/env bash
# Short fuzzing run of every fuzz target (each fuzz/<dir>/ defines targets
# named s7_fuzz_*): builds them with clang and the address and
# undefined-behaviour sanitizers in build-fuzz and runs each for FUZZ_SECONDS
# (default 20), FUZZ_JOBS of them at a time. Fails on any crash, leak,
# sanitizer report or broken invariant. FUZZ_TARGETS narrows the set.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-2}

source scripts/lib/fuzz.sh
fuzz_build "$build_dir" "$jobs"

# Runs one target; its verdict goes to $build_dir/<target>.result.
run_one() {
  local t=$1 bin corpus seeds dir
  bin=$(find "$build_dir/fuzz" -type f -name "$t" -perm -u+x | head -1)
  if [ -z "$bin" ]; then
    echo "FAIL: $t (binary not found)" >"$build_dir/$t.result"
    return
  fi
  dir=$(basename "$(dirname "$bin")")
  corpus="$build_dir/corpus/$t"
  mkdir -p "$corpus"
  seeds="fuzz/$dir/corpus/${t#s7_}"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build_dir/$t-" "$corpus" >"$build_dir/$t.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/$t.log")
    echo "ok: $t (${seconds}s, ${runs:-?} runs)" >"$build_dir/$t.result"
  else
    echo "FAIL: $t (see $build_dir/$t.log)" >"$build_dir/$t.result"
  fi
}

echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  rm -f "$build_dir/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  line=$(cat "$build_dir/$t.result" 2>/dev/null || echo "FAIL: $t (no result)")
  echo "$line"
  if [[ $line == FAIL* ]]; then
    status=1
    [ -f "$build_dir/$t.log" ] && tail -40 "$build_dir/$t.log"
  fi
done
exit $status
