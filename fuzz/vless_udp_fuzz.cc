// Feeds arbitrary bytes to the VLESS UDP readers (length-prefixed datagrams
// of command 2, multiplexed frames of command 3), whole and in pieces: the
// same datagrams must come out either way, and a datagram framed by the
// writers must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/protocol/vless/wire.h"

using namespace vantik::proxycore;
using namespace vantik::proxycore::vless;
using Bytes = std::vector<uint8_t>;

namespace {

std::vector<Bytes> readDatagrams(std::span<const uint8_t> in, size_t step) {
  DatagramReader r;
  std::vector<Bytes> out;
  for (size_t at = 0; at < in.size(); at += step) {
    (void)r.feed(in.subspan(at, std::min(step, in.size() - at)),
                 [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  }
  return out;
}

std::pair<std::vector<Bytes>, bool> readFrames(std::span<const uint8_t> in, size_t step) {
  MuxReader r;
  std::vector<Bytes> out;
  for (size_t at = 0; at < in.size(); at += step) {
    auto res = r.feed(in.subspan(at, std::min(step, in.size() - at)),
                      [&](const std::optional<SocksAddr>&, std::span<const uint8_t> d) {
                        out.emplace_back(d.begin(), d.end());
                      });
    if (!res.ok()) return {out, false};
  }
  return {out, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = size_t(data[0] % 13) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);

  if (readDatagrams(in, in.size() + 1) != readDatagrams(in, step)) std::abort();
  if (readFrames(in, in.size() + 1) != readFrames(in, step)) std::abort();

  // The writers' framing reads back.
  Bytes framed;
  if (appendDatagram(framed, in)) {
    auto back = readDatagrams(framed, step);
    if (back.size() != 1 || back[0] != Bytes(in.begin(), in.end())) std::abort();
  }
  MuxWriter w(SocksAddr{vantik::IPAddr::from4(0x17172d59u), "", 7});
  Bytes frames;
  if (w.append(frames, in)) {
    // Turn the client's frame into a server's (status 2 answers) and read it.
    frames[4] = 2;
    auto [back, ok] = readFrames(frames, step);
    if (!ok || back.size() != 1 || back[0] != Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
