#include "platform/endpoint.h"

#include <charconv>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/url.h"

namespace vantik::platform {

Result<IPv4Endpoint> parseIPv4Endpoint(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error(format("address %s: %s", address, hp.error().message()));
  auto ip = parseAddr(hp->host);
  if (!ip || !ip->is4()) return Error(format("address %s: not an IPv4 address", address));
  unsigned port = 0;
  const char* b = hp->port.data();
  const char* e = b + hp->port.size();
  auto [end, ec] = std::from_chars(b, e, port);
  if (hp->port.empty() || ec != std::errc() || end != e || port == 0 || port > 65535) {
    return Error(format("address %s: invalid port", address));
  }
  return IPv4Endpoint{ip->toUint32(), static_cast<uint16_t>(port)};
}

}  // namespace vantik::platform
