// Feeds arbitrary bytes to the TLS 1.3 record layer, unprotected and under a
// fixed read key: framing, decryption, padding removal and the size limits
// must hold on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/tls13/record.h"

using namespace vantik::net::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: protection (none or a suite) and the chunk size to feed in.
  uint8_t mode = data[0];
  ByteView in(data + 1, size - 1);
  RecordLayer r;
  static const uint16_t kSuites[] = {0, 0x1301, 0x1302, 0x1303};
  if (uint16_t s = kSuites[mode & 3]) {
    if (!r.setReadKey(*findSuite(s), Bytes(hashLen(findSuite(s)->hash), 7))) std::abort();
  }
  size_t chunk = (mode >> 2) + 1;
  for (size_t at = 0; at < in.size(); at += chunk) {
    r.append(in.subspan(at, std::min(chunk, in.size() - at)));
    for (;;) {
      uint8_t type = 0, alert = 0;
      Bytes plain;
      std::string why;
      auto res = r.next(type, plain, alert, why);
      if (res == RecordLayer::Read::NeedMore) break;
      if (res == RecordLayer::Read::Failed) {
        if (alert == 0 || why.empty()) std::abort();
        return 0;
      }
      if (plain.size() > kMaxPlaintext) std::abort();
    }
  }
  return 0;
}
