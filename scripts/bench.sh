#!/usr/bin/env bash
# Runs the benchmarks and writes their results to out/bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${VANTIK_OUT:-$root/out}
mkdir -p "$out/bench"
bash scripts/build.sh "$out/build-bench" -DVANTIK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
for b in pipe_bench adapter_bench dnsonly_bench stack_bench proxy_bench vless_bench idle_bench tls13_bench crypto_bench; do
  bin="$out/build-bench/bench/$b"
  [ -x "$bin" ] || continue
  echo "== $b"
  "$bin" "$out/bench/$b.txt"
done
echo "results in $out/bench"
