// Feeds arbitrary bytes to the Shadowsocks UDP packet opener (random input
// must never authenticate), and seals the input as a packet's data to check
// that it opens back with its address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxycore/protocol/shadowsocks/aead.h"

using namespace vantik::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto ciphers = [] {
    std::vector<shadowsocks::Cipher> v;
    for (int m = 0; m < 4; ++m) {
      v.push_back(*shadowsocks::Cipher::create(static_cast<config::SsMethod>(m), "fuzz"));
    }
    return v;
  }();
  const auto& cipher = ciphers[data[0] % 4];
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (shadowsocks::openPacket(cipher, rest).ok()) std::abort();

  const SocksAddr to{vantik::IPAddr::from4(0x7f000001u), "", 53};
  auto packet = shadowsocks::sealPacket(cipher, to, rest);
  if (!packet.ok()) std::abort();
  auto opened = shadowsocks::openPacket(cipher, *packet);
  if (!opened.ok() || !(opened->address == to) ||
      opened->data != std::vector<uint8_t>(rest.begin(), rest.end())) {
    std::abort();
  }
  return 0;
}
