#!/usr/bin/env bash
# Installs what is missing, builds the driver and starts it with etc/config.yaml.
# Extra arguments are passed to s7-driver (e.g. --serviceId=svc --project=p).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target s7-driver
if [ $# -eq 0 ]; then
  set -- --serviceId=s7-demo --project=default
fi
exec "$build_dir/s7-driver" --config ./etc/ "$@"
