#!/usr/bin/env bash
# Captures the ClientHello of Debian's chromium and firefox-esr on loopback and
# writes each as hex (one hello per line, the TLS records as sent) to
# tests/data/tls13/<browser>-hello.hex, with the browser's version in a
# comment line. Needs the packages chromium and firefox-esr.
#   scripts/tls13-capture-hellos.sh [count per browser, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-3}
out=tests/data/tls13
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A listener that keeps the first complete ClientHello of each connection.
cat >"$work/listen.py" <<'PY'
import socket, sys
port_file, out_file, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(16); s.settimeout(60)
open(port_file, "w").write(str(s.getsockname()[1]))
got = 0
with open(out_file, "a") as f:
    while got < want:
        try:
            c, _ = s.accept()
        except socket.timeout:
            break
        c.settimeout(5); data = b""
        try:
            while True:
                if len(data) >= 9 and data[0] == 22:
                    need = 4 + int.from_bytes(data[6:9], "big")
                    body, i = b"", 0
                    while i + 5 <= len(data):
                        n = int.from_bytes(data[i + 3:i + 5], "big")
                        body += data[i + 5:i + 5 + n]; i += 5 + n
                    if len(body) >= need:
                        break
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        c.close()
        if data[:1] == b"\x16":
            f.write(data.hex() + "\n"); f.flush(); got += 1
PY

capture() {  # name, command prefix...
  local name=$1; shift
  local file="$out/$name-hello.hex"
  : >"$work/$name.hex"
  python3 "$work/listen.py" "$work/port" "$work/$name.hex" 1 &
  local lp=$!
  for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
  local port; port=$(cat "$work/port"); rm -f "$work/port"
  "$@" "https://localhost:$port/" >"$work/$name.log" 2>&1 &
  local bp=$!
  wait "$lp" || true
  kill "$bp" 2>/dev/null || true; wait "$bp" 2>/dev/null || true
  cat "$work/$name.hex" >>"$work/$name.all"
}

ver_c=$(chromium --version | tr -d '\n')
ver_f=$(firefox-esr --version 2>/dev/null | tr -d '\n')
for i in $(seq "$count"); do
  capture chromium chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/chrome-$i" --ignore-certificate-errors
  mkdir -p "$work/ff-$i"
  capture firefox firefox-esr --headless --no-remote --profile "$work/ff-$i"
done
{ echo "# $ver_c, headless, on loopback to https://localhost"; cat "$work/chromium.all"; } >"$out/chromium-hello.hex"
{ echo "# $ver_f, headless, on loopback to https://localhost"; cat "$work/firefox.all"; } >"$out/firefox-hello.hex"
wc -l "$out"/chromium-hello.hex "$out"/firefox-hello.hex
