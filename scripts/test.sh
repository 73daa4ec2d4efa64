#!/usr/bin/env bash
# Runs every check: formatting, the normal build and tests, the same tests built
# with AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, each fuzz target for a short bounded time, and the Windows
# executables cross-built with mingw-w64 with their tests run under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

out=${VANTIK_OUT:-$root/out}
mkdir -p "$out"
fuzz_seconds=${VANTIK_FUZZ_SECONDS:-30}
status=0
failed=()

step() { current="$*"; printf '\n==== %s\n' "$*"; }
fail() { status=1; failed+=("$current"); }

step "format check"
mapfile -t sources < <(git ls-files '*.cc' '*.h')
clang-format --dry-run -Werror "${sources[@]}" || fail

step "layering (includes)"
bash scripts/check-layers.sh || fail

# Every build below names the parts it needs, tests included, so a tree that
# another script configured differently (demo.sh builds out/build without
# tests) is configured back; and ctest fails when it finds no tests.
step "build (warnings are errors)"
bash scripts/build.sh "$out/build" -DVANTIK_WERROR=ON -DVANTIK_TESTS=ON -DVANTIK_BENCH=ON \
  -DVANTIK_SANITIZE= -DVANTIK_FUZZ=OFF

step "tests"
(cd "$out/build" && ctest --no-tests=error --output-on-failure -j2) || fail

step "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh "$out/build-asan" -DVANTIK_WERROR=ON -DVANTIK_SANITIZE=address,undefined \
  -DVANTIK_TESTS=ON -DVANTIK_BENCH=OFF -DVANTIK_FUZZ=OFF -DCMAKE_BUILD_TYPE=Debug
(cd "$out/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --output-on-failure -j2) || fail

step "concurrency tests under ThreadSanitizer"
bash scripts/build.sh "$out/build-tsan" -DVANTIK_WERROR=ON -DVANTIK_SANITIZE=thread \
  -DVANTIK_TESTS=ON -DVANTIK_BENCH=OFF -DVANTIK_FUZZ=OFF -DCMAKE_BUILD_TYPE=Debug
# TSan needs a fixed address layout on kernels with high mmap randomness.
(cd "$out/build-tsan" && TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  ctest --no-tests=error --output-on-failure -j2 -L concurrency) || fail

step "thread-safety analysis (clang, compile only)"
CC=clang CXX=clang++ bash scripts/build.sh "$out/build-clang" -DVANTIK_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety" -DVANTIK_TESTS=OFF -DVANTIK_BENCH=OFF || fail

step "fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ bash scripts/build.sh "$out/build-fuzz" -DVANTIK_FUZZ=ON -DVANTIK_TESTS=OFF \
  -DVANTIK_BENCH=OFF
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  bin="$out/build-fuzz/fuzz/${name}_fuzz"
  [ -x "$bin" ] || { echo "missing fuzz target $bin"; fail; continue; }
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  echo "-- ${name}_fuzz"
  if ! "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/${name}-" "$work" >"$out/${name}-fuzz.log" 2>&1; then
    tail -n 40 "$out/${name}-fuzz.log"
    fail
  else
    tail -n 1 "$out/${name}-fuzz.log"
  fi
  rm -rf "$work"
done

step "Windows build (mingw-w64)"
if bash scripts/win-build.sh "$out/build-win"; then
  step "Windows tests under Wine"
  bash scripts/wine-test.sh "$out/build-win" || fail
else
  fail
fi

step "summary"
if [ $status -eq 0 ]; then
  echo "all checks passed"
else
  echo "some checks FAILED:"
  printf '  %s\n' "${failed[@]}"
fi
exit $status
