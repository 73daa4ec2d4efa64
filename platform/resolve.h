// The system's default resolver, for IPv4 addresses only.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::platform {

// Looks up the IPv4 addresses (A records only) of a host name through the
// system's default resolver, in the resolver's order. Returns at the latest
// when the limit passes (ErrorKind::Timeout) or the context ends (its error);
// a lookup still running then finishes on its own in the background. A name
// without IPv4 addresses is an error.
Result<std::vector<IPAddr>> lookupIPv4(const Context& ctx, const std::string& host, Duration limit);

namespace detail {
// The platform's own blocking lookup, run by lookupIPv4 on its helper thread.
Result<std::vector<IPAddr>> blockingLookupIPv4(const std::string& host);

// Adds the IPv4 address at inAddr (the system's in_addr: 4 bytes in network
// order, not necessarily aligned) to out.
void addIPv4(std::vector<IPAddr>& out, const void* inAddr);
// The end of a lookup of host: the addresses found, or ErrorKind::NotFound
// when there are none.
Result<std::vector<IPAddr>> lookupFound(const std::string& host, std::vector<IPAddr> found);
}  // namespace detail

}  // namespace vantik::platform
