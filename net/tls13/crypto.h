// The primitives of the TLS 1.3 client, from OpenSSL: the two transcript
// hashes, HMAC, HKDF with TLS 1.3 labels, and the three record AEADs.
// Objects are single-threaded; failures of OpenSSL itself come back as errors.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/tls13/wire.h"

namespace vantik::net::tls13 {

enum class HashKind { Sha256, Sha384 };
size_t hashLen(HashKind h);
Bytes digest(HashKind h, ByteView data);
Bytes hmac(HashKind h, ByteView key, ByteView data);
Bytes hkdfExtract(HashKind h, ByteView salt, ByteView ikm);
Bytes hkdfExpand(HashKind h, ByteView prk, ByteView info, size_t len);
// HKDF-Expand-Label of RFC 8446 section 7.1 ("tls13 " is prepended).
Bytes expandLabel(HashKind h, ByteView secret, std::string_view label, ByteView context,
                  size_t len);
// Constant-time equality of two byte strings of the same length.
bool equalBytes(ByteView a, ByteView b);
Bytes randomBytes(size_t n);

// The running hash of the handshake messages. Until the hash is known (the
// ServerHello names it) the messages are kept as they came.
class Transcript {
 public:
  void add(ByteView msg) { buf_.insert(buf_.end(), msg.begin(), msg.end()); }
  void setHash(HashKind h) { hash_ = h; }
  HashKind hash() const { return hash_; }
  Bytes current() const { return digest(hash_, buf_); }
  // Replaces ClientHello1 by the synthetic message_hash message (after a
  // HelloRetryRequest, RFC 8446 section 4.4.1).
  void replaceWithMessageHash();

 private:
  Bytes buf_;
  HashKind hash_ = HashKind::Sha256;
};

enum class AeadKind { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
size_t aeadKeyLen(AeadKind k);

// One direction's record protection: a key and a context reused per record.
class RecordAead {
 public:
  static Result<std::unique_ptr<RecordAead>> create(AeadKind kind, ByteView key);
  ~RecordAead();
  RecordAead(const RecordAead&) = delete;
  RecordAead& operator=(const RecordAead&) = delete;
  // Appends ciphertext and the 16-byte tag to out.
  Result<void> seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out);
  // Decrypts in place; the tag is the last 16 bytes of data. False on a bad tag.
  bool open(ByteView nonce, ByteView aad, std::span<uint8_t> data, size_t& plainLen);

 private:
  RecordAead() = default;
  struct Ctx;
  std::unique_ptr<Ctx> c_;
};

}  // namespace vantik::net::tls13
