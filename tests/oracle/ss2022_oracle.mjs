// An independent Shadowsocks 2022 peer (SIP022 with SIP023 identity headers)
// on the @noble packages, for ss2022_oracle_test.
// Usage: node ss2022_oracle.mjs NODE_MODULES IN.json OUT.json
//
// IN: {"cases": [{method, keys: [hex], tcpRequest, udpPacket, vector: {salt,
//   responseSalt, timestamp, sessionId, packetId, serverSessionId, nonce,
//   payload}}]} (bytes in hex, IDs as decimal strings).
// OUT: per case
//   server: what it read from our client's TCP request and UDP packet, with
//     its answers (tcpResponse echoing the payload, udpReply to our session);
//   client: a TCP request and a UDP packet of its own, random salt/IDs;
//   vectors: the bytes for the fixed inputs of `vector`.
import { readFileSync, writeFileSync } from 'node:fs';
import { loadWire } from './ss2022_wire.mjs';

const [modules, inPath, outPath] = process.argv.slice(2);
const w = await loadWire(modules);
const { gcm, xchacha20poly1305, hex, bytes, cat, enc, u16, u64, rd64, rd16, now, check, same } = w;
const { isAes, aeadFor, sessionKey, identityKey, aesBlock, hash16, counter } = w;
const readAddr = (b, o) => {
  const a = w.readAddr(b, o);
  return { text: w.textAddr(a), len: a.len };
};
const domainAddr = (host, port) => w.writeAddr(host, port);

// ---- TCP ----
function writeRequest(c, { salt, ts, address, padding, payload }) {
  const psk = c.keys[c.keys.length - 1];
  const parts = [salt];
  for (let i = 0; i + 1 < c.keys.length; i++) {
    parts.push(aesBlock(identityKey(c.keys[i], salt)).encrypt(hash16(c.keys[i + 1])));
  }
  const key = sessionKey(psk, salt);
  const next = counter();
  const seal = (p) => aeadFor(c.method)(key, next()).encrypt(p);
  const variable = cat(address, u16(padding.length), padding, payload);
  parts.push(seal(cat([0], u64(ts), u16(variable.length))));
  parts.push(seal(variable));
  return cat(...parts);
}

function readRequest(c, data) {
  const n = c.keys[0].length;
  const salt = data.slice(0, n);
  let o = n;
  for (let i = 0; i + 1 < c.keys.length; i++) {
    const h = aesBlock(identityKey(c.keys[i], salt)).decrypt(data.slice(o, o + 16));
    check(same(h, hash16(c.keys[i + 1])), 'identity header');
    o += 16;
  }
  const key = sessionKey(c.keys[c.keys.length - 1], salt);
  const next = counter();
  const open = (len) => {
    const p = aeadFor(c.method)(key, next()).decrypt(data.slice(o, o + len + 16));
    o += len + 16;
    return p;
  };
  const fixed = open(11);
  check(fixed[0] === 0, 'request type');
  const skew = rd64(fixed, 1) - now();
  check(skew <= 30n && skew >= -30n, 'request timestamp');
  const v = open(rd16(fixed, 9));
  const addr = readAddr(v, 0);
  const padding = rd16(v, addr.len);
  check(padding <= 900, 'padding range');
  let payload = v.slice(addr.len + 2 + padding);
  check(padding > 0 || payload.length > 0, 'padding or payload');
  while (o < data.length) payload = cat(payload, open(rd16(open(2), 0)));
  return { salt, destination: addr.text, payload };
}

function writeResponse(c, { salt, ts, requestSalt, payload }) {
  const key = sessionKey(c.keys[c.keys.length - 1], salt);
  const next = counter();
  const seal = (p) => aeadFor(c.method)(key, next()).encrypt(p);
  const parts = [salt];
  for (let o = 0; o < payload.length; o += 0xffff) {
    const piece = payload.slice(o, o + 0xffff);
    const head = o === 0 ? cat([1], u64(ts), requestSalt) : new Uint8Array(0);
    parts.push(seal(cat(head, u16(piece.length))), seal(piece));
  }
  return cat(...parts);
}

// ---- UDP ----
function writePacket(c, { server, sessionId, packetId, ts, clientSessionId, address, payload, nonce }) {
  const psk = c.keys[c.keys.length - 1];
  const body = cat([server ? 1 : 0], u64(ts), server ? u64(clientSessionId) : [], u16(0), address, payload);
  const sep = cat(u64(sessionId), u64(packetId));
  if (!isAes(c.method)) {
    return cat(nonce, xchacha20poly1305(psk, nonce).encrypt(cat(sep, body)));
  }
  const ids = server ? [] : c.keys.slice(0, -1);
  const first = ids.length ? ids[0] : psk;
  const parts = [aesBlock(first).encrypt(sep)];
  ids.forEach((k, i) => {
    const h = hash16(c.keys[i + 1]).map((x, j) => x ^ sep[j]);
    parts.push(aesBlock(k).encrypt(h));
  });
  parts.push(gcm(sessionKey(psk, sep.slice(0, 8)), sep.slice(4, 16)).encrypt(body));
  return cat(...parts);
}

function readClientPacket(c, data) {
  const psk = c.keys[c.keys.length - 1];
  let sep, body;
  if (!isAes(c.method)) {
    const plain = xchacha20poly1305(psk, data.slice(0, 24)).decrypt(data.slice(24));
    sep = plain.slice(0, 16);
    body = plain.slice(16);
  } else {
    const ids = c.keys.slice(0, -1);
    sep = aesBlock(ids.length ? ids[0] : psk).decrypt(data.slice(0, 16));
    ids.forEach((k, i) => {
      const h = aesBlock(k).decrypt(data.slice(16 * (i + 1), 16 * (i + 2)));
      check(same(h.map((x, j) => x ^ sep[j]), hash16(c.keys[i + 1])), 'udp identity header');
    });
    const o = 16 * (ids.length + 1);
    body = gcm(sessionKey(psk, sep.slice(0, 8)), sep.slice(4, 16)).decrypt(data.slice(o));
  }
  check(body[0] === 0, 'packet type');
  const skew = rd64(body, 1) - now();
  check(skew <= 30n && skew >= -30n, 'packet timestamp');
  const padding = rd16(body, 9);
  const addr = readAddr(body, 11 + padding);
  return {
    sessionId: rd64(sep, 0).toString(),
    packetId: rd64(sep, 8).toString(),
    destination: addr.text,
    payload: body.slice(11 + padding + addr.len),
  };
}

function serve(c, raw, res, rand, n) {
  // As a server: our client's request and packet.
  const req = readRequest(c, bytes(raw.tcpRequest));
  const pkt = readClientPacket(c, bytes(raw.udpPacket));
  const reply = cat(enc('echo:'), req.payload);
  res.server = {
    destination: req.destination,
    payload: hex(req.payload),
    tcpResponse: hex(writeResponse(c, { salt: rand(n), ts: now(), requestSalt: req.salt, payload: reply })),
    udp: { destination: pkt.destination, payload: hex(pkt.payload), sessionId: pkt.sessionId },
    udpReply: hex(
      writePacket(c, {
        server: true, sessionId: BigInt('0x' + hex(rand(8))), packetId: 0n, ts: now(),
        clientSessionId: BigInt(pkt.sessionId), address: domainAddr('reply.test', 53),
        payload: cat(enc('echo:'), pkt.payload), nonce: rand(24),
      })
    ),
  };

  // As a client: a request and a packet of its own.
  res.client = {
    tcpRequest: hex(
      writeRequest(c, {
        salt: rand(n), ts: now(), address: domainAddr('from.js', 8080), padding: rand(17),
        payload: cat(enc('hello from js'), rand(70000)).slice(0, 200),
      })
    ),
    udpPacket: hex(
      writePacket(c, {
        server: false, sessionId: 77n, packetId: 5n, ts: now(), address: domainAddr('from.js', 53),
        payload: enc('js datagram'), nonce: rand(24),
      })
    ),
  };

}

const input = JSON.parse(readFileSync(inPath, 'utf8'));
const out = { cases: [] };
for (const raw of input.cases) {
  const c = { method: raw.method, keys: raw.keys.map(bytes) };
  const n = c.keys[0].length;
  const rand = w.rand;
  const res = {};

  // Without a request of ours: vectors only.
  if (raw.tcpRequest) serve(c, raw, res, rand, n);
  const v = raw.vector;
  // Vectors for fixed inputs.
  const vAddr = Uint8Array.of(1, 192, 0, 2, 1, 1, 187);
  res.vectors = {
    tcpRequest: hex(
      writeRequest(c, { salt: bytes(v.salt), ts: BigInt(v.timestamp), address: vAddr, padding: new Uint8Array(0), payload: bytes(v.payload) })
    ),
    tcpResponse: hex(
      writeResponse(c, { salt: bytes(v.responseSalt), ts: BigInt(v.timestamp), requestSalt: bytes(v.salt), payload: bytes(v.payload) })
    ),
    udpClient: hex(
      writePacket(c, { server: false, sessionId: BigInt(v.sessionId), packetId: BigInt(v.packetId), ts: BigInt(v.timestamp), address: vAddr, payload: bytes(v.payload), nonce: bytes(v.nonce) })
    ),
    udpServer: hex(
      writePacket(c, { server: true, sessionId: BigInt(v.serverSessionId), packetId: BigInt(v.packetId), ts: BigInt(v.timestamp), clientSessionId: BigInt(v.sessionId), address: vAddr, payload: bytes(v.payload), nonce: bytes(v.nonce) })
    ),
  };
  out.cases.push(res);
}
writeFileSync(outPath, JSON.stringify(out));
