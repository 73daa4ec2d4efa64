// Shadowsocks AEAD (SIP004) as byte-buffer codecs, with no I/O.
//
// Key: the master key comes from the password by EVP_BytesToKey (MD5); each
// direction of a TCP connection, and each UDP packet, has its own random
// salt, and its session subkey is HKDF-SHA1(master key, salt, "ss-subkey").
//
// TCP: a stream is the salt, then chunks: [length (2 bytes, big-endian, at
// most 0x3FFF) + tag][payload + tag], sealed with a little-endian counting
// nonce that starts at 0 and grows by one per seal (two per chunk). The
// client's first payload bytes are the destination in the SOCKS5 form.
// UDP: each packet is [salt][sealed (destination or source address + data)]
// under the zero nonce.
//
// Threads: a Cipher is immutable and may be shared; an encoder or decoder
// belongs to one direction of one connection and to one thread at a time.
// Errors: a decoder that meets a chunk that does not authenticate, or a
// length over 0x3FFF, fails and stays failed; the connection must end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/aead.h"
#include "base/error.h"
#include "proxycore/config/settings.h"
#include "proxycore/protocol/socksaddr.h"

namespace vantik::proxycore::shadowsocks {

inline constexpr size_t kMaxChunk = 0x3FFF;

// The method and master key of one server.
class Cipher {
 public:
  // A SIP004 method (not a 2022 one); any password.
  static Result<Cipher> create(config::SsMethod method, std::string_view password);

  crypto::AeadKind kind() const { return kind_; }
  size_t saltSize() const { return key_.size(); }
  std::span<const uint8_t> masterKey() const { return key_; }
  // The session AEAD for a salt.
  Result<crypto::Aead> session(std::span<const uint8_t> salt) const;

 private:
  crypto::AeadKind kind_ = crypto::AeadKind::Aes256Gcm;
  std::vector<uint8_t> key_;
};

// The little-endian counting nonce of one TCP direction.
class Nonce {
 public:
  explicit Nonce(size_t size) : b_(size, 0) {}
  std::span<const uint8_t> bytes() const { return b_; }
  void next();

 private:
  std::vector<uint8_t> b_;
};

// Seals one direction of a TCP connection.
class TcpEncoder {
 public:
  // With a fresh random salt; or with a given salt (tests).
  static Result<TcpEncoder> create(const Cipher& cipher);
  static Result<TcpEncoder> create(const Cipher& cipher, std::span<const uint8_t> salt);

  // Appends to out the salt (before the first bytes only) and data sealed
  // in chunks of at most kMaxChunk bytes. Empty data appends nothing but a
  // salt not yet sent.
  Result<void> encode(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // The same into out, which has room for maxEncodedSize(data.size())
  // bytes; gives the bytes written.
  Result<size_t> encodeInto(std::span<const uint8_t> data, std::span<uint8_t> out);
  // The bytes encode appends for n bytes of data at most.
  size_t maxEncodedSize(size_t n) const;

 private:
  TcpEncoder(crypto::Aead aead, std::vector<uint8_t> salt);
  crypto::Aead aead_;
  Nonce nonce_;
  std::vector<uint8_t> salt_;  // emptied once sent
};

// Opens one direction of a TCP connection, from input split anywhere.
class TcpDecoder {
 public:
  explicit TcpDecoder(const Cipher& cipher) : cipher_(&cipher) {}

  // Takes all of in and appends every payload byte that can be opened to
  // out; after an error, nothing of this call's. The cipher must outlive the
  // decoder.
  Result<void> decode(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // The same, opening straight into out, which must hold pending() +
  // in.size() bytes (opened bytes never outnumber sealed ones); returns the
  // number of payload bytes written. Input that completes no chunk is held
  // without being copied twice.
  Result<size_t> decodeInto(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Bytes taken but not yet opened (an incomplete salt or chunk).
  size_t pending() const { return buf_.size(); }
  // Whether the salt has arrived.
  bool started() const { return aead_.has_value(); }

 private:
  // The sealed size of what comes next: the salt, a length or a chunk.
  size_t unitSize() const;
  // Opens one whole unit; a chunk's payload goes to out. Returns its size.
  Result<size_t> openUnit(std::span<const uint8_t> unit, std::span<uint8_t> out);

  const Cipher* cipher_;
  std::optional<crypto::Aead> aead_;
  std::optional<Nonce> nonce_;
  std::vector<uint8_t> buf_;  // taken but not yet opened
  size_t chunk_ = 0;          // the payload length once its length is open, else 0
  bool haveLength_ = false;
  std::optional<Error> failed_;
};

// One UDP packet to the server: [salt][sealed address + data].
Result<std::vector<uint8_t>> sealPacket(const Cipher& cipher, const SocksAddr& address,
                                        std::span<const uint8_t> data);
// Opens one UDP packet: the address it carries and its data.
struct OpenedPacket {
  SocksAddr address;
  std::vector<uint8_t> data;
};
Result<OpenedPacket> openPacket(const Cipher& cipher, std::span<const uint8_t> packet);

}  // namespace vantik::proxycore::shadowsocks
