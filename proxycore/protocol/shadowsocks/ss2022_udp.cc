#include "proxycore/protocol/shadowsocks/ss2022_udp.h"

#include <algorithm>

#include "base/crypto/kdf.h"

namespace vantik::proxycore::shadowsocks {

namespace {

constexpr size_t kTag = crypto::kAeadTagSize;
constexpr uint64_t kOldSessionHold = 60;

void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The body after the IDs: type, timestamp, [client session], padding, address, data.
Result<void> appendBody(std::vector<uint8_t>& body, bool server, const PacketFields& f,
                        const SocksAddr& address, std::span<const uint8_t> data) {
  body.push_back(server ? 1 : 0);
  putU64(body, f.timestamp);
  if (server) putU64(body, f.clientSessionId);
  if (f.padding > 0xFFFF) return Error("padding too long");
  body.push_back(uint8_t(f.padding >> 8));
  body.push_back(uint8_t(f.padding));
  const size_t at = body.size();
  body.resize(at + f.padding);
  if (f.padding > 0) {
    if (auto r = crypto::randomBytes(std::span(body).subspan(at)); !r.ok()) return r;
  }
  if (auto r = appendSocksAddr(body, address); !r.ok()) return r;
  body.insert(body.end(), data.begin(), data.end());
  return {};
}

Result<void> parseBody(std::span<const uint8_t> b, bool fromServer, Packet2022& p) {
  const size_t fixed = fromServer ? 19 : 11;
  if (b.size() < fixed) return Error("Shadowsocks 2022 packet is short");
  p.type = b[0];
  if (p.type != (fromServer ? 1 : 0)) return Error("Shadowsocks 2022 packet has the wrong type");
  p.timestamp = getU64(&b[1]);
  if (fromServer) p.clientSessionId = getU64(&b[9]);
  const size_t padding = (size_t(b[fixed - 2]) << 8) | b[fixed - 1];
  if (fixed + padding > b.size()) return Error("Shadowsocks 2022 packet padding overruns");
  auto rest = b.subspan(fixed + padding);
  auto n = parseSocksAddr(rest, p.address);
  if (!n.ok()) return n.error();
  if (*n == 0) return Error("Shadowsocks 2022 packet address is short");
  p.data.assign(rest.begin() + *n, rest.end());
  return {};
}

}  // namespace

bool ReplayWindow::check(uint64_t id) const {
  if (!any_ || id > highest_) return true;
  if (highest_ - id >= kSize) return false;
  return !seen_[id % kSize];
}

void ReplayWindow::accept(uint64_t id) {
  if (!any_) {
    any_ = true;
    highest_ = id;
  } else if (id > highest_) {
    const uint64_t shift = id - highest_;
    if (shift >= kSize) {
      seen_.reset();
    } else {
      for (uint64_t i = highest_ + 1; i <= id; ++i) seen_.reset(i % kSize);
    }
    highest_ = id;
  }
  seen_.set(id % kSize);
}

Result<PacketCiphers> PacketCiphers::create(const Keys2022& keys, bool clientPackets) {
  PacketCiphers c;
  c.keys_ = &keys;
  if (!keys.isAes()) {
    auto aead = crypto::Aead::create(crypto::AeadKind::XChaCha20Poly1305, keys.userKey());
    if (!aead.ok()) return aead.error();
    c.xchacha_.emplace(std::move(*aead));
    return c;
  }
  // Client packets: the outermost key is the first identity key, if any.
  const bool layered = clientPackets && !keys.identityKeys().empty();
  auto outer = BlockCipher::create(layered ? std::span<const uint8_t>(keys.identityKeys()[0])
                                           : keys.userKey());
  if (!outer.ok()) return outer.error();
  c.outer_.emplace(std::move(*outer));
  if (layered) {
    for (const auto& k : keys.identityKeys()) {
      auto bc = BlockCipher::create(k);
      if (!bc.ok()) return bc.error();
      c.identity_.push_back(std::move(*bc));
    }
  }
  return c;
}

Result<crypto::Aead*> PacketCiphers::session(uint64_t sessionId) {
  if (!session_ || sessionId_ != sessionId) {
    std::array<uint8_t, 8> id{};
    for (int i = 0; i < 8; ++i) id[i] = uint8_t(sessionId >> (56 - 8 * i));
    auto aead = keys_->session(id);
    if (!aead.ok()) return aead.error();
    session_.emplace(std::move(*aead));
    sessionId_ = sessionId;
    ++derivations_;
  }
  return &*session_;
}

Result<std::vector<uint8_t>> sealPacket2022(const Keys2022& keys, PacketCiphers& c, bool server,
                                            const PacketFields& f, const SocksAddr& address,
                                            std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  if (!keys.isAes()) {
    std::array<uint8_t, 24> nonce = f.nonce;
    if (std::all_of(nonce.begin(), nonce.end(), [](uint8_t b) { return b == 0; })) {
      if (auto r = crypto::randomBytes(nonce); !r.ok()) return r.error();
    }
    std::vector<uint8_t> body;
    putU64(body, f.sessionId);
    putU64(body, f.packetId);
    if (auto r = appendBody(body, server, f, address, data); !r.ok()) return r.error();
    out.assign(nonce.begin(), nonce.end());
    out.resize(24 + body.size() + kTag);
    if (auto n = c.xchacha_->seal(nonce, {}, body, std::span(out).subspan(24)); !n.ok()) {
      return n.error();
    }
    return out;
  }
  std::array<uint8_t, 16> header{};
  for (int i = 0; i < 8; ++i) {
    header[i] = uint8_t(f.sessionId >> (56 - 8 * i));
    header[8 + i] = uint8_t(f.packetId >> (56 - 8 * i));
  }
  out.resize(16);
  c.outer_->encrypt(header, std::span<uint8_t, 16>(out.data(), 16));
  for (size_t i = 0; i < c.identity_.size(); ++i) {
    std::array<uint8_t, 16> plain{}, enc{};
    for (size_t j = 0; j < 16; ++j) plain[j] = keys.nextKeyHash(i)[j] ^ header[j];
    c.identity_[i].encrypt(plain, enc);
    out.insert(out.end(), enc.begin(), enc.end());
  }
  std::vector<uint8_t> body;
  if (auto r = appendBody(body, server, f, address, data); !r.ok()) return r.error();
  auto aead = c.session(f.sessionId);
  if (!aead.ok()) return aead.error();
  const size_t at = out.size();
  out.resize(at + body.size() + kTag);
  if (auto n = (*aead)->seal(std::span(header).subspan(4), {}, body, std::span(out).subspan(at));
      !n.ok()) {
    return n.error();
  }
  return out;
}

Result<std::vector<uint8_t>> sealPacket2022(const Keys2022& keys, bool server,
                                            const PacketFields& f, const SocksAddr& address,
                                            std::span<const uint8_t> data) {
  auto c = PacketCiphers::create(keys, !server);
  if (!c.ok()) return c.error();
  return sealPacket2022(keys, *c, server, f, address, data);
}

Result<Packet2022> openPacket2022(const Keys2022& keys, PacketCiphers& c, bool fromServer,
                                  std::span<const uint8_t> packet) {
  Packet2022 p;
  if (!keys.isAes()) {
    if (packet.size() < 24 + 16 + kTag) return Error("Shadowsocks 2022 packet is short");
    std::vector<uint8_t> body(packet.size() - 24);
    auto n = c.xchacha_->open(packet.first(24), {}, packet.subspan(24), body);
    if (!n.ok()) return Error("Shadowsocks 2022 packet does not authenticate");
    body.resize(*n);
    p.sessionId = getU64(&body[0]);
    p.packetId = getU64(&body[8]);
    if (auto r = parseBody(std::span(body).subspan(16), fromServer, p); !r.ok()) return r.error();
    return p;
  }
  const size_t headLen = 16 + 16 * c.identity_.size();
  if (packet.size() < headLen + kTag) return Error("Shadowsocks 2022 packet is short");
  std::array<uint8_t, 16> header{};
  c.outer_->decrypt(std::span<const uint8_t, 16>(packet.data(), 16), header);
  for (size_t i = 0; i < c.identity_.size(); ++i) {
    std::array<uint8_t, 16> plain{};
    c.identity_[i].decrypt(std::span<const uint8_t, 16>(packet.data() + 16 * (i + 1), 16), plain);
    for (size_t j = 0; j < 16; ++j) plain[j] ^= header[j];
    if (!crypto::constantTimeEqual(plain, keys.nextKeyHash(i))) {
      return Error("Shadowsocks 2022 identity header names another key");
    }
  }
  p.sessionId = getU64(&header[0]);
  p.packetId = getU64(&header[8]);
  auto aead = c.session(p.sessionId);
  if (!aead.ok()) return aead.error();
  std::vector<uint8_t> body(packet.size() - headLen);
  auto n = (*aead)->open(std::span(header).subspan(4), {}, packet.subspan(headLen), body);
  if (!n.ok()) return Error("Shadowsocks 2022 packet does not authenticate");
  body.resize(*n);
  if (auto r = parseBody(body, fromServer, p); !r.ok()) return r.error();
  return p;
}

Result<Packet2022> openPacket2022(const Keys2022& keys, bool fromServer,
                                  std::span<const uint8_t> packet) {
  auto c = PacketCiphers::create(keys, !fromServer);
  if (!c.ok()) return c.error();
  return openPacket2022(keys, *c, fromServer, packet);
}

Result<ClientSession> ClientSession::create(const Keys2022& keys, UnixClock clock) {
  ClientSession s;
  s.keys_ = &keys;
  s.clock_ = clock;
  std::array<uint8_t, 8> id{};
  if (auto r = crypto::randomBytes(id); !r.ok()) return r.error();
  s.sessionId_ = getU64(id.data());
  auto out = PacketCiphers::create(keys, true);
  if (!out.ok()) return out.error();
  s.out_.emplace(std::move(*out));
  auto in = PacketCiphers::create(keys, false);
  if (!in.ok()) return in.error();
  s.in_.emplace(std::move(*in));
  return s;
}

Result<std::vector<uint8_t>> ClientSession::seal(const SocksAddr& to,
                                                 std::span<const uint8_t> data) {
  PacketFields f;
  f.sessionId = sessionId_;
  f.packetId = nextPacket_++;
  f.timestamp = clock_();
  return sealPacket2022(*keys_, *out_, false, f, to, data);
}

Result<Packet2022> ClientSession::open(std::span<const uint8_t> packet) {
  auto p = openPacket2022(*keys_, *in_, true, packet);
  if (!p.ok()) return p.error();
  const uint64_t now = clock_();
  if ((p->timestamp > now ? p->timestamp - now : now - p->timestamp) > kMaxTimeSkew2022) {
    return Error("Shadowsocks 2022 packet timestamp is more than 30 s off");
  }
  if (p->clientSessionId != sessionId_) {
    return Error("Shadowsocks 2022 packet is for another session");
  }
  ServerSession* s = nullptr;
  if (current_ && current_->id == p->sessionId) {
    s = &*current_;
  } else if (old_ && old_->id == p->sessionId) {
    s = &*old_;
  } else if (!current_) {
    current_.emplace();
    current_->id = p->sessionId;
    s = &*current_;
  } else {
    // A new server session: accepted unless the one it would displace from
    // "old" is still live.
    if (old_ && now < old_->lastSeen + kOldSessionHold) {
      return Error("Shadowsocks 2022 packet opens a third server session");
    }
    old_ = std::move(current_);
    current_.emplace();
    current_->id = p->sessionId;
    s = &*current_;
  }
  if (!s->window.check(p->packetId)) return Error("Shadowsocks 2022 packet is a replay");
  s->window.accept(p->packetId);
  s->lastSeen = now;
  return p;
}

}  // namespace vantik::proxycore::shadowsocks
