#!/usr/bin/env bash
# fuzz-long.sh [RUNS] [TARGET...]: the long offline fuzz run. Builds the
# libFuzzer targets (clang), then runs each target for RUNS executions
# (default 10,000,000) from a copy of its seed corpus in fuzz/corpus/<name>/,
# as many at a time as there are processors (VANTIK_FUZZ_JOBS to change).
# Prints each target's executions, time, corpus growth and verdict; a crash
# leaves its input in $VANTIK_OUT/fuzz-long/<name>-crash-* and the log beside
# it (copy a crashing input into fuzz/corpus/<name>/ once the fault is fixed).
# An input still running after VANTIK_FUZZ_TIMEOUT seconds (default 60) is a
# hang: the limit is wall-clock time, and a run at low priority beside other
# work can be starved for seconds at a time.
# A run can span sittings: with VANTIK_FUZZ_RESUME=1 a target continues from
# the corpus and the count its last run left in $VANTIK_OUT/fuzz-long/ and
# runs only the executions still missing; VANTIK_FUZZ_SECONDS bounds each
# target's time. The verdict is "ok" once the total reaches RUNS without a
# fault, "partial" while it falls short. To stop a run early and keep its
# count, send SIGINT to the fuzzers (pkill -INT -f '_fuzz -runs').
# Exits 1 when any target crashed, timed out or did not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-10000000}
shift || true
out=${VANTIK_OUT:-$root/out}
build=$out/build-fuzz
res=$out/fuzz-long
jobs=${VANTIK_FUZZ_JOBS:-$(nproc)}
mkdir -p "$res"

# VANTIK_FUZZ_BUILD=0: the tree in $build is built already.
if [ "${VANTIK_FUZZ_BUILD:-1}" != 0 ]; then
  CC=clang CXX=clang++ bash scripts/build.sh "$build" -DVANTIK_FUZZ=ON -DVANTIK_TESTS=OFF \
    -DVANTIK_BENCH=OFF >/dev/null
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

# One target: its verdict line goes to $res/<name>.result. Its working corpus
# stays in $res/<name>.corpus and the executions done so far without a fault
# in $res/<name>.count, so that VANTIK_FUZZ_RESUME=1 can go on from them.
run_one() {
  local name=$1 bin="$build/fuzz/${1}_fuzz" log="$res/$1.log" work="$res/$1.corpus"
  if [ ! -x "$bin" ]; then
    echo "$name - - - missing" >"$res/$name.result"
    return
  fi
  local before=0 secs_before=0
  if [ "${VANTIK_FUZZ_RESUME:-0}" = 1 ] && [ -d "$work" ] && [ -f "$res/$name.count" ]; then
    read -r before secs_before <"$res/$name.count"
  else
    rm -rf "$work"
    mkdir -p "$work"
    cp -r "fuzz/corpus/$name"/. "$work"/
  fi
  local seeds status=ok left=$((runs - before))
  seeds=$(find "fuzz/corpus/$name" -type f | wc -l)
  rm -f "$res/$name"-crash-* "$res/$name"-timeout-* "$res/$name"-oom-* "$res/$name"-leak-*
  local limit=() started=$SECONDS
  [ -z "${VANTIK_FUZZ_SECONDS:-}" ] || limit=(-max_total_time="$VANTIK_FUZZ_SECONDS")
  if [ "$left" -le 0 ]; then
    : >"$log"
  elif ! "$bin" -runs="$left" "${limit[@]}" -timeout="${VANTIK_FUZZ_TIMEOUT:-60}" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$res/$name-" "$work" >"$log" 2>&1; then
    # Stopped with SIGINT, the executions done so far still count.
    grep -q 'libFuzzer: run interrupted' "$log" || status=FAILED
  fi
  local done_runs grown artifact secs=$((SECONDS - started))
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  grown=$(find "$work" -type f | wc -l)
  artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  local total=$((before + ${done_runs:-0})) took=$((secs_before + secs))
  if [ "$status" = ok ]; then
    echo "$total $took" >"$res/$name.count"
    [ "$total" -ge "$runs" ] || status=partial
  else
    rm -f "$res/$name.count"
    status="FAILED ${artifact:-(see $log)}"
  fi
  echo "$name $total $took $seeds->$grown $status" >"$res/$name.result"
}

running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "-- ${name}_fuzz: $runs runs"
  run_one "$name" &
  running=$((running + 1))
done
wait

printf '\n%-16s %14s %8s %12s  %s\n' target executions seconds corpus verdict
failed=0
for name in "${targets[@]}"; do
  read -r n execs secs corpus verdict <"$res/$name.result"
  printf '%-16s %14s %8s %12s  %s\n' "$n" "$execs" "$secs" "$corpus" "$verdict"
  [ "$verdict" = ok ] || [ "$verdict" = partial ] || failed=1
done
echo "logs in $res"
exit $failed
