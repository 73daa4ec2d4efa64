#!/usr/bin/env bash
# win-build.sh [DIR [TARGET...]]: cross-builds the Windows executables into DIR
# (default out/build-win) with the mingw-w64 toolchain: first the libraries they
# link (scripts/win-deps.sh, cached between runs), then the tree, or only the
# given ninja targets. Tests come out as DIR/tests/*.exe; scripts/wine-test.sh
# runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/out/build-win}
shift || true
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

deps=$(bash "$root/scripts/win-deps.sh" | tail -n 1)
[ -d "$deps/include" ] || {
  echo "win-build: no dependency prefix" >&2
  exit 1
}

# A new dependency prefix (a new Debian version or recipe) invalidates every
# library path that CMake has cached: configure afresh then.
fresh=()
old=$(sed -n 's/^VANTIK_WIN_DEPS:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$old" ] && [ "$old" != "$deps" ]; then fresh=(--fresh); fi

cmake "${fresh[@]}" -S "$root" -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVANTIK_WIN_DEPS="$deps" \
  -DVANTIK_WERROR=ON -DVANTIK_TESTS=ON -DVANTIK_BENCH=OFF >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log" >&2
  exit 1
}
grep -E "skipped" "$dir.configure.log" >&2 || true
ninja -C "$dir" -j2 "$@"
