#!/usr/bin/env bash
# wine-test.sh [DIR [TEST...]]: runs the Windows test executables of a
# win-build.sh tree (default out/build-win) under Wine, headless, in a fresh
# Wine prefix that is removed afterwards: the list below, or the TESTs given
# (paths relative to DIR). Fails when any of them fails or is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/out/build-win}
shift || true

# The Windows test executables, relative to DIR, each run with --gtest_brief=1.
tests=(
  tests/base_test.exe
  tests/netaddr_test.exe
  tests/url_test.exe
  tests/crypto_test.exe
  tests/ss2022_test.exe
  tests/tls13_test.exe
  tests/tls13_layout_test.exe
  tests/tls13_hook_test.exe
  tests/reality_test.exe
  tests/keys_test.exe
  tests/routes_test.exe
  tests/coreconfig_test.exe
  tests/packets_test.exe
  tests/net_test.exe
  tests/log_test.exe
  tests/sign_test.exe
  tests/stream_test.exe
  tests/registry_test.exe
  tests/nrpt_test.exe
  tests/corechild_test.exe
  tests/win_pipe_test.exe
  tests/win_platform_test.exe
  tests/win_iphlp_test.exe
  tests/win_tun_test.exe
  tests/win_engine_test.exe
  tests/stack_test.exe
  tests/stack_udp_test.exe
  tests/lwip_heap_test.exe
  tests/service_test.exe
  tests/win_service_test.exe
)
[ $# -eq 0 ] || tests=("$@")

packages=(wine64 wine)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || {
    echo "wine-test: run as root to install ${missing[*]}" >&2
    exit 1
  }
  echo "wine-test: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian's wine wrapper picks the 64-bit loader for 64-bit executables.
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || {
  echo "wine-test: no wine64 executable" >&2
  exit 1
}

# A private, headless prefix: no display, no debug channels, and no prompts to
# install Mono or Gecko.
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

start=$(date +%s%N)
timeout 300 "$wine" wineboot -i >"$WINEPREFIX.boot.log" 2>&1 || {
  cat "$WINEPREFIX.boot.log" >&2
  rm -f "$WINEPREFIX.boot.log"
  echo "wine-test: wineboot failed" >&2
  exit 1
}
wineserver -w
rm -f "$WINEPREFIX.boot.log"
echo "wine-test: prefix ready in $((($(date +%s%N) - start) / 1000000)) ms"

passed=0
failed=0
for t in "${tests[@]}"; do
  exe=$dir/$t
  echo "---- $t"
  if [ ! -f "$exe" ]; then
    echo "wine-test: missing $exe" >&2
    failed=$((failed + 1))
    continue
  fi
  if timeout 600 "$wine" "$exe" --gtest_brief=1; then
    passed=$((passed + 1))
  else
    # The status tells a test's failure (1) from a crash, Wine's own trouble
    # or the time limit (124).
    echo "wine-test: $t FAILED (exit status $?)" >&2
    failed=$((failed + 1))
  fi
done
echo "wine: $passed passed, $failed failed"
[ $failed -eq 0 ]
