#include "net/tls13/messages.h"

#include <algorithm>

#include "net/tls13/compress.h"
#include "net/tls13/record.h"

namespace vantik::net::tls13 {
namespace {

// SHA-256 of "HelloRetryRequest" (RFC 8446 section 4.1.3).
constexpr uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Error decodeError(const char* what) {
  return alertError(kDecodeError, std::string("malformed ") + what);
}

}  // namespace

Error alertError(uint8_t alert, std::string why) {
  return Error("tls: " + why, ErrorKind::None, alert);
}

Result<std::vector<Extension>> parseExtensions(ByteView block) {
  std::vector<Extension> out;
  Reader r(block);
  while (!r.empty()) {
    Extension e;
    if (!r.u16(e.type) || !r.vec16(e.body)) return decodeError("extensions");
    for (const auto& x : out) {
      if (x.type == e.type) return alertError(kIllegalParameter, "duplicate extension");
    }
    out.push_back(e);
  }
  return out;
}

Result<ServerHello> parseServerHello(ByteView body) {
  ServerHello sh;
  Reader r(body);
  uint16_t legacy;
  uint8_t compression;
  ByteView exts;
  if (!r.u16(legacy) || !r.bytes(32, sh.random) || !r.vec8(sh.sessionId) || !r.u16(sh.suite) ||
      !r.u8(compression) || !r.vec16(exts) || !r.empty()) {
    return decodeError("ServerHello");
  }
  if (legacy != 0x0303 || compression != 0) {
    return alertError(kIllegalParameter, "ServerHello with legacy fields set");
  }
  sh.retryRequest = std::equal(sh.random.begin(), sh.random.end(), kRetryRandom);
  auto e = parseExtensions(exts);
  if (!e) return e.error();
  sh.extensions = std::move(*e);
  for (const auto& x : sh.extensions) {
    Reader xr(x.body);
    switch (x.type) {
      case 0x002b:
        if (!xr.u16(sh.version) || !xr.empty()) return decodeError("supported_versions");
        break;
      case 0x0033:
        if (sh.retryRequest) {
          if (!xr.u16(sh.group) || !xr.empty()) return decodeError("key_share");
        } else if (!xr.u16(sh.group) || !xr.vec16(sh.share) || !xr.empty() || sh.share.empty()) {
          return decodeError("key_share");
        }
        break;
      case 0x002c:
        if (!sh.retryRequest || !xr.vec16(sh.cookie) || !xr.empty() || sh.cookie.empty()) {
          return decodeError("cookie");
        }
        break;
      default:
        break;
    }
  }
  return sh;
}

Result<EncryptedExtensions> parseEncryptedExtensions(ByteView body) {
  EncryptedExtensions ee;
  Reader r(body);
  ByteView exts;
  if (!r.vec16(exts) || !r.empty()) return decodeError("EncryptedExtensions");
  auto e = parseExtensions(exts);
  if (!e) return e.error();
  ee.extensions = std::move(*e);
  for (const auto& x : ee.extensions) {
    Reader xr(x.body);
    if (x.type == 0x0010) {
      ByteView list, name;
      if (!xr.vec16(list) || !xr.empty()) return decodeError("ALPN");
      Reader lr(list);
      if (!lr.vec8(name) || !lr.empty() || name.empty()) return decodeError("ALPN");
      ee.alpn.assign(name.begin(), name.end());
    } else if (x.type == 0x001c) {
      if (!xr.u16(ee.recordSizeLimit) || !xr.empty()) return decodeError("record_size_limit");
      if (ee.recordSizeLimit < 64) return alertError(kIllegalParameter, "record_size_limit < 64");
    }
  }
  return ee;
}

Result<CertificateMsg> parseCertificate(ByteView body) {
  CertificateMsg m;
  Reader r(body);
  ByteView context, list;
  if (!r.vec8(context) || !r.vec24(list) || !r.empty()) return decodeError("Certificate");
  if (!context.empty()) return alertError(kIllegalParameter, "Certificate with a context");
  Reader lr(list);
  while (!lr.empty()) {
    ByteView der, exts;
    if (!lr.vec24(der) || !lr.vec16(exts) || der.empty()) return decodeError("Certificate");
    if (auto e = parseExtensions(exts); !e) return e.error();
    m.chain.emplace_back(der.begin(), der.end());
  }
  return m;
}

Result<Bytes> decompressCertificate(ByteView body, const std::vector<uint16_t>& offered) {
  Reader r(body);
  uint16_t alg;
  uint32_t length;
  ByteView data;
  if (!r.u16(alg) || !r.u24(length) || !r.vec24(data) || !r.empty()) {
    return decodeError("CompressedCertificate");
  }
  if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
    return alertError(kIllegalParameter, "certificate compressed with an algorithm not offered");
  }
  if (length == 0 || length > kMaxCertificateSize) {
    return alertError(kBadCertificate, "compressed certificate too large");
  }
  auto out = decompress(alg, data, length);
  if (!out) return alertError(kBadCertificate, out.error().message());
  return out;
}

Result<CertificateVerifyMsg> parseCertificateVerify(ByteView body) {
  CertificateVerifyMsg m;
  Reader r(body);
  if (!r.u16(m.scheme) || !r.vec16(m.signature) || !r.empty() || m.signature.empty()) {
    return decodeError("CertificateVerify");
  }
  return m;
}

Result<void> parseNewSessionTicket(ByteView body) {
  Reader r(body);
  uint16_t hi, lo;
  ByteView nonce, ticket, exts;
  if (!r.u16(hi) || !r.u16(lo) || !r.u16(hi) || !r.u16(lo) || !r.vec8(nonce) || !r.vec16(ticket) ||
      !r.vec16(exts) || !r.empty() || ticket.empty()) {
    return decodeError("NewSessionTicket");
  }
  if (auto e = parseExtensions(exts); !e) return e.error();
  return success();
}

Result<bool> parseKeyUpdate(ByteView body) {
  Reader r(body);
  uint8_t v;
  if (!r.u8(v) || !r.empty()) return decodeError("KeyUpdate");
  if (v > 1) return alertError(kIllegalParameter, "KeyUpdate with an unknown request");
  return v == 1;
}

Result<Bytes> parseCertificateRequest(ByteView body) {
  Reader r(body);
  ByteView context, exts;
  if (!r.vec8(context) || !r.vec16(exts) || !r.empty()) return decodeError("CertificateRequest");
  if (auto e = parseExtensions(exts); !e) return e.error();
  return Bytes(context.begin(), context.end());
}

}  // namespace vantik::net::tls13
