#!/usr/bin/env bash
# Installs what is missing, builds, and runs the driver's main job on a local
# demo plant: a mosquitto broker, the PLC simulator with demo/plc.yaml, the
# driver-manager simulator pushing demo/config.json (and one tag write from
# demo/scenario.json), and the driver. Data points and run logs are printed as
# they arrive on the broker; Ctrl-C stops everything this script started.
# With arguments, the driver alone runs with etc/config.yaml and them
# (e.g. scripts/run.sh --serviceId=svc --project=p).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target s7-driver s7-plcsim s7-manager-sim

if [ $# -gt 0 ]; then
  exec "$build_dir/s7-driver" --config ./etc/ "$@"
fi

work=$(mktemp -d -t s7-demo.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if port_is_free "$p"; then echo "$p"; return; fi
  done
}
# Waits until a file holds a pattern; prints the first match.
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 1 300); do
    if grep -Eo "$pattern" "$file" 2>/dev/null | head -1 | grep .; then return 0; fi
    sleep 0.1
  done
  echo "demo: no '$pattern' in $file" >&2
  cat "$file" >&2
  return 1
}

mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
# As root mosquitto would switch to its own user, which cannot read the file.
if [ "$(id -u)" = 0 ]; then echo "user root" >>"$work/mosquitto.conf"; fi
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

"$build_dir/s7-plcsim" --port 0 --memory demo/plc.yaml >"$work/plc.log" 2>&1 &
pids+=($!)
plc_port=$(wait_for "$work/plc.log" 'port [0-9]+' | cut -d' ' -f2)

sed "s/__PLC_PORT__/$plc_port/" demo/config.json >"$work/config.json"
"$build_dir/s7-manager-sim" --port 0 --config "$work/config.json" --scenario demo/scenario.json >"$work/manager.log" 2>&1 &
pids+=($!)
manager_port=$(wait_for "$work/manager.log" '"port":[0-9]+' | cut -d: -f2)

for _ in $(seq 1 100); do port_is_free "$mqtt_port" || break; sleep 0.1; done
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -v -t 'data/#' -t 'logs/#' &
pids+=($!)
tail -n +1 -F "$work/manager.log" 2>/dev/null | grep --line-buffered '"event":"reply"' &
pids+=($!)

mkdir -p "$work/etc"
cat >"$work/etc/config.yaml" <<YAML
project: demo
serviceId: s7-demo
driver:
  id: s7-200-smart
  name: S7-200 SMART
driverGrpc:
  host: 127.0.0.1
  port: $manager_port
  waitTime: 1s
log:
  level: 4
  format: text
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $mqtt_port
YAML

echo "demo: PLC simulator on port $plc_port, manager simulator on $manager_port, mosquitto on $mqtt_port"
echo "demo: driver log in $work/driver.log; Ctrl-C stops the demo"
"$build_dir/s7-driver" --config "$work/etc/" >"$work/driver.log" 2>&1 &
pids+=($!)
wait "${pids[-1]}"
