// Certificate decompression (RFC 8879): zlib (1), brotli (2) and zstd (3)
// where the build has the library; an algorithm without it is not offered.
#pragma once

#include "base/error.h"
#include "net/tls13/wire.h"

namespace vantik::net::tls13 {

constexpr uint32_t kMaxCertificateSize = 1 << 20;

// Whether this build can decompress `algorithm`.
bool canDecompress(uint16_t algorithm);
// Exactly `length` bytes or an error.
Result<Bytes> decompress(uint16_t algorithm, ByteView data, uint32_t length);

}  // namespace vantik::net::tls13
