#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone, and apt's lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev
  libssl-dev openssl nlohmann-json3-dev
  iproute2 procps python3
  libnghttp2-dev libasio-dev unbound dnsdist dnsutils socat
  unicode-data
  dpkg-dev
  libbrotli-dev zlib1g-dev libzstd-dev
  shadowsocks-libev curl nghttp2-server python3-cryptography
  testssl.sh
  iperf3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
# lwIP's source (Debian ships only its headers): fetched once, compiled by the build.
bash "$(dirname "$0")/lwip-source.sh" >/dev/null
