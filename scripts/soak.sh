#!/usr/bin/env bash
# The long soak of the engine, run by hand (root, Linux): 1000 connect and
# disconnect cycles and 1000 superseding connects through the control socket
# in the test internet, then one connected tunnel carrying mixed traffic (bulk
# streams, ~1,000 short connections a second, DNS queries, UDP) for 30
# minutes, sampled every 10 s. Fails on a leftover, on descriptor, thread or
# memory growth, or on a stall. The short form of the cycles runs in the
# tests as soak_short.
#
#   scripts/soak.sh [--cycles N] [--minutes M] [--hold ss|vless] [--build DIR] [--out FILE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=1000
minutes=30
hold=ss
build="$root/out/build"
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) cycles=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--cycles N] [--minutes M] [--hold ss|vless] [--build DIR] [--out FILE]" >&2
       exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "soak: needs root (network namespaces, a TUN device)" >&2
  exit 2
fi
[ -n "$out" ] || out="$root/out/soak/soak-$(date -u +%Y%m%d-%H%M%S).txt"
mkdir -p "$(dirname "$out")"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DVANTIK_TESTS=ON -DVANTIK_BENCH=ON >/dev/null
fi
nice -n 5 ninja -C "$build" soak >/dev/null
echo "soak: $cycles cycles per phase, then $minutes min of traffic; results in $out"
exec "$build/bench/soak" --cycles "$cycles" --minutes "$minutes" --hold "$hold" --out "$out"
