// Computes, with the @noble packages, the values that crypto_oracle_test
// compares with ours. Usage: node crypto_oracle.mjs NODE_MODULES IN.json OUT.json
//
// IN: {"mlkem": [{d, z, m, bad}], "kyber": [{d, z, m, bad}],
//      "blake3": [{input, key?, context?, outLen}],
//      "xchacha": [{key, nonce, aad, plaintext}], "hybrid": [{client, m, xPrivate}],
//      "hybridDraft": [{client, m, xPrivate}]}
// (byte strings in hex). OUT: the same lists with the results.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, inPath, outPath] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(join(modules, p)).href);
const { ml_kem768 } = await load('@noble/post-quantum/ml-kem.js');
const { blake3 } = await load('@noble/hashes/blake3.js');
const { xchacha20poly1305 } = await load('@noble/ciphers/chacha.js');
const { x25519 } = await load('@noble/curves/ed25519.js');
const { kyber768 } = await load('noble-pq-kyber/ml-kem.js');

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...a) => Uint8Array.from(Buffer.concat(a.map((x) => Buffer.from(x))));

const input = JSON.parse(readFileSync(inPath, 'utf8'));
const out = { mlkem: [], kyber: [], blake3: [], xchacha: [], hybrid: [], hybridDraft: [] };

for (const [kem, cases, results] of [
  [ml_kem768, input.mlkem, out.mlkem],
  [kyber768, input.kyber, out.kyber],
]) {
  for (const c of cases) {
    const keys = kem.keygen(cat(bytes(c.d), bytes(c.z)));
    const { cipherText, sharedSecret } = kem.encapsulate(keys.publicKey, bytes(c.m));
    results.push({
      ek: hex(keys.publicKey),
      dk: hex(keys.secretKey),
      ct: hex(cipherText),
      k: hex(sharedSecret),
      kBad: hex(kem.decapsulate(bytes(c.bad), keys.secretKey)),
    });
  }
}

for (const c of input.blake3) {
  const opts = { dkLen: c.outLen };
  if (c.key) opts.key = bytes(c.key);
  if (c.context) opts.context = new TextEncoder().encode(c.context);
  out.blake3.push({ out: hex(blake3(bytes(c.input), opts)) });
}

for (const c of input.xchacha) {
  const sealed = xchacha20poly1305(bytes(c.key), bytes(c.nonce), bytes(c.aad)).encrypt(bytes(c.plaintext));
  out.xchacha.push({ sealed: hex(sealed) });
}

// The server's side of X25519MLKEM768 as the TLS draft lays it out: client
// share = ML-KEM key (1184) || X25519 (32); server share = ciphertext (1088)
// || X25519 (32); secret = ML-KEM secret || X25519 secret.
for (const c of input.hybrid) {
  const client = bytes(c.client);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(client.subarray(0, 1184), bytes(c.m));
  const xPriv = bytes(c.xPrivate);
  const xShared = x25519.getSharedSecret(xPriv, client.subarray(1184));
  out.hybrid.push({
    server: hex(cat(cipherText, x25519.getPublicKey(xPriv))),
    secret: hex(cat(sharedSecret, xShared)),
  });
}

// X25519Kyber768Draft00: X25519 (32) first, then the Kyber768 public key or
// ciphertext; secret = X25519 secret || Kyber768 secret.
for (const c of input.hybridDraft) {
  const client = bytes(c.client);
  const { cipherText, sharedSecret } = kyber768.encapsulate(client.subarray(32), bytes(c.m));
  const xPriv = bytes(c.xPrivate);
  const xShared = x25519.getSharedSecret(xPriv, client.subarray(0, 32));
  out.hybridDraft.push({
    server: hex(cat(x25519.getPublicKey(xPriv), cipherText)),
    secret: hex(cat(xShared, sharedSecret)),
  });
}

writeFileSync(outPath, JSON.stringify(out));
