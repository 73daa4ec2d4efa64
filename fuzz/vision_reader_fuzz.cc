// Feeds arbitrary bytes to the Vision reader in pieces whose sizes come from
// the input: it never delivers more than it was given and, once direct,
// stays direct and hands every later byte on unchanged. Then the input as a
// payload: cut into batches, written as blocks by the Vision writer (with
// the inner traffic's state taken from the payload itself) and read back in
// other pieces, it must come out unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxycore/protocol/vless/vision.h"

using namespace vantik::proxycore::vless;
using Bytes = std::vector<uint8_t>;

namespace {

const std::array<uint8_t, 16> kId = {0x0f, 0x2a, 0x6d, 0x8e, 0x11, 0x11, 0x42, 0x22,
                                     0x83, 0x33, 0x94, 0x44, 0x55, 0x55, 0x66, 0x66};

uint32_t fixedRandom(uint32_t n) { return n / 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = size_t(data[0]) + 1;
  const size_t batchSize = size_t(data[1]) * 97 + 1;
  std::span<const uint8_t> in(data + 2, size - 2);

  {
    VisionTraffic t;
    VisionReader r(t, kId);
    Bytes out;
    for (size_t at = 0; at < in.size(); at += step) {
      auto piece = in.subspan(at, std::min(step, in.size() - at));
      const bool wasDirect = r.direct();
      const size_t before = out.size();
      r.read(piece, out);
      if (out.size() - before > piece.size()) std::abort();
      if (wasDirect && !std::equal(piece.begin(), piece.end(), out.begin() + long(before))) {
        std::abort();
      }
      if (wasDirect && !r.direct()) std::abort();
    }
  }

  // A payload that holds the user ID may be read as blocks once they ended
  // (as the flow defines it): no round trip for such input.
  if (std::search(in.begin(), in.end(), kId.begin(), kId.end()) != in.end()) return 0;
  VisionTraffic wt;
  VisionWriter w(wt, kId, fixedRandom);
  Bytes wire;
  w.write({}, wire);  // the timed-out first payload
  for (size_t at = 0; at < in.size(); at += batchSize) {
    w.write(in.subspan(at, std::min(batchSize, in.size() - at)), wire);
  }
  VisionTraffic rt;
  VisionReader r(rt, kId);
  Bytes back;
  // The first piece holds the ID and the first header, as any server's does.
  size_t at = 0;
  for (size_t n = std::max<size_t>(21, step); at < wire.size(); n = step) {
    n = std::min(n, wire.size() - at);
    r.read(std::span(wire).subspan(at, n), back);
    at += n;
  }
  if (!std::equal(back.begin(), back.end(), in.begin(), in.end())) std::abort();
  return 0;
}
