#!/usr/bin/env bash
# check-layers.sh: fails when an #include breaks the layering
#   base <- platform <- net <- {engine, proxycore}
# (proxycore includes nothing from engine; engine reaches the core only through
# proxycore/core.h), or when a system header or a system #ifdef appears outside
# platform/ (tests, benchmarks and fuzz targets excepted).
set -uo pipefail
cd "$(dirname "$0")/.."
bad=0
allowed() {  # layer -> the project folders (and quoted third-party headers) it may include from
  case $1 in
    base) echo "base" ;;
    platform) echo "base platform" ;;
    net) echo "base platform net" ;;
    proxycore) echo "base platform net proxycore lwip" ;;  # lwIP: the user-space stack
    engine) echo "base platform net engine proxycore/core.h" ;;
    tools) echo "base platform net engine proxycore/core.h tools" ;;
  esac
}
for layer in base platform net proxycore engine tools; do
  [ -d "$layer" ] || continue
  ok=$(allowed "$layer")
  while IFS=: read -r file line inc; do
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$inc")
    case $target in */*) ;; *) continue ;; esac  # a file beside this one
    top=${target%%/*}
    pass=0
    for a in $ok; do
      if [ "$a" = "$top" ] || [ "$a" = "$target" ]; then pass=1; fi
    done
    if [ $pass -eq 0 ]; then
      echo "layering: $file:$line includes \"$target\""
      bad=1
    fi
  done < <(git grep -n -E '^\s*#\s*include\s+"' -- "$layer/*.cc" "$layer/*.h" "$layer/**/*.cc" "$layer/**/*.h")
done
# System headers and system conditionals only in platform/.
sys='<(windows\.h|winsock2\.h|ws2tcpip\.h|iphlpapi\.h|netioapi\.h|winternl\.h|linux/[^>]+|sys/[^>]+|netinet/[^>]+|arpa/[^>]+|net/[^>]+|unistd\.h|fcntl\.h|poll\.h|pthread\.h|signal\.h|spawn\.h|sched\.h|dlfcn\.h|ifaddrs\.h|netdb\.h)>'
if git grep -n -E "^\s*#\s*include\s+$sys" -- base net engine proxycore tools; then
  echo "layering: system headers belong in platform/"
  bad=1
fi
if git grep -n -E '^\s*#\s*if.*(_WIN32|__linux__)' -- base net engine proxycore tools; then
  echo "layering: system conditionals belong in platform/"
  bad=1
fi
[ $bad -eq 0 ] && echo "layering: ok"
exit $bad
