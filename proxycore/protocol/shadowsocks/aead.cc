#include "proxycore/protocol/shadowsocks/aead.h"

#include <algorithm>
#include <utility>

#include "base/crypto/kdf.h"
#include "base/format.h"

namespace vantik::proxycore::shadowsocks {

namespace {

constexpr size_t kTag = crypto::kAeadTagSize;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

}  // namespace

Result<Cipher> Cipher::create(config::SsMethod method, std::string_view password) {
  Cipher c;
  switch (method) {
    case config::SsMethod::Aes128Gcm:
      c.kind_ = crypto::AeadKind::Aes128Gcm;
      break;
    case config::SsMethod::Aes256Gcm:
      c.kind_ = crypto::AeadKind::Aes256Gcm;
      break;
    case config::SsMethod::ChaCha20Poly1305:
      c.kind_ = crypto::AeadKind::ChaCha20Poly1305;
      break;
    case config::SsMethod::XChaCha20Poly1305:
      c.kind_ = crypto::AeadKind::XChaCha20Poly1305;
      break;
    default:
      return Error("a Shadowsocks 2022 method is not an AEAD (SIP004) method");
  }
  c.key_.resize(crypto::aeadKeySize(c.kind_));
  crypto::evpBytesToKey(password, c.key_);
  return c;
}

Result<crypto::Aead> Cipher::session(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> subkey(key_.size());
  if (auto r =
          crypto::hkdf(crypto::HashKind::Sha1, salt, key_, crypto::bytesOf(kSubkeyInfo), subkey);
      !r.ok()) {
    return r.error();
  }
  return crypto::Aead::create(kind_, subkey);
}

void Nonce::next() {
  for (auto& b : b_) {
    if (++b != 0) break;
  }
}

TcpEncoder::TcpEncoder(crypto::Aead aead, std::vector<uint8_t> salt)
    : aead_(std::move(aead)), nonce_(aead_.nonceSize()), salt_(std::move(salt)) {}

Result<TcpEncoder> TcpEncoder::create(const Cipher& cipher) {
  std::vector<uint8_t> salt(cipher.saltSize());
  if (auto r = crypto::randomBytes(salt); !r.ok()) return r.error();
  return create(cipher, salt);
}

Result<TcpEncoder> TcpEncoder::create(const Cipher& cipher, std::span<const uint8_t> salt) {
  if (salt.size() != cipher.saltSize()) return Error("the salt has the wrong size");
  auto aead = cipher.session(salt);
  if (!aead.ok()) return aead.error();
  return TcpEncoder(std::move(*aead), std::vector<uint8_t>(salt.begin(), salt.end()));
}

size_t TcpEncoder::maxEncodedSize(size_t n) const {
  size_t chunks = (n + kMaxChunk - 1) / kMaxChunk;
  return salt_.size() + n + chunks * (2 + 2 * kTag);
}

Result<void> TcpEncoder::encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + maxEncodedSize(data.size()));
  auto n = encodeInto(data, std::span(out).subspan(at));
  out.resize(at + (n.ok() ? *n : 0));
  if (!n.ok()) return n.error();
  return success();
}

Result<size_t> TcpEncoder::encodeInto(std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (out.size() < maxEncodedSize(data.size())) {
    return Error("no room for the sealed bytes", ErrorKind::Full);
  }
  std::copy(salt_.begin(), salt_.end(), out.begin());
  size_t at = salt_.size();
  salt_.clear();
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxChunk);
    const uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    auto a = aead_.seal(nonce_.bytes(), {}, len, out.subspan(at, 2 + kTag));
    if (!a.ok()) return a.error();
    nonce_.next();
    at += 2 + kTag;
    auto b = aead_.seal(nonce_.bytes(), {}, data.first(n), out.subspan(at, n + kTag));
    if (!b.ok()) return b.error();
    nonce_.next();
    at += n + kTag;
    data = data.subspan(n);
  }
  return at;
}

Result<void> TcpDecoder::decode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (failed_) return *failed_;
  // Input that completes nothing is only held: out is not grown by all that
  // is held on every call (a stream arriving a byte at a time would cost the
  // whole held chunk per byte).
  if (buf_.size() + in.size() < unitSize()) {
    buf_.insert(buf_.end(), in.begin(), in.end());
    return success();
  }
  const size_t at = out.size();
  out.resize(at + pending() + in.size());
  auto n = decodeInto(in, std::span(out).subspan(at));
  out.resize(at + (n.ok() ? *n : 0));
  if (!n.ok()) return n.error();
  return success();
}

size_t TcpDecoder::unitSize() const {
  return !aead_ ? cipher_->saltSize() : !haveLength_ ? 2 + kTag : chunk_ + kTag;
}

Result<size_t> TcpDecoder::openUnit(std::span<const uint8_t> unit, std::span<uint8_t> out) {
  if (!aead_) {
    auto aead = cipher_->session(unit);
    if (!aead.ok()) return aead.error();
    aead_.emplace(std::move(*aead));
    nonce_.emplace(aead_->nonceSize());
    return size_t{0};
  }
  if (!haveLength_) {
    uint8_t len[2 + kTag];
    if (!aead_->open(nonce_->bytes(), {}, unit, len).ok()) {
      return Error("a Shadowsocks chunk length does not authenticate");
    }
    nonce_->next();
    chunk_ = static_cast<size_t>(len[0] << 8 | len[1]);
    if (chunk_ > kMaxChunk) return errorf("a Shadowsocks chunk of %d bytes", chunk_);
    haveLength_ = true;
    return size_t{0};
  }
  auto n = aead_->open(nonce_->bytes(), {}, unit, out);
  if (!n.ok()) return Error("a Shadowsocks chunk does not authenticate");
  nonce_->next();
  haveLength_ = false;
  return *n;
}

Result<size_t> TcpDecoder::decodeInto(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (failed_) return *failed_;
  if (out.size() < pending() + in.size()) {
    return Error("shadowsocks: no room to open into", ErrorKind::Full);
  }
  auto fail = [&](Error e) -> Result<size_t> {
    failed_ = e;
    buf_.clear();
    return e;
  };
  // A unit begun in an earlier call is completed from the front of in; the
  // rest of in opens where it lies and only its incomplete end is kept. (Out
  // has room: everything opened came from at least as many sealed bytes.)
  size_t pos = 0, written = 0;
  if (!buf_.empty()) {
    const size_t take = std::min(unitSize() - buf_.size(), in.size());
    buf_.insert(buf_.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
    pos = take;
    if (buf_.size() < unitSize()) return size_t{0};
    auto n = openUnit(buf_, out);
    if (!n.ok()) return fail(n.error());
    written = *n;
    buf_.clear();
  }
  for (size_t unit = unitSize(); in.size() - pos >= unit; unit = unitSize()) {
    auto n = openUnit(in.subspan(pos, unit), out.subspan(written));
    if (!n.ok()) return fail(n.error());
    written += *n;
    pos += unit;
  }
  buf_.assign(in.begin() + static_cast<ptrdiff_t>(pos), in.end());
  return written;
}

Result<std::vector<uint8_t>> sealPacket(const Cipher& cipher, const SocksAddr& address,
                                        std::span<const uint8_t> data) {
  std::vector<uint8_t> plain;
  if (auto r = appendSocksAddr(plain, address); !r.ok()) return r.error();
  plain.insert(plain.end(), data.begin(), data.end());
  std::vector<uint8_t> out(cipher.saltSize() + plain.size() + kTag);
  auto salt = std::span(out).first(cipher.saltSize());
  if (auto r = crypto::randomBytes(salt); !r.ok()) return r.error();
  auto aead = cipher.session(salt);
  if (!aead.ok()) return aead.error();
  const std::vector<uint8_t> zero(aead->nonceSize(), 0);
  auto n = aead->seal(zero, {}, plain, std::span(out).subspan(cipher.saltSize()));
  if (!n.ok()) return n.error();
  return out;
}

Result<OpenedPacket> openPacket(const Cipher& cipher, std::span<const uint8_t> packet) {
  if (packet.size() < cipher.saltSize() + kTag) return Error("a Shadowsocks packet too short");
  auto aead = cipher.session(packet.first(cipher.saltSize()));
  if (!aead.ok()) return aead.error();
  const std::vector<uint8_t> zero(aead->nonceSize(), 0);
  auto sealed = packet.subspan(cipher.saltSize());
  std::vector<uint8_t> plain(sealed.size());
  auto n = aead->open(zero, {}, sealed, plain);
  if (!n.ok()) return Error("a Shadowsocks packet does not authenticate");
  plain.resize(*n);
  OpenedPacket out;
  auto used = parseSocksAddr(plain, out.address);
  if (!used.ok()) return Error::wrap("a Shadowsocks packet", used.error());
  if (*used == 0) return Error("a Shadowsocks packet without a whole address");
  out.data.assign(plain.begin() + static_cast<ptrdiff_t>(*used), plain.end());
  return out;
}

}  // namespace vantik::proxycore::shadowsocks
