#include "proxycore/protocol/socksaddr.h"

#include <algorithm>

#include "base/format.h"

namespace vantik::proxycore {

Result<void> appendSocksAddr(std::vector<uint8_t>& out, const SocksAddr& a) {
  if (!a.host.empty()) {
    if (a.host.size() > 255) return Error("a domain name longer than 255 bytes");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(a.host.size()));
    out.insert(out.end(), a.host.begin(), a.host.end());
  } else if (a.ip.unmap().is4()) {
    auto b = a.ip.unmap().as4();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else if (a.ip.is6()) {
    out.push_back(4);
    out.insert(out.end(), a.ip.as16().begin(), a.ip.as16().end());
  } else {
    return Error("no destination address");
  }
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
  return success();
}

Result<size_t> parseSocksAddr(std::span<const uint8_t> in, SocksAddr& out) {
  if (in.empty()) return size_t{0};
  size_t need = 0;
  switch (in[0]) {
    case 1:
      need = 1 + 4 + 2;
      break;
    case 4:
      need = 1 + 16 + 2;
      break;
    case 3:
      if (in.size() < 2) return size_t{0};
      if (in[1] == 0) return Error("an empty domain name");
      need = 2 + in[1] + 2;
      break;
    default:
      return errorf("unknown address type %d", in[0]);
  }
  if (in.size() < need) return size_t{0};
  out = SocksAddr{};
  if (in[0] == 1) {
    out.ip = IPAddr::from4(std::array<uint8_t, 4>{in[1], in[2], in[3], in[4]});
  } else if (in[0] == 4) {
    std::array<uint8_t, 16> b;
    std::copy_n(in.begin() + 1, 16, b.begin());
    out.ip = IPAddr::from16(b);
  } else {
    out.host.assign(reinterpret_cast<const char*>(in.data()) + 2, in[1]);
  }
  out.port = static_cast<uint16_t>(in[need - 2] << 8 | in[need - 1]);
  return need;
}

}  // namespace vantik::proxycore
