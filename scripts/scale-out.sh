#!/usr/bin/env bash
# Scale-out run: 4 driver instances (service ids s7-a..s7-d, groups g-a..g-d),
# each with its own manager simulator and table of 500 devices x 20 tags at
# 1 s, all publishing to one Kafka cluster (librdkafka's mock cluster, 3
# brokers, topic data with 12 partitions, in a process of its own); a consumer
# group of two kcat consumers reads the topic. Prints the figures and PASS/FAIL
# for: one partition per device key, every published point received exactly
# once and one per device and period, a killed instance stops only its own
# devices, and its restart resumes them. Not part of the test suite.
#
#   scripts/scale-out.sh [--quick] [--instances N] [--devices N]
#
# --quick: 10 s warm-up, 20 s window, 10 s down (about 3 minutes); otherwise
# 20 s, 60 s and 20 s. BUILD_DIR (default build) is the build tree;
# SCALE_BENCH_KEEP=1 keeps the work files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

warmup=20 window=60 down=20 instances=4 devices=500
while [ $# -gt 0 ]; do
  case $1 in
    --quick) warmup=10 window=20 down=10 ;;
    --instances) instances=$2; shift ;;
    --devices) devices=$2; shift ;;
    *) echo "usage: $0 [--quick] [--instances N] [--devices N]" >&2; exit 2 ;;
  esac
  shift
done

build_dir=${BUILD_DIR:-build}
for tool in kcat python3; do
  command -v "$tool" >/dev/null || { echo "scale-out: $tool is missing (scripts/install-deps.sh)" >&2; exit 3; }
done

source scripts/lib/harness.sh
build_targets "$build_dir" s7-driver s7-plcsim s7-manager-sim s7-kafka-mock
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

harness_work scale-out "${SCALE_BENCH_KEEP:-0}"

run_harness python3 bench/scale/scale_out.py --build "$root/$build_dir" --work "$work" --instances "$instances" \
  --devices "$devices" --warmup "$warmup" --window "$window" --down "$down"
