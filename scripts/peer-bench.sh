#!/usr/bin/env bash
# Compares the driver with a Node.js peer (Node-RED 4.1.18 with
# node-red-contrib-s7 3.1.3, run as a black box) on the same simulated PLC:
# N tags in 7-byte records in V memory, three tags a record (INT at +0, REAL at +2, BOOL at +6 bit
# k%8), published to a mosquitto broker started here. Prints CPU time per
# published tag value, RSS and its peak, S7 requests per cycle and minor page
# faults per poll for 100 @ 1 s, 1000 @ 100 ms, 5000 @ 100 ms and 5000 @ 1 s,
# with the ratios ours/Node-RED, for the driver as configured by default (block
# reads) and with s7.blockRead false ("ours tag"). The simulated PLC takes 2 ms to answer
# each job, one job of a connection at a time, as a CPU does (stated in the
# result table). Not part of the test suite.
#
#   scripts/peer-bench.sh [--short] [--only 100@1s,5000@1s] [--reply-delay D | --no-delay]
#
# --short: 10 s warm-up and a 20 s window per run (a few minutes in all);
# otherwise 30 s and 60 s. --reply-delay: the PLC's time per job (s7-plcsim
# --reply-delay, default 2ms); --no-delay: it answers at once. The peer is installed from npm into
# ${XDG_CACHE_HOME:-$HOME/.cache}/s7-peer-bench (PEER_BENCH_CACHE overrides).
# BUILD_DIR (default build) is our build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

warmup=30 window=60 only="" delay=2ms
while [ $# -gt 0 ]; do
  case $1 in
    --short) warmup=10 window=20 ;;
    --only) only=$2; shift ;;
    --only=*) only=${1#--only=} ;;
    --reply-delay) delay=$2; shift ;;
    --reply-delay=*) delay=${1#--reply-delay=} ;;
    --no-delay) delay=0 ;;
    *) echo "usage: $0 [--short] [--only SCENARIOS] [--reply-delay D | --no-delay]" >&2; exit 2 ;;
  esac
  shift
done

cache=${PEER_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s7-peer-bench}
build_dir=${BUILD_DIR:-build}

bash scripts/install-deps.sh
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  # The peer's runtime only: the driver and its tests do not need it.
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

mkdir -p "$cache"
if [ ! -f "$cache/node_modules/node-red/red.js" ] || [ ! -d "$cache/node_modules/node-red-contrib-s7" ] ||
   ! grep -q '"version": "4.1.18"' "$cache/node_modules/node-red/package.json" ||
   ! grep -q '"version": "3.1.3"' "$cache/node_modules/node-red-contrib-s7/package.json"; then
  echo "peer-bench: installing node-red@4.1.18 and node-red-contrib-s7@3.1.3 into $cache"
  if ! npm ping >/dev/null 2>&1; then
    echo "peer-bench: the npm registry cannot be reached (npm ping failed); the peer cannot be installed." >&2
    echo "peer-bench: check the network or npm's registry setting, or fill $cache by hand." >&2
    exit 3
  fi
  (cd "$cache" && [ -f package.json ] || echo '{"name":"s7-peer-bench","private":true}' >"$cache/package.json")
  npm install --prefix "$cache" --no-audit --no-fund --loglevel=error node-red@4.1.18 node-red-contrib-s7@3.1.3
fi

source scripts/lib/harness.sh
build_targets "$build_dir" s7-driver s7-plcsim s7-manager-sim

harness_work peer-bench "${PEER_BENCH_KEEP:-0}"

echo "peer-bench: warm-up ${warmup} s, window ${window} s per run, PLC reply delay $delay; work files in $work"
run_harness python3 scripts/peer_bench.py --build "$root/$build_dir" --peer "$cache" --work "$work" \
  --warmup "$warmup" --window "$window" --reply-delay "$delay" ${only:+--only "$only"}
