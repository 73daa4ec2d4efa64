// Feeds arbitrary bytes to the Shadowsocks TCP decoder, split at points the
// input chooses. The decoder must never open unauthenticated bytes: every
// payload it yields must come from chunks sealed under the key, which random
// input cannot forge, so any output is a fault. A valid stream made from the
// input must come back whole under any split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxycore/protocol/shadowsocks/aead.h"

using namespace vantik::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto method = static_cast<config::SsMethod>(data[0] % 4);
  const size_t step = 1 + data[1];
  data += 2;
  size -= 2;
  static const auto ciphers = [] {
    std::vector<shadowsocks::Cipher> v;
    for (int m = 0; m < 4; ++m) {
      v.push_back(*shadowsocks::Cipher::create(static_cast<config::SsMethod>(m), "fuzz"));
    }
    return v;
  }();
  const auto& cipher = ciphers[static_cast<size_t>(method)];

  // Random bytes: nothing may come out.
  shadowsocks::TcpDecoder dec(cipher);
  std::vector<uint8_t> out;
  for (size_t at = 0; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    if (!dec.decode({data + at, n}, out).ok()) break;
  }
  if (!out.empty()) std::abort();

  // The input sealed: it must come back exactly.
  auto enc = shadowsocks::TcpEncoder::create(cipher);
  std::vector<uint8_t> wire;
  if (!enc->encode({data, size}, wire).ok()) std::abort();
  shadowsocks::TcpDecoder back(cipher);
  for (size_t at = 0; at < wire.size(); at += step) {
    size_t n = wire.size() - at < step ? wire.size() - at : step;
    if (!back.decode({wire.data() + at, n}, out).ok()) std::abort();
  }
  if (out.size() != size || (size > 0 && std::memcmp(out.data(), data, size) != 0)) std::abort();
  return 0;
}
