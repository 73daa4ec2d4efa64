// Feeds arbitrary bodies to every handshake message parser of the TLS 1.3
// client (the first byte picks the parser). Accepted messages must be
// consistent; refusals must carry an alert.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/tls13/compress.h"
#include "net/tls13/messages.h"

using namespace vantik::net::tls13;

namespace {

template <class T>
void refusal(const vantik::Result<T>& r) {
  if (!r && (r.error().nativeCode() <= 0 || r.error().nativeCode() > 255)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView body(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto r = parseServerHello(body);
      refusal(r);
      if (r && (r->random.size() != 32 || r->sessionId.size() > 255)) std::abort();
      break;
    }
    case 1: {
      auto r = parseEncryptedExtensions(body);
      refusal(r);
      if (r && r->recordSizeLimit != 0 && r->recordSizeLimit < 64) std::abort();
      break;
    }
    case 2: {
      auto r = parseCertificate(body);
      refusal(r);
      if (r) {
        for (const auto& c : r->chain) {
          if (c.empty()) std::abort();
        }
      }
      break;
    }
    case 3: {
      auto r = decompressCertificate(body, {1, 2, 3});
      refusal(r);
      if (r && (r->empty() || r->size() > kMaxCertificateSize)) std::abort();
      if (r) refusal(parseCertificate(*r));
      break;
    }
    case 4:
      refusal(parseCertificateVerify(body));
      break;
    case 5:
      refusal(parseNewSessionTicket(body));
      break;
    case 6:
      refusal(parseKeyUpdate(body));
      break;
    case 7:
      refusal(parseCertificateRequest(body));
      break;
  }
  return 0;
}
