#!/usr/bin/env bash
# win-deps.sh [--prefix-only]: builds the libraries that the Windows build links,
# from Debian's source packages, with the mingw-w64 cross compiler (x86_64,
# posix thread model), and prints the prefix that holds them all (include/,
# lib/, lib/cmake/, share/cmake/) as its last line on standard output.
#
# Each library is built once per Debian version and build recipe and kept in
# $VANTIK_WIN_DEPS_CACHE (default /var/cache/vantik/win-deps) as
# <lib>-<version>-<recipe hash>/prefix; a run that finds everything cached only
# prints the prefix. --prefix-only prints nothing but the prefix.
#
# Adding a library: append it to `libs` (after what it builds on), name its
# Debian source package in `source_pkg` (or, for a header-only library, the
# Debian package whose files are staged, in `binary_pkg`), list the libraries
# it builds on in `deps`, and write build_<lib>. That function runs in the
# unpacked source with $prefix (install here), $dep_prefixes (the prefixes of
# its deps), $toolchain (the CMake toolchain file) and $jobs set.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64.cmake
cache=${VANTIK_WIN_DEPS_CACHE:-/var/cache/vantik/win-deps}
host=x86_64-w64-mingw32
jobs=2
quiet=0
[ "${1:-}" = "--prefix-only" ] && quiet=1

libs=(openssl googletest nlohmann_json asio nghttp2 zlib brotli zstd)
declare -A source_pkg=([openssl]=openssl [googletest]=googletest [nghttp2]=nghttp2 [zlib]=zlib
  [brotli]=brotli [zstd]=libzstd)
declare -A binary_pkg=([nlohmann_json]=nlohmann-json3-dev [asio]=libasio-dev)
# Libraries whose recipe builds against others of the list (none so far).
declare -A deps=()

# Packages of the build machine that the recipes use.
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev dpkg-dev make perl cmake ninja-build)
# Their versions are part of every recipe hash.
toolchain_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev)

# shellcheck disable=SC2154 # prefix is set by build_lib
build_openssl() {
  # Static libcrypto and libssl only: no programs, tests or documentation, and
  # no DSO support, so no engine or provider is ever loaded from a file. The
  # directories compiled in are Windows paths that only administrators can
  # write (Configure would take "C:/..." for a relative path, so they are
  # given to make); the install prefix is not compiled in.
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
    MODULESDIR="C:/Program Files/Common Files/SSL/ossl-modules")
  ./Configure mingw64 no-shared no-dso no-module no-tests --prefix="$prefix" --libdir=lib \
    CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib" \
    RC="$host-windres"
  make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}

build_googletest() {
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  ninja -C build -j"$jobs" install
}

build_nlohmann_json() {
  # Header-only: the Debian package's headers and its relocatable CMake package.
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

build_asio() {
  # Header-only, standalone (no Boost): the Debian package's headers.
  mkdir -p "$prefix/include"
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
}

build_nghttp2() {
  # The HTTP/2 library alone, static: no programs, examples, documentation or
  # optional libraries. Its clock is GetTickCount64: with winpthreads'
  # clock_gettime found as well, nghttp2_time.c calls a fallback that it
  # leaves out.
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF \
    -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF
  ninja -C build -j"$jobs" install
}

build_zlib() {
  # The static library alone, installed as libz.a (zlib's CMake build names it
  # zlibstatic, which CMake's FindZLIB does not look for); the zconf.h that
  # its configure step writes.
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  ninja -C build -j"$jobs" zlibstatic
  mkdir -p "$prefix/include" "$prefix/lib"
  cp zlib.h build/zconf.h "$prefix/include/"
  cp build/libzlibstatic.a "$prefix/lib/libz.a"
}

build_brotli() {
  # The static decoder, encoder (tests compress with it) and their common
  # part; no shared libraries and no program, so that the link cannot pick a
  # DLL import library.
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBROTLI_DISABLE_TESTS=ON
  ninja -C build -j"$jobs" brotlicommon-static brotlidec-static brotlienc-static
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -r c/include/brotli "$prefix/include/"
  cp build/libbrotlicommon-static.a build/libbrotlidec-static.a build/libbrotlienc-static.a \
    "$prefix/lib/"
}

build_zstd() {
  # The static library alone, single-threaded (no pthread dependency), without
  # the decoders of pre-1.0 formats.
  cmake -S build/cmake -B out -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
  ninja -C out -j"$jobs" install
}

log() { [ $quiet = 1 ] || echo "win-deps: $*" >&2; }
die() {
  echo "win-deps: $*" >&2
  exit 1
}

apt_updated=0
apt_update() {
  if [ $apt_updated = 0 ]; then
    log "apt-get update"
    apt-get update -qq >&2
    apt_updated=1
  fi
}

need_packages() {
  local missing=() p
  for p in "$@"; do
    grep -qx "$p install ok installed" <<<"$installed_list" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "run as root to install ${missing[*]}"
  apt_update
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
}

# shellcheck source=scripts/debsrc.sh
source "$root/scripts/debsrc.sh"

# The versions of a source package that apt knows of, highest first.
declare -A known_versions=()
load_versions() { # package: fills known_versions[package] unless it is there
  if [ -z "${known_versions[$1]:-}" ]; then known_versions[$1]=$(sorted_versions "$1"); fi
}
sorted_versions() {
  local vs=() i j t
  mapfile -t vs < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  for ((i = 1; i < ${#vs[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${vs[j]}" gt "${vs[j - 1]}" || break
      t=${vs[j]}
      vs[j]=${vs[j - 1]}
      vs[j - 1]=$t
    done
  done
  [ ${#vs[@]} -eq 0 ] || printf '%s\n' "${vs[@]}"
}

ensure_sources() {
  local codename changed
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release"
  if [ "$(id -u)" -eq 0 ]; then
    changed=$(derive_sources "$codename")
  else
    changed=""
  fi
  local lib unknown=0
  for lib in "${libs[@]}"; do
    [ -n "${source_pkg[$lib]:-}" ] || continue
    load_versions "${source_pkg[$lib]}"
    [ -n "${known_versions[${source_pkg[$lib]}]}" ] || unknown=1
  done
  if [ -n "$changed" ] || [ $unknown = 1 ]; then
    [ "$(id -u)" -eq 0 ] || die "run as root to add source entries to apt"
    apt_updated=0
    apt_update
    known_versions=()
  fi
}

fetch_source() { # package version destination; 2 when apt cannot download it
  local dl=$3.dl
  rm -rf "$dl" "$3"
  mkdir -p "$dl"
  # apt downloads as its own unprivileged user when it may write there.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$dl"; fi
  # --only-source: the name is a source package's; otherwise apt may take it
  # for a binary package of that name and fetch its candidate's source.
  if ! (cd "$dl" && apt-get source -qq --download-only --only-source "$1=$2") >"$dl.log" 2>&1; then
    sed 's/^/  /' "$dl.log" >&2
    rm -rf "$dl" "$dl.log"
    return 2
  fi
  # apt has checked the files against the signed index; dpkg-source's own
  # signature check needs a keyring that this machine may lack.
  dpkg-source -x "$dl"/*.dsc "$3" >"$dl.log" 2>&1 || {
    cat "$dl.log" >&2
    return 1
  }
  rm -rf "$dl" "$dl.log"
}

recipe_hash() { # lib
  local d
  {
    declare -f "build_$1"
    if declare -f "build_$1" | grep -q toolchain; then cat "$toolchain"; fi
    echo "$toolchain_versions"
    for d in ${deps[$1]:-}; do echo "${key[$d]}"; done
  } | sha256sum | cut -c1-12
}

build_lib() { # lib version; 2 when the source cannot be downloaded
  local lib=$1 version=$2 dir=$cache/${key[$1]}
  local work=$dir.build src=$dir.build/src
  rm -rf "$dir" "$work"
  mkdir -p "$work"
  if [ -n "${source_pkg[$lib]:-}" ]; then
    log "$lib $version: fetching the source of ${source_pkg[$lib]}"
    local rc=0
    fetch_source "${source_pkg[$lib]}" "$version" "$src" || rc=$?
    if [ $rc = 2 ]; then
      rm -rf "$work"
      return 2
    fi
    [ $rc = 0 ] || die "$lib $version: cannot unpack the source in $work"
  else
    mkdir -p "$src"
  fi
  log "$lib $version: building (log: $work/build.log)"
  local start=$SECONDS d dep_prefixes=""
  for d in ${deps[$lib]:-}; do dep_prefixes+="$cache/${key[$d]}/prefix "; done
  mkdir -p "$dir/prefix"
  if ! (cd "$src" && prefix=$dir/prefix dep_prefixes=$dep_prefixes "build_$lib") \
    >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    die "$lib $version: build failed, log in $work/build.log"
  fi
  printf '%s %s (%s)\n' "$lib" "$version" "${source_pkg[$lib]:-${binary_pkg[$lib]}}" >"$dir/VERSION"
  touch "$dir/done"
  rm -rf "$work"
  log "$lib $version: built in $((SECONDS - start))s"
}

# Picks the version of a library (the newest that apt can download, or the
# installed one for a binary package), building it unless it is cached. A
# version whose source could not be downloaded is passed over for a day.
resolve_lib() { # lib
  local lib=$1 v versions skip=$cache/.unavailable rc pkg=${source_pkg[$1]:-${binary_pkg[$1]}}
  if [ -n "${source_pkg[$lib]:-}" ]; then
    load_versions "${source_pkg[$lib]}"
    versions=${known_versions[${source_pkg[$lib]}]}
    [ -n "$versions" ] || die "apt knows no source package ${source_pkg[$lib]}"
  else
    versions=$(dpkg-query -W -f='${Version}' "${binary_pkg[$lib]}")
  fi
  mkdir -p "$skip"
  find "$skip" -type f -mmin +1440 -delete
  for v in $versions; do
    key[$lib]=$lib-${v//:/_}-$(recipe_hash "$lib")
    if [ -f "$cache/${key[$lib]}/done" ]; then
      log "$lib $v: cached in $cache/${key[$lib]}"
      return 0
    fi
    [ -f "$skip/${pkg}_${v//:/_}" ] && continue
    rc=0
    build_lib "$lib" "$v" || rc=$?
    [ $rc = 0 ] && return 0
    log "$lib $v: source not available, trying an older version"
    touch "$skip/${pkg}_${v//:/_}"
  done
  die "$lib: no version of $pkg could be fetched" \
    "(remove $skip to retry at once)"
}

main() {
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9

  local binaries=() lib
  for lib in "${libs[@]}"; do
    if [ -n "${binary_pkg[$lib]:-}" ]; then binaries+=("${binary_pkg[$lib]}"); fi
  done
  installed_list=$(dpkg-query -W -f='${Package} ${Status}\n' "${tools[@]}" "${binaries[@]}" 2>/dev/null ||
    true)
  need_packages "${tools[@]}" "${binaries[@]}"
  # In the order of toolchain_pkgs (dpkg-query sorts by name).
  local line p
  declare -A tv=()
  while read -r line; do tv[${line%% *}]=$line; done \
    < <(dpkg-query -W -f='${Package} ${Version}\n' "${toolchain_pkgs[@]}")
  toolchain_versions=$(for p in "${toolchain_pkgs[@]}"; do echo "${tv[$p]}"; done)
  ensure_sources

  declare -gA key=()
  for lib in "${libs[@]}"; do resolve_lib "$lib"; done

  # One prefix with every library, made of hard links into the per-library ones.
  local all
  all=$cache/all-$(for lib in "${libs[@]}"; do echo "${key[$lib]}"; done | sha256sum | cut -c1-12)
  if [ ! -f "$all/done" ]; then
    rm -rf "$all"
    mkdir -p "$all/prefix"
    for lib in "${libs[@]}"; do
      cp -al "$cache/${key[$lib]}/prefix/." "$all/prefix/"
      cat "$cache/${key[$lib]}/VERSION" >>"$all/VERSION"
    done
    touch "$all/done"
  fi
  echo "$all/prefix"
}

main
