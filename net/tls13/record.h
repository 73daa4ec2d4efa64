// The TLS 1.3 record layer (RFC 8446 section 5): framing of incoming bytes
// into records, record protection with per-direction keys and sequence
// numbers, the zero padding of TLSInnerPlaintext, and fragmentation of
// outgoing data within the peer's record size limit (RFC 8449).
// Single-threaded; owned by the client session.
#pragma once

#include <memory>

#include "net/tls13/keyschedule.h"

namespace vantik::net::tls13 {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

enum AlertCode : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kNoApplicationProtocol = 120,
};

constexpr size_t kMaxPlaintext = 1 << 14;
constexpr size_t kRecordHeader = 5;

class RecordLayer {
 public:
  // Outcome of reading the next record.
  enum class Read { Record, NeedMore, Failed };

  Result<void> setReadKey(const CipherSuite& s, ByteView secret);
  Result<void> setWriteKey(const CipherSuite& s, ByteView secret);
  bool readProtected() const { return rd_.aead != nullptr; }
  bool writeProtected() const { return wr_.aead != nullptr; }

  // Network bytes in, not yet framed.
  void append(ByteView in) { in_.insert(in_.end(), in.begin(), in.end()); }
  // The next record: its (inner) content type and plaintext. On Failed,
  // `alert` holds the alert to send and `why` the reason.
  Read next(uint8_t& type, Bytes& plain, uint8_t& alert, std::string& why);
  // The received bytes not yet framed into records.
  ByteView buffered() const { return {in_.data() + pos_, in_.size() - pos_}; }
  Bytes takeBuffered();

  // Frames (and protects, when a write key is set) data as records of `type`.
  Result<void> write(uint8_t type, ByteView data, Bytes& out, uint16_t version = 0x0303);
  // The largest plaintext per record that the peer accepts.
  void setWriteLimit(size_t n) { limit_ = n; }

 private:
  struct Dir {
    std::unique_ptr<RecordAead> aead;
    Bytes iv;
    uint64_t seq = 0;
  };
  static Bytes nonce(const Dir& d);
  Bytes in_;
  size_t pos_ = 0;
  Dir rd_, wr_;
  size_t limit_ = kMaxPlaintext;
};

}  // namespace vantik::net::tls13
