// Feeds arbitrary bytes, split at an input-chosen point, to the Shadowsocks
// 2022 stream reader in both roles (random input must never authenticate),
// and sends the input as a request's payload to check that it reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxycore/protocol/shadowsocks/ss2022.h"

using namespace vantik::proxycore;
using namespace vantik::proxycore::shadowsocks;

namespace {
uint64_t fixedClock() { return 1700000000; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const auto keys = [] {
    std::vector<Keys2022> v;
    v.push_back(*Keys2022::create(config::SsMethod::Blake3Aes128Gcm, {std::string(16, 'a')}));
    v.push_back(*Keys2022::create(config::SsMethod::Blake3Aes128Gcm,
                                  {std::string(16, 'i'), std::string(16, 'a')}));
    v.push_back(*Keys2022::create(config::SsMethod::Blake3Aes256Gcm, {std::string(32, 'b')}));
    v.push_back(
        *Keys2022::create(config::SsMethod::Blake3ChaCha20Poly1305, {std::string(32, 'c')}));
    return v;
  }();
  const Keys2022& k = keys[data[0] % keys.size()];
  std::span<const uint8_t> rest(data + 2, size - 2);
  const size_t cut = rest.empty() ? 0 : data[1] % (rest.size() + 1);
  const std::vector<uint8_t> requestSalt(k.keySize(), 7);
  for (auto role : {StreamDecoder::Role::Request, StreamDecoder::Role::Response}) {
    StreamDecoder d(k, role, requestSalt, fixedClock);
    std::vector<uint8_t> out;
    (void)d.decode(rest.first(cut), out);
    (void)d.decode(rest.subspan(cut), out);
    if (!out.empty() || d.destination()) std::abort();
  }

  const SocksAddr to{vantik::IPAddr::from4(0x7f000001u), "", 80};
  auto enc = RequestEncoder::create(k, to, {.clock = fixedClock});
  std::vector<uint8_t> wire, back;
  if (!enc.ok() || !enc->encode(rest, wire).ok()) std::abort();
  StreamDecoder server(k, StreamDecoder::Role::Request, {}, fixedClock);
  if (!server.decode(std::span(wire).first(wire.size() / 2), back).ok() ||
      !server.decode(std::span(wire).subspan(wire.size() / 2), back).ok() ||
      back != std::vector<uint8_t>(rest.begin(), rest.end()) || !(server.destination() == to)) {
    std::abort();
  }
  return 0;
}
