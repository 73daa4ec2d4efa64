// A Shadowsocks 2022 server for the tests (SIP022, with the SIP023 identity
// headers for the AES methods), TCP and UDP on one port, on the @noble
// packages. It relays each TCP request to its destination and each UDP
// packet to its own, and enforces what a server must: request timestamps
// within 30 s, no request salt twice (salts are held for 60 s), the request
// salt echoed in the response header, no packet ID twice within a session.
//
// Usage: node ss2022_server.mjs NODE_MODULES METHOD PASSWORD LISTEN PORT [BIND]
// PASSWORD is the client's: base64 keys joined by ":", the identity keys
// first (each identity header is checked), the user key last. BIND is the
// IPv4 source of what it opens towards IPv4 destinations.
// Prints "ready" once both sockets listen; one line per relayed request
// ("tcp ADDR", "udp ADDR") and per refusal ("refused tcp: WHY").
import net from 'node:net';
import dgram from 'node:dgram';
import { loadWire } from './ss2022_wire.mjs';

const [modules, method, password, listen, portText, bind] = process.argv.slice(2);
const w = await loadWire(modules);
const { cat, check, u16, u64, rd16, rd64 } = w;
const keys = w.parseKeys(method, password);
const userKey = keys[keys.length - 1];
const saltLen = w.keySize(method);
const aead = w.aeadFor(method);
const log = (s) => process.stdout.write(s + '\n');
const famOf = (host) => (host.includes(':') ? 6 : 4);
const localFor = (host) => (bind && famOf(host) === 4 ? bind : undefined);

// ---- TCP ----
const salts = new Map();  // hex -> seconds seen
function firstUse(salt) {
  const t = Date.now() / 1000;
  for (const [k, at] of salts) if (t - at > 60) salts.delete(k);
  const k = w.hex(salt);
  if (salts.has(k)) return false;
  salts.set(k, t);
  return true;
}

// Pull reader over a socket: read(n) resolves to n bytes, or null at the end.
function reader(sock) {
  let buf = Buffer.alloc(0), ended = false, wake = null;
  const poke = () => {
    if (wake) {
      const f = wake;
      wake = null;
      f();
    }
  };
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    poke();
  });
  sock.on('end', () => {
    ended = true;
    poke();
  });
  sock.on('error', () => {
    ended = true;
    poke();
  });
  return async (n) => {
    while (buf.length < n) {
      if (ended) return null;
      await new Promise((r) => (wake = r));
    }
    const out = Uint8Array.from(buf.subarray(0, n));
    buf = buf.subarray(n);
    return out;
  };
}

async function serveTcp(client) {
  const read = reader(client);
  const need = async (n) => {
    const b = await read(n);
    check(b !== null, 'the client closed early');
    return b;
  };
  const salt = await need(saltLen);
  for (let i = 0; i + 1 < keys.length; i++) {
    const h = w.aesBlock(w.identityKey(keys[i], salt)).decrypt(await need(16));
    check(w.same(h, w.hash16(keys[i + 1])), 'identity header names another key');
  }
  const key = w.sessionKey(userKey, salt);
  const next = w.counter();
  const open = async (len) => aead(key, next()).decrypt(await need(len + 16));
  const fixed = await open(11);
  check(fixed[0] === 0, 'request type');
  check(w.fresh(rd64(fixed, 1)), 'request timestamp more than 30 s off');
  check(firstUse(salt), 'request salt seen before');
  const v = await open(rd16(fixed, 9));
  const addr = w.readAddr(v, 0);
  check(addr.len + 2 <= v.length, 'variable header is short');
  const padding = rd16(v, addr.len);
  check(padding <= 900 && addr.len + 2 + padding <= v.length, 'padding length');
  const first = v.slice(addr.len + 2 + padding);
  check(padding > 0 || first.length > 0, 'neither padding nor payload');
  log('tcp ' + w.textAddr(addr));

  const up = net.connect({ host: addr.host, port: addr.port, localAddress: localFor(addr.host) });
  up.on('error', () => client.destroy());
  client.on('error', () => up.destroy());
  if (first.length) up.write(first);

  // Their way back: [salt][type 1, time, request salt, length][payload]...
  const respSalt = w.rand(saltLen);
  const respKey = w.sessionKey(userKey, respSalt);
  const respNext = w.counter();
  const seal = (p) => aead(respKey, respNext()).encrypt(p);
  let started = false;
  up.on('data', (d) => {
    for (let o = 0; o < d.length; o += 0xffff) {
      const piece = d.subarray(o, o + 0xffff);
      const parts = [];
      if (!started) {
        parts.push(respSalt, seal(cat([1], u64(w.now()), salt, u16(piece.length))));
        started = true;
      } else {
        parts.push(seal(u16(piece.length)));
      }
      parts.push(seal(piece));
      client.write(cat(...parts));
    }
  });
  up.on('end', () => client.end());

  // The rest of the request: [length][payload] chunks.
  for (;;) {
    const head = await read(2 + 16);
    if (head === null) break;
    const len = rd16(aead(key, next()).decrypt(head), 0);
    up.write(await open(len));
  }
  up.end();
}

const tcp = net.createServer((client) => {
  serveTcp(client).catch((e) => {
    log('refused tcp: ' + e.message);
    client.destroy();
  });
});

// ---- UDP ----
const sessions = new Map();  // client session ID (decimal) -> session
const udp = dgram.createSocket({ type: famOf(listen) === 6 ? 'udp6' : 'udp4' });

function openClientPacket(data) {
  let sep, body;
  if (!w.isAes(method)) {
    const plain = w.xchacha20poly1305(userKey, data.slice(0, 24)).decrypt(data.slice(24));
    sep = plain.slice(0, 16);
    body = plain.slice(16);
    return { sep, body, session: sessions.get(rd64(sep, 0).toString()) };
  }
  const ids = keys.slice(0, -1);
  sep = w.aesBlock(ids.length ? ids[0] : userKey).decrypt(data.slice(0, 16));
  ids.forEach((k, i) => {
    const h = w.aesBlock(k).decrypt(data.slice(16 * (i + 1), 16 * (i + 2)));
    check(w.same(h.map((x, j) => x ^ sep[j]), w.hash16(keys[i + 1])), 'identity header');
  });
  const session = sessions.get(rd64(sep, 0).toString());
  // The session subkey once per session.
  const key = session ? session.key : w.sessionKey(userKey, sep.slice(0, 8));
  body = w.gcm(key, sep.slice(4, 16)).decrypt(data.slice(16 * (ids.length + 1)));
  return { sep, body, session, key };
}

function newSession(id, key) {
  const s = {
    id,
    key,  // the client's session subkey (AES methods)
    serverId: w.rand(8),
    nextPacket: 0n,
    seen: new Set(),
    highest: -1n,
    peer: null,
    sockets: {},
  };
  s.serverKey = w.isAes(method) ? w.sessionKey(userKey, s.serverId) : null;
  s.reply = (msg, from) => {
    const body = cat([1], u64(w.now()), u64(BigInt(s.id)), u16(0),
      w.writeAddr(from.address, from.port), msg);
    const sep = cat(s.serverId, u64(s.nextPacket++));
    let out;
    if (w.isAes(method)) {
      out = cat(w.aesBlock(userKey).encrypt(sep), w.gcm(s.serverKey, sep.slice(4, 16)).encrypt(body));
    } else {
      const nonce = w.rand(24);
      out = cat(nonce, w.xchacha20poly1305(userKey, nonce).encrypt(cat(sep, body)));
    }
    udp.send(out, s.peer.port, s.peer.address);
  };
  s.socket = (fam) => {
    if (!s.sockets[fam]) {
      const sock = dgram.createSocket(fam === 6 ? 'udp6' : 'udp4');
      sock.on('message', (msg, from) => s.reply(msg, from));
      sock.on('error', () => {});
      if (fam === 4 && bind) sock.bind(0, bind);
      s.sockets[fam] = sock;
    }
    return s.sockets[fam];
  };
  return s;
}

udp.on('message', (data, peer) => {
  try {
    const { sep, body, session, key } = openClientPacket(Uint8Array.from(data));
    check(body[0] === 0, 'packet type');
    check(w.fresh(rd64(body, 1)), 'packet timestamp more than 30 s off');
    const padding = rd16(body, 9);
    const addr = w.readAddr(body, 11 + padding);
    const id = rd64(sep, 0).toString();
    const s = session ?? newSession(id, key);
    // Sliding window of 2048 packet IDs.
    const pid = rd64(sep, 8);
    check(!s.seen.has(pid) && pid + 2048n > s.highest, 'packet ID seen before');
    s.seen.add(pid);
    if (pid > s.highest) s.highest = pid;
    for (const old of s.seen) if (old + 2048n <= s.highest) s.seen.delete(old);
    if (!session) sessions.set(id, s);
    s.peer = peer;
    log('udp ' + w.textAddr(addr));
    s.socket(famOf(addr.host)).send(body.slice(11 + padding + addr.len), addr.port, addr.host);
  } catch (e) {
    log('refused udp: ' + e.message);
  }
});

const port = Number(portText);
await Promise.all([
  new Promise((r) => tcp.listen(port, listen, r)),
  new Promise((r) => udp.bind(port, listen, r)),
]);
log('ready');
