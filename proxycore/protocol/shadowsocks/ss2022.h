// Shadowsocks 2022 (SIP022, with the identity headers of SIP023) for TCP, as
// byte-buffer codecs with no I/O.
//
// Keys: the pre-shared keys of one server, the user's key last and identity
// keys (AES methods only) before it. A stream's session subkey is BLAKE3
// derive_key("shadowsocks 2022 session subkey", user key || salt).
//
// TCP request: salt, one identity header per identity key (16 bytes each),
// the sealed fixed header [type 0][timestamp u64be][length u16be], the sealed
// variable header [address][padding length u16be][padding][initial payload],
// then chunks [sealed length u16be][sealed payload], nonce a 12-byte
// little-endian counter from 0, one step per seal. TCP response: salt, the
// sealed fixed header [type 1][timestamp][request salt][length], whose length
// is that of the first payload chunk, then chunks as above.
//
// Salts: every salt made here comes from one process-wide source that
// encrypts a counter under a random process key (AES), so no two are equal
// within a process, and all look random.
//
// Threads: Keys are immutable and may be shared; an encoder or decoder
// belongs to one direction of one connection and one thread at a time.
// Errors: a decoder that meets a chunk that does not authenticate, a wrong
// type, a timestamp more than 30 s off, or (client side) a response for
// another request salt, fails and stays failed; the connection must end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto/aead.h"
#include "base/error.h"
#include "proxycore/config/settings.h"
#include "proxycore/protocol/shadowsocks/aead.h"
#include "proxycore/protocol/socksaddr.h"

namespace vantik::proxycore::shadowsocks {

inline constexpr size_t kMaxChunk2022 = 0xFFFF;
inline constexpr size_t kMaxPadding2022 = 900;
inline constexpr uint64_t kMaxTimeSkew2022 = 30;

// Seconds since the Unix epoch; replaceable in tests.
using UnixClock = uint64_t (*)();
uint64_t systemUnixTime();

// AES in ECB mode over single 16-byte blocks (AES-128 or AES-256 by key size).
class BlockCipher {
 public:
  static Result<BlockCipher> create(std::span<const uint8_t> key);
  BlockCipher(BlockCipher&&) noexcept;
  BlockCipher& operator=(BlockCipher&&) noexcept;
  ~BlockCipher();
  void encrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const;
  void decrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const;

 private:
  BlockCipher() = default;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX
  void* dec_ = nullptr;
};

// The method and pre-shared keys of one server.
class Keys2022 {
 public:
  // keys: each exactly ssKeySize(method) bytes, user key last; more than one
  // only for the AES methods.
  static Result<Keys2022> create(config::SsMethod method, const std::vector<std::string>& keys);

  config::SsMethod method() const { return method_; }
  crypto::AeadKind kind() const { return kind_; }
  bool isAes() const { return kind_ != crypto::AeadKind::ChaCha20Poly1305; }
  size_t keySize() const { return user_.size(); }
  std::span<const uint8_t> userKey() const { return user_; }
  // The identity keys, outermost first.
  const std::vector<std::vector<uint8_t>>& identityKeys() const { return identity_; }
  // The first 16 bytes of BLAKE3(key) of layer i+1 (the next identity key,
  // or the user key after the last one).
  std::span<const uint8_t, 16> nextKeyHash(size_t i) const { return hashes_[i]; }

  // The session AEAD of the user key for a salt (or UDP session ID).
  Result<crypto::Aead> session(std::span<const uint8_t> salt) const;
  // The identity subkey of identity key i for a TCP request salt.
  std::vector<uint8_t> identitySubkey(size_t i, std::span<const uint8_t> salt) const;

 private:
  config::SsMethod method_ = config::SsMethod::Blake3Aes256Gcm;
  crypto::AeadKind kind_ = crypto::AeadKind::Aes256Gcm;
  std::vector<uint8_t> user_;
  std::vector<std::vector<uint8_t>> identity_;
  std::vector<std::array<uint8_t, 16>> hashes_;
};

// A salt of n bytes never made before in this process.
Result<std::vector<uint8_t>> uniqueSalt(size_t n);

// The client's request stream.
class RequestEncoder {
 public:
  struct Options {
    std::vector<uint8_t> salt;      // empty: a unique salt
    std::optional<size_t> padding;  // unset: random, 1..900 without payload
    UnixClock clock = systemUnixTime;
  };
  static Result<RequestEncoder> create(const Keys2022& keys, const SocksAddr& destination,
                                       Options options);
  static Result<RequestEncoder> create(const Keys2022& keys, const SocksAddr& destination) {
    return create(keys, destination, Options{});
  }

  // Appends to out: before the first call's data, the salt, identity headers
  // and both header chunks (with data, as much as fits, as the initial
  // payload); then data in chunks of at most 0xFFFF bytes. The first call
  // may have empty data (the header is then padded).
  Result<void> encode(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  std::span<const uint8_t> salt() const { return salt_; }

 private:
  RequestEncoder(crypto::Aead aead, std::vector<uint8_t> salt)
      : aead_(std::move(aead)), nonce_(12), salt_(std::move(salt)) {}
  Result<void> seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  crypto::Aead aead_;
  Nonce nonce_;
  std::vector<uint8_t> salt_;
  std::vector<uint8_t> head_;  // salt, identity headers; emptied once sent
  std::vector<uint8_t> address_;
  std::optional<size_t> padding_;
  UnixClock clock_ = systemUnixTime;
  bool started_ = false;
};

// A server's response stream (used by test servers).
class ResponseEncoder {
 public:
  static Result<ResponseEncoder> create(const Keys2022& keys, std::span<const uint8_t> requestSalt,
                                        std::span<const uint8_t> salt = {},
                                        UnixClock clock = systemUnixTime);
  // Appends data: the first call writes salt and header with its first chunk
  // (data must not be empty then); later calls write chunks.
  Result<void> encode(std::span<const uint8_t> data, std::vector<uint8_t>& out);

 private:
  ResponseEncoder(crypto::Aead aead) : aead_(std::move(aead)), nonce_(12) {}
  Result<void> seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  crypto::Aead aead_;
  Nonce nonce_;
  std::vector<uint8_t> salt_, requestSalt_;
  UnixClock clock_ = systemUnixTime;
  bool started_ = false;
};

// Opens the sealed chunks of one direction, from input split anywhere. The
// role decides the header: Response (client side) checks type 1, timestamp
// and the echoed request salt; Request (server side) checks identity
// headers, type 0, timestamp, padding rules and reads the destination.
class StreamDecoder {
 public:
  enum class Role { Request, Response };
  StreamDecoder(const Keys2022& keys, Role role, std::span<const uint8_t> requestSalt = {},
                UnixClock clock = systemUnixTime);

  // Takes all of in and appends every payload byte that can be opened.
  Result<void> decode(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // Request role: the destination, once the header has been read.
  const std::optional<SocksAddr>& destination() const { return destination_; }
  // The stream's salt, once read.
  std::span<const uint8_t> salt() const { return salt_; }
  // Bytes taken but not yet opened (an incomplete salt, header or chunk).
  size_t pending() const { return buf_.size() - pos_; }

 private:
  enum class Step { Salt, Identity, Fixed, Variable, Length, Payload };
  Result<void> step(std::vector<uint8_t>& out, bool& progressed);
  Result<void> openChunk(size_t plainLen, std::vector<uint8_t>& plain);
  Result<void> fail(Error e);

  const Keys2022* keys_;
  Role role_;
  std::vector<uint8_t> requestSalt_;
  UnixClock clock_;
  std::optional<crypto::Aead> aead_;
  Nonce nonce_{12};
  std::vector<uint8_t> salt_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  Step step_ = Step::Salt;
  size_t identity_ = 0;
  size_t next_ = 0;  // plaintext length of the next chunk
  std::optional<SocksAddr> destination_;
  std::optional<Error> failed_;
};

}  // namespace vantik::proxycore::shadowsocks
