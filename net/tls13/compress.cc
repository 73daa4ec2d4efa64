#include "net/tls13/compress.h"

#if VANTIK_HAVE_ZLIB
#include <zlib.h>
#endif
#if VANTIK_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#if VANTIK_HAVE_ZSTD
#include <zstd.h>
#endif

namespace vantik::net::tls13 {

bool canDecompress(uint16_t algorithm) {
  switch (algorithm) {
    case 1:
      return VANTIK_HAVE_ZLIB;
    case 2:
      return VANTIK_HAVE_BROTLI;
    case 3:
      return VANTIK_HAVE_ZSTD;
    default:
      return false;
  }
}

Result<Bytes> decompress(uint16_t algorithm, [[maybe_unused]] ByteView data, uint32_t length) {
  Bytes out(length);
  bool ok = false;
  switch (algorithm) {
#if VANTIK_HAVE_ZLIB
    case 1: {
      uLongf n = length;
      ok = uncompress(out.data(), &n, data.data(), uLong(data.size())) == Z_OK && n == length;
      break;
    }
#endif
#if VANTIK_HAVE_BROTLI
    case 2: {
      size_t n = length;
      ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) ==
               BROTLI_DECODER_RESULT_SUCCESS &&
           n == length;
      break;
    }
#endif
#if VANTIK_HAVE_ZSTD
    case 3: {
      size_t n = ZSTD_decompress(out.data(), length, data.data(), data.size());
      ok = !ZSTD_isError(n) && n == length;
      break;
    }
#endif
    default:
      return Error("certificate compression algorithm not available");
  }
  if (!ok) return Error("the compressed certificate does not decompress to its stated length");
  return out;
}

}  // namespace vantik::net::tls13
