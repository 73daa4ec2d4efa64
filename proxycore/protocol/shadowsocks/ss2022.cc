#include "proxycore/protocol/shadowsocks/ss2022.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/crypto/blake3.h"
#include "base/crypto/kdf.h"

namespace vantik::proxycore::shadowsocks {

namespace {

constexpr size_t kTag = crypto::kAeadTagSize;
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
size_t getU16(const uint8_t* p) { return (size_t(p[0]) << 8) | p[1]; }

bool timeOk(uint64_t ts, uint64_t now) {
  return (ts > now ? ts - now : now - ts) <= kMaxTimeSkew2022;
}

Result<size_t> randomPadding() {
  uint8_t b[2];
  if (auto r = crypto::randomBytes(b); !r.ok()) return r.error();
  return 1 + ((size_t(b[0]) << 8 | b[1]) % kMaxPadding2022);
}

}  // namespace

uint64_t systemUnixTime() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

Result<BlockCipher> BlockCipher::create(std::span<const uint8_t> key) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                        : key.size() == 32 ? EVP_aes_256_ecb()
                                           : nullptr;
  if (c == nullptr) return Error("AES block key must be 16 or 32 bytes");
  BlockCipher b;
  auto* enc = EVP_CIPHER_CTX_new();
  auto* dec = EVP_CIPHER_CTX_new();
  b.enc_ = enc;
  b.dec_ = dec;
  if (enc == nullptr || dec == nullptr ||
      EVP_EncryptInit_ex(enc, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, c, nullptr, key.data(), nullptr) != 1) {
    return Error("AES block cipher setup failed");
  }
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  return b;
}

BlockCipher::BlockCipher(BlockCipher&& o) noexcept
    : enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}
BlockCipher& BlockCipher::operator=(BlockCipher&& o) noexcept {
  std::swap(enc_, o.enc_);
  std::swap(dec_, o.dec_);
  return *this;
}
BlockCipher::~BlockCipher() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

void BlockCipher::encrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const {
  int n = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(enc_), out.data(), &n, in.data(), 16);
}
void BlockCipher::decrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const {
  int n = 0;
  EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(dec_), out.data(), &n, in.data(), 16);
}

Result<Keys2022> Keys2022::create(config::SsMethod method, const std::vector<std::string>& keys) {
  Keys2022 k;
  k.method_ = method;
  switch (method) {
    case config::SsMethod::Blake3Aes128Gcm:
      k.kind_ = crypto::AeadKind::Aes128Gcm;
      break;
    case config::SsMethod::Blake3Aes256Gcm:
      k.kind_ = crypto::AeadKind::Aes256Gcm;
      break;
    case config::SsMethod::Blake3ChaCha20Poly1305:
      k.kind_ = crypto::AeadKind::ChaCha20Poly1305;
      break;
    default:
      return Error("not a Shadowsocks 2022 method");
  }
  const size_t n = config::ssKeySize(method);
  if (keys.empty()) return Error("a Shadowsocks 2022 server needs a key");
  if (keys.size() > 1 && !k.isAes()) return Error("the ChaCha20 method takes exactly one key");
  for (const auto& key : keys) {
    if (key.size() != n) return Error("a Shadowsocks 2022 key has the wrong length");
  }
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(keys[i].data());
    k.identity_.emplace_back(p, p + n);
    auto h = crypto::Blake3::hash(crypto::bytesOf(keys[i + 1]));
    std::array<uint8_t, 16> first{};
    std::copy_n(h.begin(), 16, first.begin());
    k.hashes_.push_back(first);
  }
  const auto* u = reinterpret_cast<const uint8_t*>(keys.back().data());
  k.user_.assign(u, u + n);
  return k;
}

Result<crypto::Aead> Keys2022::session(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> material(user_);
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> subkey(user_.size());
  crypto::blake3DeriveKey(kSessionContext, material, subkey);
  return crypto::Aead::create(kind_, subkey);
}

std::vector<uint8_t> Keys2022::identitySubkey(size_t i, std::span<const uint8_t> salt) const {
  std::vector<uint8_t> material(identity_[i]);
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> subkey(identity_[i].size());
  crypto::blake3DeriveKey(kIdentityContext, material, subkey);
  return subkey;
}

Result<std::vector<uint8_t>> uniqueSalt(size_t n) {
  // AES-256 under a random key is a permutation: distinct counter blocks give
  // distinct, random-looking first 16 bytes; the rest is random.
  struct Source {
    std::optional<BlockCipher> cipher;
    std::atomic<uint64_t> counter{0};
    uint64_t tag = 0;
  };
  static Source* source = [] {
    auto* s = new Source;
    std::array<uint8_t, 40> seed{};
    if (crypto::randomBytes(seed).ok()) {
      auto c = BlockCipher::create(std::span(seed).first(32));
      if (c.ok()) s->cipher.emplace(std::move(*c));
      for (int i = 0; i < 8; ++i) s->tag = (s->tag << 8) | seed[32 + i];
    }
    return s;
  }();
  if (!source->cipher || n < 16) return Error("no salt source");
  std::vector<uint8_t> salt(n);
  if (n > 16) {
    if (auto r = crypto::randomBytes(std::span(salt).subspan(16)); !r.ok()) return r.error();
  }
  std::array<uint8_t, 16> block{};
  const uint64_t c = source->counter.fetch_add(1);
  for (int i = 0; i < 8; ++i) {
    block[i] = uint8_t(c >> (56 - 8 * i));
    block[8 + i] = uint8_t(source->tag >> (56 - 8 * i));
  }
  source->cipher->encrypt(block, std::span<uint8_t, 16>(salt.data(), 16));
  return salt;
}

// ---- RequestEncoder ----

Result<RequestEncoder> RequestEncoder::create(const Keys2022& keys, const SocksAddr& destination,
                                              Options options) {
  std::vector<uint8_t> salt = std::move(options.salt);
  if (salt.empty()) {
    auto s = uniqueSalt(keys.keySize());
    if (!s.ok()) return s.error();
    salt = std::move(*s);
  }
  if (salt.size() != keys.keySize()) return Error("salt has the wrong length");
  if (options.padding && *options.padding > kMaxPadding2022) return Error("padding over 900 bytes");
  auto aead = keys.session(salt);
  if (!aead.ok()) return aead.error();
  RequestEncoder e(std::move(*aead), salt);
  e.head_ = salt;
  for (size_t i = 0; i < keys.identityKeys().size(); ++i) {
    auto sub = keys.identitySubkey(i, salt);
    auto bc = BlockCipher::create(sub);
    if (!bc.ok()) return bc.error();
    std::array<uint8_t, 16> h{};
    bc->encrypt(keys.nextKeyHash(i), h);
    e.head_.insert(e.head_.end(), h.begin(), h.end());
  }
  if (auto r = appendSocksAddr(e.address_, destination); !r.ok()) return r.error();
  e.padding_ = options.padding;
  e.clock_ = options.clock;
  return e;
}

Result<void> RequestEncoder::seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + kTag);
  auto n = aead_.seal(nonce_.bytes(), {}, plain, std::span(out).subspan(at));
  if (!n.ok()) return n.error();
  nonce_.next();
  return {};
}

Result<void> RequestEncoder::encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (!started_) {
    started_ = true;
    size_t padding = 0;
    if (padding_) {
      padding = *padding_;
    } else if (data.empty()) {
      auto p = randomPadding();
      if (!p.ok()) return p.error();
      padding = *p;
    }
    if (data.empty() && padding == 0) return Error("a request needs padding or payload");
    std::vector<uint8_t> var(address_);
    putU16(var, padding);
    const size_t padAt = var.size();
    var.resize(padAt + padding);
    if (padding > 0) {
      if (auto r = crypto::randomBytes(std::span(var).subspan(padAt)); !r.ok()) return r.error();
    }
    const size_t first = std::min(data.size(), kMaxChunk2022 - var.size());
    var.insert(var.end(), data.begin(), data.begin() + first);
    data = data.subspan(first);
    std::vector<uint8_t> fixed{0};
    putU64(fixed, clock_());
    putU16(fixed, var.size());
    out.insert(out.end(), head_.begin(), head_.end());
    head_.clear();
    if (auto r = seal(fixed, out); !r.ok()) return r;
    if (auto r = seal(var, out); !r.ok()) return r;
  }
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk2022);
    std::vector<uint8_t> len;
    putU16(len, n);
    if (auto r = seal(len, out); !r.ok()) return r;
    if (auto r = seal(data.first(n), out); !r.ok()) return r;
    data = data.subspan(n);
  }
  return {};
}

// ---- ResponseEncoder ----

Result<ResponseEncoder> ResponseEncoder::create(const Keys2022& keys,
                                                std::span<const uint8_t> requestSalt,
                                                std::span<const uint8_t> salt, UnixClock clock) {
  std::vector<uint8_t> s(salt.begin(), salt.end());
  if (s.empty()) {
    auto u = uniqueSalt(keys.keySize());
    if (!u.ok()) return u.error();
    s = std::move(*u);
  }
  if (s.size() != keys.keySize() || requestSalt.size() != keys.keySize()) {
    return Error("salt has the wrong length");
  }
  auto aead = keys.session(s);
  if (!aead.ok()) return aead.error();
  ResponseEncoder e(std::move(*aead));
  e.salt_ = std::move(s);
  e.requestSalt_.assign(requestSalt.begin(), requestSalt.end());
  e.clock_ = clock;
  return e;
}

Result<void> ResponseEncoder::seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + kTag);
  auto n = aead_.seal(nonce_.bytes(), {}, plain, std::span(out).subspan(at));
  if (!n.ok()) return n.error();
  nonce_.next();
  return {};
}

Result<void> ResponseEncoder::encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  bool first = !started_;
  if (first && data.empty()) return Error("the response header goes with payload");
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk2022);
    std::vector<uint8_t> head;
    if (first) {
      out.insert(out.end(), salt_.begin(), salt_.end());
      head.push_back(1);
      putU64(head, clock_());
      head.insert(head.end(), requestSalt_.begin(), requestSalt_.end());
      started_ = true;
      first = false;
    }
    putU16(head, n);
    if (auto r = seal(head, out); !r.ok()) return r;
    if (auto r = seal(data.first(n), out); !r.ok()) return r;
    data = data.subspan(n);
  }
  return {};
}

// ---- StreamDecoder ----

StreamDecoder::StreamDecoder(const Keys2022& keys, Role role, std::span<const uint8_t> requestSalt,
                             UnixClock clock)
    : keys_(&keys),
      role_(role),
      requestSalt_(requestSalt.begin(), requestSalt.end()),
      clock_(clock) {}

Result<void> StreamDecoder::fail(Error e) {
  failed_ = e;
  return e;
}

Result<void> StreamDecoder::openChunk(size_t plainLen, std::vector<uint8_t>& plain) {
  plain.resize(plainLen + kTag);
  auto n = aead_->open(nonce_.bytes(), {}, std::span(buf_).subspan(pos_, plainLen + kTag), plain);
  if (!n.ok()) return Error("Shadowsocks 2022 chunk does not authenticate");
  plain.resize(plainLen);
  nonce_.next();
  pos_ += plainLen + kTag;
  return {};
}

Result<void> StreamDecoder::step(std::vector<uint8_t>& out, bool& progressed) {
  progressed = false;
  const size_t have = buf_.size() - pos_;
  const size_t saltLen = keys_->keySize();
  std::vector<uint8_t> plain;
  switch (step_) {
    case Step::Salt: {
      if (have < saltLen) return {};
      salt_.assign(buf_.begin() + pos_, buf_.begin() + pos_ + saltLen);
      pos_ += saltLen;
      auto a = keys_->session(salt_);
      if (!a.ok()) return a.error();
      aead_.emplace(std::move(*a));
      step_ =
          role_ == Role::Request && !keys_->identityKeys().empty() ? Step::Identity : Step::Fixed;
      break;
    }
    case Step::Identity: {
      if (have < 16) return {};
      auto bc = BlockCipher::create(keys_->identitySubkey(identity_, salt_));
      if (!bc.ok()) return bc.error();
      std::array<uint8_t, 16> h{};
      bc->decrypt(std::span<const uint8_t, 16>(buf_.data() + pos_, 16), h);
      if (!crypto::constantTimeEqual(h, keys_->nextKeyHash(identity_))) {
        return Error("Shadowsocks 2022 identity header names another key");
      }
      pos_ += 16;
      if (++identity_ == keys_->identityKeys().size()) step_ = Step::Fixed;
      break;
    }
    case Step::Fixed: {
      const size_t len = role_ == Role::Request ? 11 : 11 + saltLen;
      if (have < len + kTag) return {};
      if (auto r = openChunk(len, plain); !r.ok()) return r;
      const uint8_t want = role_ == Role::Request ? 0 : 1;
      if (plain[0] != want) return Error("Shadowsocks 2022 header has the wrong type");
      if (!timeOk(getU64(&plain[1]), clock_())) {
        return Error("Shadowsocks 2022 header timestamp is more than 30 s off");
      }
      if (role_ == Role::Response &&
          !crypto::constantTimeEqual(std::span(plain).subspan(9, saltLen), requestSalt_)) {
        return Error("Shadowsocks 2022 response is for another request");
      }
      next_ = getU16(&plain[len - 2]);
      if (next_ == 0) return Error("Shadowsocks 2022 header announces an empty chunk");
      step_ = role_ == Role::Request ? Step::Variable : Step::Payload;
      break;
    }
    case Step::Variable: {
      if (have < next_ + kTag) return {};
      if (auto r = openChunk(next_, plain); !r.ok()) return r;
      SocksAddr a;
      auto n = parseSocksAddr(plain, a);
      if (!n.ok()) return n.error();
      if (*n == 0 || *n + 2 > plain.size())
        return Error("Shadowsocks 2022 request header is short");
      const size_t padding = getU16(&plain[*n]);
      const size_t payloadAt = *n + 2 + padding;
      if (padding > kMaxPadding2022 || payloadAt > plain.size()) {
        return Error("Shadowsocks 2022 request padding is out of range");
      }
      if (padding == 0 && payloadAt == plain.size()) {
        return Error("Shadowsocks 2022 request has neither padding nor payload");
      }
      destination_ = std::move(a);
      out.insert(out.end(), plain.begin() + payloadAt, plain.end());
      step_ = Step::Length;
      break;
    }
    case Step::Length: {
      if (have < 2 + kTag) return {};
      if (auto r = openChunk(2, plain); !r.ok()) return r;
      next_ = getU16(plain.data());
      if (next_ == 0) return Error("Shadowsocks 2022 chunk length is zero");
      step_ = Step::Payload;
      break;
    }
    case Step::Payload: {
      if (have < next_ + kTag) return {};
      const size_t at = out.size();
      out.resize(at + next_ + kTag);
      auto n = aead_->open(nonce_.bytes(), {}, std::span(buf_).subspan(pos_, next_ + kTag),
                           std::span(out).subspan(at));
      if (!n.ok()) {
        out.resize(at);
        return Error("Shadowsocks 2022 chunk does not authenticate");
      }
      out.resize(at + next_);
      nonce_.next();
      pos_ += next_ + kTag;
      step_ = Step::Length;
      break;
    }
  }
  progressed = true;
  return {};
}

Result<void> StreamDecoder::decode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (failed_) return *failed_;
  buf_.insert(buf_.end(), in.begin(), in.end());
  for (bool progressed = true; progressed;) {
    if (auto r = step(out, progressed); !r.ok()) return fail(r.error());
  }
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + pos_);
    pos_ = 0;
  }
  return {};
}

}  // namespace vantik::proxycore::shadowsocks
