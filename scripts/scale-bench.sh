#!/usr/bin/env bash
# Scale benchmark: 2,000 devices x 20 tags at 1 s on 200 simulated PLC
# endpoints (10 devices each, one s7-plcsim process), with a manager
# simulator and a bus started here (Kafka: librdkafka's mock cluster in a
# process of its own, read back with kcat; --bus mqtt: mosquitto); once with
# every PLC answering and once with the first 10 % of the endpoints hung. A baseline
# of 1 device x 1,000 tags at 1 s is measured in the same run. Prints periods
# kept, point time jitter, CPU per tag value, RSS, threads and the time to the
# last device's first point, each with PASS/FAIL against its target. Not part
# of the test suite. Each simulated PLC takes 2 ms to answer a job, one job of
# a connection at a time, as a CPU does (stated in the result table).
#
#   scripts/scale-bench.sh [--quick] [--devices N] [--bus kafka|mqtt] [--runs baseline,scale,hung]
#                          [--reply-delay D | --no-delay]
#
# --quick: 10 s warm-up and a 20 s window per run (about 3 minutes in all);
# otherwise 20 s and 60 s. --reply-delay: the PLCs' time per job (s7-plcsim
# --reply-delay, default 2ms); --no-delay: they answer at once. BUILD_DIR (default build) is the build tree;
# SCALE_BENCH_KEEP=1 keeps the work files (points, logs) for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

warmup=20 window=60 devices=2000 bus=kafka runs=baseline,scale,hung delay=2ms
while [ $# -gt 0 ]; do
  case $1 in
    --quick) warmup=10 window=20 ;;
    --devices) devices=$2; shift ;;
    --devices=*) devices=${1#--devices=} ;;
    --bus) bus=$2; shift ;;
    --bus=*) bus=${1#--bus=} ;;
    --runs) runs=$2; shift ;;
    --runs=*) runs=${1#--runs=} ;;
    --reply-delay) delay=$2; shift ;;
    --reply-delay=*) delay=${1#--reply-delay=} ;;
    --no-delay) delay=0 ;;
    *) echo "usage: $0 [--quick] [--devices N] [--bus kafka|mqtt] [--runs LIST] [--reply-delay D | --no-delay]" >&2
       exit 2 ;;
  esac
  shift
done

build_dir=${BUILD_DIR:-build}
for tool in mosquitto mosquitto_sub kcat python3; do
  command -v "$tool" >/dev/null || { echo "scale-bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 3; }
done

source scripts/lib/harness.sh
build_targets "$build_dir" s7-driver s7-plcsim s7-manager-sim s7-kafka-mock

# 200 endpoints, 2,000 threads or more in the driver and a file per socket.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

harness_work scale-bench "${SCALE_BENCH_KEEP:-0}"

run_harness python3 bench/scale/scale_bench.py --build "$root/$build_dir" --work "$work" --devices "$devices" \
  --bus "$bus" --runs "$runs" --warmup "$warmup" --window "$window" --reply-delay "$delay"
