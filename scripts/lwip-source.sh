#!/usr/bin/env bash
# lwip-source.sh: prints the directory of lwIP's source (Debian's source
# package "lwip", unpacked with Debian's patches), fetching it once into
# $VANTIK_LWIP_CACHE (default /var/cache/vantik/lwip-src)/<version>. The
# Debian package liblwip-dev ships only headers; the build compiles the core
# from this tree with our own options, for Linux and Windows alike.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VANTIK_LWIP_CACHE:-/var/cache/vantik/lwip-src}
# The release the build is written against; a newer Debian revision of it is fine.
want=2.1.3

log() { echo "lwip-source: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# A tree fetched before needs no apt at all.
for d in "$cache"/"$want"*/; do
  if [ -f "$d/done" ]; then
    echo "${d%/}/src"
    exit 0
  fi
done

[ "$(id -u)" -eq 0 ] || die "run as root once to fetch the lwIP source into $cache"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# shellcheck source=scripts/debsrc.sh
source "$root/scripts/debsrc.sh"
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release"
version=$( (apt-cache showsrc --only-source lwip 2>/dev/null || true) | sed -n 's/^Version: //p' | sort -V | tail -n 1)
if [ -n "$(derive_sources "$codename")" ] || [ -z "$version" ]; then
  log "apt-get update"
  apt-get update -qq >&2
  version=$( (apt-cache showsrc --only-source lwip 2>/dev/null || true) | sed -n 's/^Version: //p' | sort -V | tail -n 1)
fi
[ -n "$version" ] || die "apt knows no source package lwip"
case $version in "$want"*) ;; *) die "lwip $version found, the build needs $want" ;; esac
command -v dpkg-source >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dpkg-dev >/dev/null

dir=$cache/${version//:/_}
rm -rf "$dir"
mkdir -p "$dir/dl"
# apt downloads as its own unprivileged user when it may write there.
if id _apt >/dev/null 2>&1; then chown _apt "$dir/dl"; fi
log "fetching lwip $version"
(cd "$dir/dl" && apt-get source -qq --download-only "lwip=$version") >&2 ||
  die "cannot download the source of lwip $version"
# apt has checked the files against the signed index.
dpkg-source -x "$dir"/dl/*.dsc "$dir/src" >/dev/null 2>&1 || die "cannot unpack lwip $version"
rm -rf "$dir/dl"
[ -f "$dir/src/src/core/tcp.c" ] || die "the lwip $version source has no src/core/tcp.c"
touch "$dir/done"
echo "$dir/src"
