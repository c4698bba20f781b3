#!/bin/sh
# Builds the Debian packages from the build tree, checks their layout and
# runs lintian on them.
set -eu
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$dir/out" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; fail cpack; }
main=$(ls "$dir"/out/s7-driver_*_amd64.deb)
tools=$(ls "$dir"/out/s7-driver-tools_*_amd64.deb)
[ -f "$main" ] && [ -f "$tools" ] || fail "packages missing: $(ls "$dir/out")"

dpkg-deb -x "$main" "$dir/main"
dpkg-deb -x "$tools" "$dir/tools"
for f in usr/bin/s7-driver lib/systemd/system/s7-driver.service etc/s7-driver/config.yaml \
    etc/s7-driver/s7-driver.env usr/share/doc/s7-driver/copyright usr/share/doc/s7-driver/changelog.gz \
    usr/share/doc/s7-driver/configuration.md usr/share/doc/s7-driver/messages.md \
    usr/share/doc/s7-driver/operations.md usr/share/s7-driver/grafana/s7-driver.json; do
  [ -f "$dir/main/$f" ] || fail "s7-driver lacks $f"
done
if [ -n "${S7CTL_BUILT:-}" ]; then [ -f "$dir/main/usr/bin/s7ctl" ] || fail "s7-driver lacks usr/bin/s7ctl"; fi
for f in usr/bin/s7-plcsim usr/bin/s7-manager-sim usr/share/doc/s7-driver-tools/copyright; do
  [ -f "$dir/tools/$f" ] || fail "s7-driver-tools lacks $f"
done
# The simulators stay out of the plant package.
[ ! -e "$dir/main/usr/bin/s7-plcsim" ] || fail "simulator in s7-driver"
[ ! -e "$dir/tools/usr/bin/s7-driver" ] || fail "driver in s7-driver-tools"
# The configuration holds passwords: not world-readable.
mode=$(stat -c %a "$dir/main/etc/s7-driver/config.yaml")
[ "$mode" = 640 ] || fail "config.yaml mode $mode"
# Both files under /etc are conffiles, so upgrades keep local changes.
dpkg-deb -e "$main" "$dir/control"
for f in /etc/s7-driver/config.yaml /etc/s7-driver/s7-driver.env; do
  grep -qx "$f" "$dir/control/conffiles" || fail "$f not a conffile"
done
dpkg-deb -f "$main" Depends | grep -q adduser || fail "no dependency on adduser"
dpkg-deb -f "$main" Version | grep -qx '4.0.9' || fail "version $(dpkg-deb -f "$main" Version)"
# Stripped binaries that still run.
if readelf -S "$dir/main/usr/bin/s7-driver" | grep -q '\.debug_info'; then fail "s7-driver not stripped"; fi
"$dir/main/usr/bin/s7-driver" --help >"$dir/help.txt" 2>&1 || true
grep -q -- '--serviceId' "$dir/help.txt" || fail "extracted s7-driver does not run: $(cat "$dir/help.txt")"

lintian --no-tag-display-limit "$main" "$tools" >"$dir/lintian.txt" 2>&1 || true
cat "$dir/lintian.txt"
if grep -q '^E: ' "$dir/lintian.txt"; then fail "lintian errors"; fi
echo "1 passed, 0 failed"
