#!/usr/bin/env bash
# Accelerated soak of the driver, not part of the test suite:
#
#   scripts/soak.sh MINUTES
#
# 5000 tags every 100 ms (SOAK_TAGS, SOAK_CYCLE override) from s7-plcsim,
# configured through s7-manager-sim and published to a mosquitto broker, all
# on free loopback ports. Faults: a write-tag request every second through the
# manager's write stream, the PLC simulator stopped and started again every
# 30 s (the connection drops), the broker restarted every 5 minutes, a new
# configuration every 10 minutes. Every 10 s the driver's RSS, open fds,
# threads and data points per second go to a CSV (SOAK_CSV, default
# build/soak-<time>.csv); at the end it prints the drift after the warm-up
# (2 minutes or 10% of the run, whichever is longer), the missed periods
# outside the fault windows and PASS/FAIL against: RSS drift < 1 MiB, fds and
# threads flat. Stops exactly the processes it started. BUILD_DIR (default
# build) is the build tree; SOAK_PLC_EVERY, SOAK_BROKER_EVERY and
# SOAK_CONFIG_EVERY (seconds: 30, 300, 600) space the faults, so that a short
# run can meet each of them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: scripts/soak.sh MINUTES" >&2
  exit 2
fi
minutes=$1
build_dir=${BUILD_DIR:-build}
for tool in mosquitto mosquitto_sub python3; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is not installed (scripts/install-deps.sh)" >&2; exit 2; }
done

source scripts/lib/harness.sh
BENCH_JOBS=${SOAK_JOBS:-2} build_targets "$build_dir" s7-driver s7-plcsim s7-manager-sim

harness_work soak "${SOAK_KEEP:-0}"
csv=${SOAK_CSV:-$root/$build_dir/soak-$(date -u +%Y%m%dT%H%M%SZ).csv}
status=0
run_harness python3 scripts/soak.py --build "$root/$build_dir" --work "$work" --minutes "$minutes" --csv "$csv" \
  --tags "${SOAK_TAGS:-5000}" --cycle "${SOAK_CYCLE:-0.1}" --plc-every "${SOAK_PLC_EVERY:-30}" \
  --broker-every "${SOAK_BROKER_EVERY:-300}" --config-every "${SOAK_CONFIG_EVERY:-600}" || status=$?
echo "soak: CSV in $csv"
exit $status
