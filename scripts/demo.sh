#!/usr/bin/env bash
# The main job: builds the engine, installs it with a freshly made provider key
# in a scratch folder, starts it in the foreground ("debug"), and drives it over
# its control socket the way the desktop application does. Then DNS-only mode,
# in a throwaway namespace: a local DoH server (dnsdist) with a test CA, a
# second engine connected to it, and dig asking through the engine's adapter.
# Last, a proxied tunnel: a third engine connects the whole of a throwaway
# machine namespace through a Shadowsocks server in a test internet.
set -euo pipefail

# DNS-only mode, run by the part below inside fresh network, mount and PID
# namespaces: everything it starts ends with the namespace, and what it mounts
# (/run, the registry folder, the CA bundle, resolv.conf) is seen only there.
dns_demo_inside() {
  local build=$1 dir=/run/vantik-demo
  local doh_ip=10.90.0.1 good=https://doh.test/dns-query moved=https://doh.test/moved
  local ctl="$build/tools/vantik-ctl"
  set -E
  trap 'echo "the DNS-only demo failed; engine log, engine output, dnsdist output:" >&2
        cat "$dir/engine/logs/engine.log" "$dir/engine.out" "$dir/dnsdist.log" >&2 || true' ERR
  mount -t tmpfs tmpfs /run
  if [ -d /var/lib/vantik ]; then mount -t tmpfs tmpfs /var/lib/vantik; else mount -t tmpfs tmpfs /var/lib; fi
  mkdir -p "$dir" /var/lib/vantik
  cd "$dir"

  # The network: loopback only, carrying the DoH server's address and 1.1.1.1,
  # where the engine's bootstrap resolver (and here the system's) asks.
  ip link set lo up
  ip addr add "$doh_ip/32" dev lo
  ip addr add 1.1.1.1/32 dev lo
  echo "nameserver 1.1.1.1" >resolv.conf
  local conf
  conf=$(realpath -m /etc/resolv.conf)  # a link may point into the old /run
  if [[ $conf == /run/* ]]; then mkdir -p "$(dirname "$conf")" && : >>"$conf"; fi
  if [ -e "$conf" ]; then mount --bind resolv.conf "$conf"; fi

  # A test CA, the DoH server's certificate for doh.test, and a CA bundle that
  # holds only the test CA in place of the system's.
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.crt -days 1 -subj '/CN=Vantik demo CA'
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj /CN=doh.test
    printf 'subjectAltName=DNS:doh.test\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
      -extfile ext.cnf -out server.crt
  } >openssl.log 2>&1
  mount -t tmpfs tmpfs /etc/ssl/certs
  cp ca.crt /etc/ssl/certs/ca-certificates.crt

  # The provider's DoH server. /moved answers the engine's check but refuses
  # every other query; big.demo.test has a 9,000-byte answer.
  cat >dnsdist.conf <<CONF
setSecurityPollSuffix('')
setACL({'0.0.0.0/0'})
setLocal('1.1.1.1:53')
addDOHLocal('$doh_ip:443', '$dir/server.crt', '$dir/server.key', {'/dns-query', '/moved'})
local ffi = require('ffi')
function zeroID(dq)  -- the engine forwards every query with ID 0; refuse any other
  local h = ffi.cast('const uint8_t*', ffi.C.dnsdist_ffi_dnsquestion_get_header(dq))
  if h[0] ~= 0 or h[1] ~= 0 then return DNSAction.Refused end
  return DNSAction.None
end
addAction(HTTPPathRegexRule('^/'), LuaFFIAction(zeroID))
addAction(AndRule({HTTPPathRule('/moved'), NotRule(QNameRule('vantikvpn.com.'))}), HTTPStatusAction(403, 'not this device', 'text/plain'))
addAction(QNameRule('doh.test.'), SpoofAction('$doh_ip'))
addAction(QNameRule('www.demo.test.'), SpoofAction({'192.0.2.80', '192.0.2.81'}))
local big = {}
for i = 1, 33 do big[i] = string.char(255) .. string.rep('x', 255) end
big[34] = string.char(117) .. string.rep('y', 117)
addAction(QNameRule('big.demo.test.'), SpoofRawAction(big))
addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))
CONF
  dnsdist --supervised --disable-syslog -C dnsdist.conf >dnsdist.log 2>&1 &
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/$doh_ip/443") 2>/dev/null && break; sleep 0.1; done

  # The engine, installed with a fresh provider key beside it.
  mkdir engine
  cp "$build/engine/vantik-engine" engine/
  openssl genpkey -algorithm ed25519 -out provider.pem 2>/dev/null
  openssl pkey -in provider.pem -pubout -outform DER | tail -c 32 | base64 >engine/signing-public-key.txt
  engine/vantik-engine debug >engine.out 2>&1 &
  for _ in $(seq 100); do "$ctl" '{"cmd":"status"}' >/dev/null 2>&1 && break; sleep 0.1; done

  echo "   the provider's DoH server: dnsdist at $good ($doh_ip), certificate of a test CA"
  echo "   the engine: $dir/engine/vantik-engine debug, with a fresh provider key"

  local expires=$(( $(date +%s) + 3600 ))
  sig() {  # sig URL -> the provider's Base64 signature of the URL and the expiry
    printf 'vantik-sig-v1\ndoh\n%s\n%s' "$1" "$expires" >msg
    openssl pkeyutl -sign -inkey provider.pem -rawin -in msg | base64 -w0
  }
  req() {  # req CMD URL [NAME] -> a signed request line
    local name=${3:+,\"name\":\"$3\"} protocol=
    [ "$1" = connect ] && protocol=',"protocol":"dns"'
    printf '{"cmd":"%s"%s,"doh":"%s"%s,"sig":"%s","expires":%s}' \
      "$1" "$protocol" "$2" "$name" "$(sig "$2")" "$expires"
  }
  say() {  # shows the request (signature shortened) and the engine's reply
    printf '\n$ vantik-ctl %s\n' "$(sed -E 's/"sig":"(.{12})[^"]*"/"sig":"\1..."/' <<<"$1")"
    "$ctl" "$1"
  }
  settled() {  # status until the bring-up has ended
    for _ in $(seq 300); do
      [[ $("$ctl" '{"cmd":"status"}') == *'"state":"connecting"'* ]] || break
      sleep 0.1
    done
    say '{"cmd":"status"}'
  }
  ask() {  # dig through the adapter: the header, the first answers, the size
    printf '\n$ dig @%s %s\n' "$dns_ip" "$*"
    dig @"$dns_ip" +tries=1 +time=3 "$@" |
      grep -E '^;; ->>HEADER|^;; flags|^[^;].*IN|MSG SIZE|timed out|no servers' |
      awk '/^[^;]/ { if (++n > 3) next } /MSG SIZE/ { size = $0; next } { print substr($0, 1, 90) }
           END { if (n > 3) print "... and " n - 3 " more"; if (size != "") print size }' || true
  }

  say "$(req connect "$good" "Demo DNS")"
  settled

  local dev dns_ip
  dev=$(ip -j -d link show | python3 -c 'import json,sys
print(next((l["ifname"] for l in json.load(sys.stdin) if l.get("ifalias") == "Vantik VPN"), ""))')
  dns_ip=$(ip -4 -o addr show dev "$dev" | awk '{split($4, a, "."); print a[1] "." a[2] "." a[3] ".53"}')
  printf '\n   the adapter "Vantik VPN" (%s):\n' "$dev"
  ip -br addr show dev "$dev" | sed 's/^/   /'
  printf '   the name resolution policy rule (registry store): %s\n' "$(python3 -c 'import json,sys
values = json.load(open(sys.argv[1]))["values"]
text = lambda d: " ".join(d) if isinstance(d, list) else str(d)
print(", ".join("%s=%s" % (v["name"], text(v["data"])) for v in values if v["name"] in ("Name", "GenericDNSServers")))' \
    "$(find /var/lib/vantik/registry -ipath '*dnspolicyconfig/vantikvpn/@key.json')")"

  ask +qid=4660 www.demo.test A
  echo "   (the answer carries dig's own query ID 4660; the DoH server answers only ID 0)"
  ask +ignore +bufsize=65000 big.demo.test TXT
  echo "   (a 9,000-byte answer, cut to 8,192 bytes with the TC flag)"

  echo
  echo "-- the provider moves its DoH server; the new address refuses this device"
  say "$(req dns_update "$moved")"
  ask www.demo.test A
  say '{"cmd":"status"}'
  echo "-- and back"
  say "$(req dns_update "$good")"
  ask www.demo.test A

  say '{"cmd":"disconnect"}'
  printf '\n   after the disconnect: adapter %s\n' \
    "$(ip link show dev "$dev" >/dev/null 2>&1 && echo "still there: $(ip -br addr show dev "$dev")" || echo gone)"
  if find /var/lib/vantik/registry -ipath '*dnspolicyconfig/vantikvpn' | grep -q .; then
    echo "   the policy rule is still there"
  else
    echo "   the policy rule is removed"
  fi
  ask +time=1 www.demo.test A
  echo "   (no DNS server answers there any more)"

  printf '\n$ vantik-ctl {"cmd":"log"}\n'
  "$ctl" '{"cmd":"log"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["log"].replace("\r", ""), end="")'
}

# A proxied tunnel, run by the part below inside fresh network, mount and PID
# namespaces: this namespace is the machine, with a veth as its physical
# adapter behind a router namespace; an internet namespace holds a Shadowsocks
# server (Debian's ss-server), DNS at 1.1.1.1 and 8.8.8.8, and a web server
# that answers with the client address it sees.
proxied_demo_inside() {
  local build=$1 root=$2 dir=/run/vantik-demo
  local ctl="$build/tools/vantik-ctl" r="ip -n vdemo-router" i="ip -n vdemo-inet"
  set -E
  trap 'echo "the proxied demo failed; engine log, engine output, servers:" >&2
        cat "$dir/engine/logs/engine.log" "$dir/engine.out" "$dir/ss-server.log" "$dir/internet.log" >&2 || true' ERR
  mount -t tmpfs tmpfs /run
  if [ -d /var/lib/vantik ]; then mount -t tmpfs tmpfs /var/lib/vantik; else mount -t tmpfs tmpfs /var/lib; fi
  mkdir -p "$dir" /var/lib/vantik
  cd "$dir"

  ip link set lo up
  ip netns add vdemo-router
  ip netns add vdemo-inet
  ip link add eth0 type veth peer name r-machine netns vdemo-router
  ip addr add 192.168.77.2/24 dev eth0
  ip link set eth0 up
  ip route add default via 192.168.77.1
  $r link set lo up
  $r addr add 192.168.77.1/24 dev r-machine
  $r link set r-machine up
  $r link add r-inet type veth peer name wan netns vdemo-inet
  $r addr add 203.0.113.1/24 dev r-inet
  $r link set r-inet up
  $r route add default via 203.0.113.2
  ip netns exec vdemo-router sysctl -qw net.ipv4.ip_forward=1
  $i link set lo up
  $i addr add 203.0.113.2/24 dev wan
  $i link set wan up
  $i route add 192.168.77.0/24 via 203.0.113.1
  for a in 1.1.1.1 8.8.8.8 5.6.7.8 23.45.67.89; do $i addr add $a/32 dev lo; done
  ip netns exec vdemo-inet python3 "$root/tests/testutil/internet.py" --dns 1.1.1.1 --dns 8.8.8.8 \
    --http 1.1.1.1 --http 23.45.67.89 --echo 23.45.67.89 --name web.demo=23.45.67.89 >internet.log 2>&1 &
  ip netns exec vdemo-inet ss-server -s 5.6.7.8 -b 5.6.7.8 -p 8388 -k demo-password \
    -m chacha20-ietf-poly1305 -u >ss-server.log 2>&1 &
  for _ in $(seq 100); do grep -q ready internet.log && break; sleep 0.1; done

  mkdir engine
  cp "$build/engine/vantik-engine" engine/
  openssl genpkey -algorithm ed25519 -out provider.pem 2>/dev/null
  openssl pkey -in provider.pem -pubout -outform DER | tail -c 32 | base64 >engine/signing-public-key.txt
  engine/vantik-engine debug >engine.out 2>&1 &
  for _ in $(seq 100); do "$ctl" '{"cmd":"status"}' >/dev/null 2>&1 && break; sleep 0.1; done

  echo "   the machine: 192.168.77.2 on eth0, default route through a router to the test internet"
  echo "   the VPN server: ss-server at 5.6.7.8:8388, chacha20-ietf-poly1305"
  echo "   the web server: 23.45.67.89 (web.demo), answers with the client address it sees"
  printf '\n$ curl http://23.45.67.89/   (before connecting)\n'
  curl -s -m 5 http://23.45.67.89/

  local key='ss://chacha20-ietf-poly1305:demo-password@5.6.7.8:8388#Demo'
  local expires=$(( $(date +%s) + 3600 ))
  printf 'vantik-sig-v1\nshadowsocks\n%s\n%s' "$key" "$expires" >msg
  local sig
  sig=$(openssl pkeyutl -sign -inkey provider.pem -rawin -in msg | base64 -w0)
  local req="{\"cmd\":\"connect\",\"protocol\":\"shadowsocks\",\"key\":\"$key\",\"name\":\"Demo\",\"sig\":\"$sig\",\"expires\":$expires}"
  printf '\n$ vantik-ctl %s\n' "$(sed -E 's/"sig":"(.{12})[^"]*"/"sig":"\1..."/' <<<"$req")"
  "$ctl" "$req"
  for _ in $(seq 300); do
    [[ $("$ctl" '{"cmd":"status"}') == *'"state":"connecting"'* ]] || break
    sleep 0.1
  done
  printf '\n$ vantik-ctl {"cmd":"status"}\n'
  "$ctl" '{"cmd":"status"}'

  printf '\n$ curl http://23.45.67.89/   (through the tunnel: the web server sees the VPN server)\n'
  curl -s -m 10 http://23.45.67.89/
  printf '\n$ dig +short @1.1.1.1 web.demo   (answered by the proxy core, asked through the server)\n'
  dig +short +tries=1 +time=5 @1.1.1.1 web.demo
  printf '\n$ curl http://web.demo/\n'
  curl -s -m 10 --resolve "web.demo:80:$(dig +short +tries=1 +time=5 @1.1.1.1 web.demo)" http://web.demo/

  printf '\n$ vantik-ctl {"cmd":"disconnect"}\n'
  "$ctl" '{"cmd":"disconnect"}'
  printf '\n$ curl http://23.45.67.89/   (after the disconnect: the machine again)\n'
  curl -s -m 5 http://23.45.67.89/
  printf '\n$ vantik-ctl {"cmd":"log"}\n'
  "$ctl" '{"cmd":"log"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["log"].replace("\r", ""), end="")'
}

if [ "${1:-}" = --proxied-demo-inside ]; then
  proxied_demo_inside "$2" "$3"
  exit
fi
if [ "${1:-}" = --dns-demo-inside ]; then
  dns_demo_inside "$2"
  exit
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${VANTIK_OUT:-$root/out}
mkdir -p "$out"
bash scripts/build.sh "$out/build" -DVANTIK_TESTS=OFF -DVANTIK_BENCH=OFF >/dev/null

work=$(mktemp -d)
engine_pid=
had_run_dir=
if [ -d /run/vantik ]; then had_run_dir=yes; fi
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; fi
  # The killed engine's control socket, unless another engine listens there.
  if [ -S /run/vantik/VantikVPN.sock ] && ! "$out/build/tools/vantik-ctl" '{"cmd":"status"}' >/dev/null 2>&1; then
    rm -f /run/vantik/VantikVPN.sock
    [ -n "$had_run_dir" ] || rmdir /run/vantik 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# An installation: the engine and the provider's public key beside it.
cp "$out/build/engine/vantik-engine" "$work/"
openssl genpkey -algorithm ed25519 -out "$work/provider.pem" 2>/dev/null
openssl pkey -in "$work/provider.pem" -pubout -outform DER | tail -c 32 | base64 >"$work/signing-public-key.txt"

ctl="$out/build/tools/vantik-ctl"
sign() {  # sign KIND VALUE EXPIRES -> Base64 signature
  printf 'vantik-sig-v1\n%s\n%s\n%s' "$1" "$2" "$3" >"$work/msg"
  openssl pkeyutl -sign -inkey "$work/provider.pem" -rawin -in "$work/msg" | base64 -w0
}
say() { printf '\n$ vantik-ctl %s\n' "$1"; "$ctl" "$1"; }

echo "== vantik-engine version: $("$work/vantik-engine" version)"
"$work/vantik-engine" debug &
engine_pid=$!
for _ in $(seq 50); do "$ctl" '{"cmd":"status"}' >/dev/null 2>&1 && break; sleep 0.1; done

say '{"cmd":"status"}'
say '{"cmd":"bogus"}'
say 'not json'

key='vless://0f3c6c1e-7d36-4a6e-9b61-4b0c1c3d9e21@127.0.0.1:443?security=reality&sni=www.example.com&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision#Demo'
expires=$(( $(date +%s) + 3600 ))
say "{\"cmd\":\"connect\",\"protocol\":\"vless\",\"key\":\"$key\",\"name\":\"Demo\",\"sig\":\"AAAA\",\"expires\":$expires}"
sig=$(sign vless "$key" "$expires")
say "{\"cmd\":\"connect\",\"protocol\":\"vless\",\"key\":\"$key\",\"name\":\"Demo server\",\"sig\":\"$sig\",\"expires\":$expires}"
sleep 0.5
say '{"cmd":"status"}'
bad='ss://cmM0LW1kNTpwYXNz@127.0.0.1:8388'
sig=$(sign shadowsocks "$bad" "$expires")
say "{\"cmd\":\"connect\",\"protocol\":\"shadowsocks\",\"key\":\"$bad\",\"sig\":\"$sig\",\"expires\":$expires}"
say '{"cmd":"disconnect"}'
say '{"cmd":"log"}'

echo
echo "== DNS-only mode, in a throwaway namespace (its own network, /run, registry folder and CA"
echo "   bundle; it ends, with everything started in it, when the demo leaves it)"
unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
  bash "$root/scripts/demo.sh" --dns-demo-inside "$out/build"
echo
echo "== A proxied tunnel through a Shadowsocks server, in a throwaway namespace (a machine behind a"
echo "   router, and a test internet with the server, DNS and a web server)"
unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
  bash "$root/scripts/demo.sh" --proxied-demo-inside "$out/build" "$root"
echo
echo "== demo finished"
