#!/bin/sh
# systemd-analyze verify on the shipped unit, with the binary path pointed at
# the built driver (verify checks that the executable exists) and the
# environment file at a copy of the shipped one.
set -eu
unit=$1; driver=$2; envfile=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/etc"
cp "$envfile" "$dir/etc/s7-driver.env"
sed -e "s|/usr/bin/s7-driver|$driver|" -e "s|/etc/s7-driver/s7-driver.env|$dir/etc/s7-driver.env|" \
  "$unit" > "$dir/s7-driver.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/s7-driver.service" 2>&1) || {
  echo "$out"; exit 1; }
echo "$out"
# Verify only warns about some mistakes; any line about our unit is one.
if echo "$out" | grep -q "s7-driver.service"; then exit 1; fi
# The settings the deployment relies on.
for want in 'Type=exec' 'Restart=on-failure' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
    'EnvironmentFile=/etc/s7-driver/s7-driver.env' 'ExecStart=/usr/bin/s7-driver --config /etc/s7-driver/' \
    'ReadWritePaths=/var/log/s7-driver' 'User=s7-driver'; do
  grep -qx "$want" "$unit" || { echo "missing: $want"; exit 1; }
done
echo "1 passed, 0 failed"
