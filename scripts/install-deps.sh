#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  clang libclang-rt-14-dev libfuzzer-14-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libpaho-mqttpp-dev libpaho-mqtt-dev
  librabbitmq-dev librdkafka-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libre2-dev libgmp-dev
  libcpp-httplib-dev libcli11-dev zlib1g-dev libssl-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  mosquitto mosquitto-clients rabbitmq-server amqp-tools kcat tshark
  procps iproute2 openssl python3
  prometheus systemd lintian dpkg-dev
  chromium fonts-dejavu-core fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Brokers and the Prometheus server installed as services must not start on
# the machine: tests start their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  remove_policy=1
fi
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ "${remove_policy:-0}" = 1 ]; then
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
