#!/usr/bin/env bash
# bench.sh [BENCH...]: builds and runs the benchmarks (all of the list below
# that are built, or the ones named) and merges their results into one table:
# out/bench/table.md and out/bench/table.json (scripts/bench-table.py). Each
# benchmark also leaves its own report in out/bench/<name>.txt and its
# figures in out/bench/<name>.jsonl (format: bench/result.h). A benchmark that
# fails does not stop the others; its rows read "failed" in the table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${VANTIK_OUT:-$root/out}
mkdir -p "$out/bench"
bash scripts/build.sh "$out/build-bench" -DVANTIK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
# The 2022 tunnel bench's server runs under node with the @noble packages.
bash tests/oracle/setup_noble.sh "$out/build-bench/oracle"
if [ $# -gt 0 ]; then
  benches=("$@")
else
  # soak is a long run of its own and is only run when named.
  benches=(pipe_bench adapter_bench crypto_bench ss2022_bench tls13_bench stack_bench
    dnsonly_bench proxy_bench ss2022_tunnel_bench vless_bench idle_bench)
fi
# No figures of an earlier run may stand in for this one.
rm -f "$out/bench"/*.jsonl "$out/bench/runs.txt" "$out/bench/table.md" "$out/bench/table.json"
for b in "${benches[@]}"; do
  bin="$out/build-bench/bench/$b"
  [ -x "$bin" ] || {
    echo "== $b: not built here, skipped"
    continue
  }
  echo "== $b"
  start=$(date +%s)
  rc=0
  "$bin" "$out/bench/$b.txt" || rc=$?
  echo "$b $rc $(($(date +%s) - start))" >>"$out/bench/runs.txt"
  [ "$rc" -eq 0 ] || echo "== $b failed (exit $rc)"
done
python3 scripts/bench-table.py "$out/bench"
