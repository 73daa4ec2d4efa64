// The SOCKS5 address form that Shadowsocks requests and UDP packets carry:
// type 1 with 4 bytes of IPv4, type 3 with a length byte and a domain name,
// type 4 with 16 bytes of IPv6, then the port, 2 bytes big-endian.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::proxycore {

struct SocksAddr {
  IPAddr ip;         // when host is empty
  std::string host;  // a domain name, 1 to 255 bytes
  uint16_t port = 0;
  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;
};

// Appends the address; fails for an invalid IP or a name of 0 or over 255 bytes.
Result<void> appendSocksAddr(std::vector<uint8_t>& out, const SocksAddr& a);

// Reads an address from the front of in: the bytes it took, 0 when in ends
// before the address does, an error for an unknown type or an empty name.
Result<size_t> parseSocksAddr(std::span<const uint8_t> in, SocksAddr& out);

}  // namespace vantik::proxycore
