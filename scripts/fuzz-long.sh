#!/usr/bin/env bash
# Long fuzzing campaign: `scripts/fuzz-long.sh MINUTES [JOBS]` runs every fuzz
# target (s7_fuzz_* of fuzz/<dir>/) for MINUTES each, JOBS targets at a time
# (default 1), built as the smoke run builds them (clang, address and
# undefined-behaviour sanitizers, build-fuzz).
#
# Each target grows its corpus in fuzz/corpus/<target>/ (kept between
# campaigns, not committed); at the end the grown corpus is merged with
# -merge=1 into the committed seeds fuzz/<dir>/corpus/<name>/, which gain only
# the inputs that add coverage. A crash does not end the target's time: the
# artifact is kept and fuzzing goes on from the corpus. Crash, leak and
# timeout artifacts go to the folder printed at the start (FUZZ_ARTIFACTS
# overrides it). Prints per target the executions, exec/s, coverage (cov: and
# ft: of libFuzzer's last status line), corpus sizes and crashes; exits 1 when
# any target crashed. FUZZ_TARGETS narrows the set; FUZZ_BUILD_DIR moves the
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ] || { [ $# -ge 2 ] && ! [[ $2 =~ ^[1-9][0-9]*$ ]]; }; then
  echo "usage: scripts/fuzz-long.sh MINUTES [JOBS]" >&2
  exit 2
fi
minutes=$1
jobs=${2:-1}
seconds=$((minutes * 60))
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
stamp=$(date -u +%Y%m%dT%H%M%SZ)
artifacts=${FUZZ_ARTIFACTS:-$root/$build_dir/artifacts/$stamp}
logs=$root/$build_dir/long/$stamp
mkdir -p "$artifacts" "$logs"

source scripts/lib/fuzz.sh
fuzz_build "$build_dir" "$jobs"

# The committed seed folder of a target: fuzz/<dir>/corpus/<name without s7_>.
seeds_of() {
  local bin=$1 t=$2
  echo "fuzz/$(basename "$(dirname "$bin")")/corpus/${t#s7_}"
}

# Fuzzes one target for its minutes, restarting after a crash, then merges.
# Its figures go to $logs/<target>.result as key=value lines.
run_one() {
  local t=$1 bin seeds grown end left runs=0 execs=0 crashes=0 cov=- ft=- rc log n
  bin=$(find "$build_dir/fuzz" -type f -name "$t" -perm -u+x | head -1)
  if [ -z "$bin" ]; then
    echo "error=binary not found" >"$logs/$t.result"
    return
  fi
  seeds=$(seeds_of "$bin" "$t")
  grown=fuzz/corpus/$t
  mkdir -p "$seeds" "$grown"
  end=$((SECONDS + seconds))
  while left=$((end - SECONDS)); [ "$left" -gt 0 ]; do
    runs=$((runs + 1))
    log=$logs/$t.$runs.log
    rc=0
    "$bin" -max_total_time="$left" -print_final_stats=1 -timeout=25 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$t-" "$grown" "$seeds" >"$log" 2>&1 || rc=$?
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$((execs + ${n:-0}))
    if grep -q ' cov: ' "$log"; then
      cov=$(grep ' cov: ' "$log" | tail -1 | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
      ft=$(grep ' ft: ' "$log" | tail -1 | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    fi
    [ "$rc" -eq 0 ] && break
    crashes=$((crashes + 1))
    # A target that fails at once would spin: give up after a few.
    if [ "$crashes" -ge 20 ]; then break; fi
  done
  local before_files
  before_files=$(find "$seeds" -type f | wc -l)
  # New coverage from the grown corpus joins the committed seeds.
  "$bin" -merge=1 -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$t-merge-" \
    "$seeds" "$grown" >"$logs/$t.merge.log" 2>&1 || echo "merge_failed=1" >>"$logs/$t.extra"
  {
    echo "runs=$runs"
    echo "execs=$execs"
    echo "execs_per_s=$((execs / (seconds > 0 ? seconds : 1)))"
    echo "cov=$cov"
    echo "ft=$ft"
    echo "grown_files=$(find "$grown" -type f | wc -l)"
    echo "seed_files_before=$before_files"
    echo "seed_files=$(find "$seeds" -type f | wc -l)"
    echo "seed_bytes=$(du -sb "$seeds" | cut -f1)"
    echo "crashes=$crashes"
    [ -f "$logs/$t.extra" ] && cat "$logs/$t.extra"
  } >"$logs/$t.result"
}

echo "== fuzz-long: ${#targets[@]} targets, $minutes min each, $jobs at a time"
echo "== crash artifacts: $artifacts"
echo "== logs: $logs"
running=0
for t in "${targets[@]}"; do
  rm -f "$logs/$t.result" "$logs/$t.extra"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-26s %12s %8s %7s %8s %14s %15s %7s\n' target execs exec/s cov ft "grown corpus" "committed" crashes
for t in "${targets[@]}"; do
  r=$logs/$t.result
  if [ ! -f "$r" ] || grep -q '^error=' "$r"; then
    printf '%-26s %s\n' "$t" "FAIL: $(sed -n 's/^error=//p' "$r" 2>/dev/null || echo 'no result')"
    status=1
    continue
  fi
  get() { sed -n "s/^$1=//p" "$r"; }
  printf '%-26s %12s %8s %7s %8s %14s %15s %7s\n' "$t" "$(get execs)" "$(get execs_per_s)" "$(get cov)" "$(get ft)" \
    "$(get grown_files) files" "$(get seed_files_before)->$(get seed_files) files" "$(get crashes)"
  [ "$(get crashes)" = 0 ] || status=1
  [ -z "$(get merge_failed)" ] || { echo "  merge failed: see $logs/$t.merge.log"; status=1; }
done
total=$(cat fuzz/*/corpus/*/* 2>/dev/null | wc -c)
echo "== committed corpora: $total bytes in all ($(find fuzz/*/corpus -type f | wc -l) files)"
if [ "$total" -ge $((2 * 1024 * 1024)) ]; then
  echo "== committed corpora exceed 2 MiB: do not commit the merged inputs (git checkout fuzz/*/corpus)"
fi
if [ "$(find "$artifacts" -type f | wc -l)" -gt 0 ]; then
  echo "== artifacts:"
  find "$artifacts" -type f | sort | sed 's/^/   /'
else
  rmdir "$artifacts" 2>/dev/null || true
  echo "== no crash artifacts"
fi
exit $status
