#!/usr/bin/env bash
# What an open status page costs the driver: 1 device x 1,000 tags at 100 ms
# against s7-plcsim, CPU seconds, peak RSS and polls over fixed windows that
# alternate between the page closed and open (its JSON fetched every second,
# compressed as for a browser), for several rounds, with the median and the
# spread of the open/closed ratios. Not part of the test suite.
#
#   scripts/page-cost.sh [--window SECONDS] [--warmup SECONDS] [--rounds N]
#
# BUILD_DIR (default build) is the build tree; PAGE_COST_KEEP=1 keeps the work
# files (logs) for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${BUILD_DIR:-build}
for tool in mosquitto python3; do
  command -v "$tool" >/dev/null || { echo "page-cost: $tool is missing (scripts/install-deps.sh)" >&2; exit 3; }
done

source scripts/lib/harness.sh
build_targets "$build_dir" s7-driver s7-plcsim s7-manager-sim

harness_work page-cost "${PAGE_COST_KEEP:-0}"

run_harness python3 bench/status/page_cost.py --build "$root/$build_dir" --work "$work" "$@"
