#!/usr/bin/env bash
# setup_noble.sh DIR: installs the @noble packages that crypto_oracle_test uses
# as independent implementations (ML-KEM, Kyber768, BLAKE3, XChaCha20-Poly1305,
# X25519)
# into DIR/node_modules, once. Without node or npm, or when the install fails,
# it says so and succeeds: the test then skips.
set -u
dir=${1:?usage: setup_noble.sh DIR}
# The last, an older release under another name, still has round-3 Kyber768.
pkgs=(@noble/post-quantum@0.7.1 @noble/hashes@2.5.0 @noble/ciphers@2.5.0 @noble/curves@2.4.0
  noble-pq-kyber@npm:@noble/post-quantum@0.1.0)
stamp="$dir/installed-$(echo "${pkgs[*]}" | md5sum | cut -c1-12)"
if [ -f "$stamp" ]; then exit 0; fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup_noble: node or npm missing; the oracle test will skip"
  exit 0
fi
mkdir -p "$dir"
if npm install --prefix "$dir" --no-audit --no-fund --no-save "${pkgs[@]}" >"$dir/npm.log" 2>&1; then
  touch "$stamp"
else
  echo "setup_noble: npm install failed (see $dir/npm.log); the oracle test will skip"
fi
exit 0
