// Parsers of the handshake messages a TLS 1.3 client receives (RFC 8446
// section 4; CompressedCertificate of RFC 8879). Each takes the message body
// (after the 4-byte header) and returns views into it; a malformed body is an
// error whose native code is the alert to send.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "net/tls13/wire.h"

namespace vantik::net::tls13 {

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

Error alertError(uint8_t alert, std::string why);

struct Extension {
  uint16_t type;
  ByteView body;
};
// An extensions block; duplicates are an error.
Result<std::vector<Extension>> parseExtensions(ByteView block);

struct ServerHello {
  ByteView random;
  ByteView sessionId;
  uint16_t suite = 0;
  bool retryRequest = false;  // the HelloRetryRequest random
  uint16_t version = 0;       // from supported_versions, 0 when absent
  uint16_t group = 0;         // key_share group (the requested one in a retry)
  ByteView share;             // the server's share (ServerHello only)
  ByteView cookie;
  std::vector<Extension> extensions;
};
Result<ServerHello> parseServerHello(ByteView body);

struct EncryptedExtensions {
  std::vector<Extension> extensions;
  std::string alpn;
  uint16_t recordSizeLimit = 0;
};
Result<EncryptedExtensions> parseEncryptedExtensions(ByteView body);

struct CertificateMsg {
  std::vector<Bytes> chain;  // DER, leaf first
};
Result<CertificateMsg> parseCertificate(ByteView body);
// Decompresses a CompressedCertificate into the body of a Certificate message.
// `offered` lists the algorithms the hello named.
Result<Bytes> decompressCertificate(ByteView body, const std::vector<uint16_t>& offered);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  ByteView signature;
};
Result<CertificateVerifyMsg> parseCertificateVerify(ByteView body);

Result<void> parseNewSessionTicket(ByteView body);
// KeyUpdate: true when the server asks for an update of ours.
Result<bool> parseKeyUpdate(ByteView body);
// CertificateRequest: its context.
Result<Bytes> parseCertificateRequest(ByteView body);

}  // namespace vantik::net::tls13
