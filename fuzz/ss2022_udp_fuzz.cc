// Feeds arbitrary bytes to the Shadowsocks 2022 UDP packet reader in both
// directions and to a client session (random input must never authenticate),
// and seals the input as a packet's data to check that it opens back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxycore/protocol/shadowsocks/ss2022_udp.h"

using namespace vantik::proxycore;
using namespace vantik::proxycore::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto keys = [] {
    std::vector<Keys2022> v;
    v.push_back(*Keys2022::create(config::SsMethod::Blake3Aes128Gcm, {std::string(16, 'a')}));
    v.push_back(*Keys2022::create(config::SsMethod::Blake3Aes256Gcm,
                                  {std::string(32, 'i'), std::string(32, 'b')}));
    v.push_back(
        *Keys2022::create(config::SsMethod::Blake3ChaCha20Poly1305, {std::string(32, 'c')}));
    return v;
  }();
  const Keys2022& k = keys[data[0] % keys.size()];
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (openPacket2022(k, false, rest).ok() || openPacket2022(k, true, rest).ok()) std::abort();
  auto session = ClientSession::create(k);
  if (!session.ok() || session->open(rest).ok()) std::abort();

  const SocksAddr to{vantik::IPAddr(), "fuzz.test", 53};
  auto packet = session->seal(to, rest);
  if (!packet.ok()) std::abort();
  auto opened = openPacket2022(k, false, *packet);
  if (!opened.ok() || !(opened->address == to) || opened->sessionId != session->sessionId() ||
      opened->data != std::vector<uint8_t>(rest.begin(), rest.end())) {
    std::abort();
  }
  return 0;
}
