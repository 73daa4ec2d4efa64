#!/usr/bin/env bash
# The main job: builds the engine, installs it with a freshly made provider key
# in a scratch folder, starts it in the foreground ("debug"), and drives it over
# its control socket the way the desktop application does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${VANTIK_OUT:-$root/out}
mkdir -p "$out"
bash scripts/build.sh "$out/build" -DVANTIK_TESTS=OFF -DVANTIK_BENCH=OFF >/dev/null

work=$(mktemp -d)
engine_pid=
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; fi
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
echo "== demo finished"
