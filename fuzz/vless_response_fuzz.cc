// Feeds arbitrary bytes to the VLESS response header reader, whole and in
// pieces whose sizes come from the input: both must agree on the outcome and
// on where the header ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proxycore/protocol/vless/wire.h"

using namespace vantik::proxycore::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = size_t(data[0] % 7) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);

  ResponseReader whole;
  auto n = whole.feed(in);

  ResponseReader pieces;
  size_t taken = 0;
  bool failed = false;
  for (size_t at = 0; at < in.size() && !pieces.done(); at += step) {
    auto r = pieces.feed(in.subspan(at, std::min(step, in.size() - at)));
    if (!r.ok()) {
      failed = true;
      break;
    }
    taken += *r;
  }
  if (n.ok() == failed) std::abort();
  if (n.ok() && (*n != taken || whole.done() != pieces.done() || *n > in.size())) std::abort();
  return 0;
}
