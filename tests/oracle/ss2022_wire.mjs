// Shadowsocks 2022 building blocks (SIP022, SIP023) on the @noble packages,
// shared by the test peers in this directory. loadWire(NODE_MODULES) returns
// them once the packages are loaded from that directory.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createHash, randomBytes } from 'node:crypto';

export async function loadWire(modules) {
  const load = (p) => import(pathToFileURL(join(modules, p)).href);
  const { blake3 } = await load('@noble/hashes/blake3.js');
  const { gcm, ecb } = await load('@noble/ciphers/aes.js');
  const { chacha20poly1305, xchacha20poly1305 } = await load('@noble/ciphers/chacha.js');

  const hex = (b) => Buffer.from(b).toString('hex');
  const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
  const cat = (...a) => Uint8Array.from(Buffer.concat(a.map((x) => Buffer.from(x))));
  const enc = (s) => new TextEncoder().encode(s);
  const rand = (n) => Uint8Array.from(randomBytes(n));
  const u16 = (n) => Uint8Array.of(n >> 8, n & 255);
  const u64 = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64BE(BigInt(n));
    return Uint8Array.from(b);
  };
  const rd64 = (b, o) => Buffer.from(b.buffer, b.byteOffset, b.length).readBigUInt64BE(o);
  const rd16 = (b, o) => (b[o] << 8) | b[o + 1];
  const now = () => BigInt(Math.floor(Date.now() / 1000));
  const check = (ok, what) => {
    if (!ok) throw new Error(what);
  };
  const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
  // Within the 30 s that both sides allow.
  const fresh = (ts) => {
    const skew = ts - now();
    return skew <= 30n && skew >= -30n;
  };

  const isAes = (m) => m.startsWith('2022-blake3-aes');
  const keySize = (m) => (m === '2022-blake3-aes-128-gcm' ? 16 : 32);
  const aeadFor = (m) => (isAes(m) ? gcm : chacha20poly1305);
  // Subkeys are as long as the key they come from.
  const derive = (ctx, psk, salt) =>
    blake3(cat(psk, salt), { context: enc(ctx), dkLen: psk.length });
  const sessionKey = (psk, salt) => derive('shadowsocks 2022 session subkey', psk, salt);
  const identityKey = (psk, salt) => derive('shadowsocks 2022 identity subkey', psk, salt);
  const aesBlock = (key) => ecb(key, { disablePadding: true });
  const hash16 = (k) => blake3(k).slice(0, 16);

  // The password: base64 keys joined by ":", a longer one replaced by the
  // first key-size bytes of its SHA-256; the user key last.
  function parseKeys(method, password) {
    const n = keySize(method);
    const keys = password.split(':').map((p) => {
      const k = Uint8Array.from(Buffer.from(p, 'base64'));
      check(k.length >= n, 'key too short');
      return k.length === n ? k : Uint8Array.from(createHash('sha256').update(k).digest()).slice(0, n);
    });
    check(keys.length === 1 || isAes(method), 'identity keys need an AES method');
    return keys;
  }

  // SOCKS address at b[o]: {host, port, len} (host without brackets).
  function readAddr(b, o) {
    const t = b[o];
    let len, host;
    if (t === 1) {
      len = 4;
      host = Array.from(b.slice(o + 1, o + 5)).join('.');
    } else if (t === 3) {
      len = 1 + b[o + 1];
      host = Buffer.from(b.slice(o + 2, o + 1 + len)).toString();
    } else if (t === 4) {
      len = 16;
      const w = [];
      for (let i = 0; i < 16; i += 2) w.push(rd16(b, o + 1 + i).toString(16));
      host = w.join(':');
    } else throw new Error('bad address type');
    check(o + 1 + len + 2 <= b.length, 'address is short');
    return { host, port: rd16(b, o + 1 + len), len: 1 + len + 2 };
  }
  const textAddr = (a) => (a.host.includes(':') ? `[${a.host}]:${a.port}` : `${a.host}:${a.port}`);
  function writeAddr(host, port) {
    const v4 = host.match(/^(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
    if (v4) return cat([1], v4.slice(1).map(Number), u16(port));
    if (host.includes(':')) {
      const [l, r = ''] = host.split('::');
      const words = (s) => (s ? s.split(':').map((w) => parseInt(w, 16)) : []);
      const a = words(l), b = words(r);
      const all = host.includes('::') ? [...a, ...Array(8 - a.length - b.length).fill(0), ...b] : a;
      return cat([4], ...all.map(u16), u16(port));
    }
    return cat([3, host.length], enc(host), u16(port));
  }

  // Counting nonce of one stream.
  function counter() {
    const n = new Uint8Array(12);
    return () => {
      const out = n.slice();
      for (let i = 0; i < 12; i++) {
        n[i]++;
        if (n[i] !== 0) break;
      }
      return out;
    };
  }

  return {
    blake3, gcm, ecb, chacha20poly1305, xchacha20poly1305,
    hex, bytes, cat, enc, rand, u16, u64, rd64, rd16, now, check, same, fresh,
    isAes, keySize, aeadFor, derive, sessionKey, identityKey, aesBlock, hash16, parseKeys,
    readAddr, textAddr, writeAddr, counter,
  };
}
