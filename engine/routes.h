// The tunnel's IPv4 routes and the tunnel adapter's address. Pure functions:
// no state, no I/O, no failure; safe to call from any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace vantik {

// Special-purpose IPv4 ranges that never go into the tunnel, in this order.
// 0.0.0.0/8 and 127.0.0.0/8 are not listed: they fall inside the routes
// 0.0.0.0/5 and 112.0.0.0/4, where the system's own routes win.
inline constexpr std::array<std::string_view, 16> excludedRanges = {
    "10.0.0.0/8",      "100.64.0.0/10",  "169.254.0.0/16",  "172.16.0.0/12",
    "192.0.0.0/24",    "192.0.2.0/24",   "192.31.196.0/24", "192.52.193.0/24",
    "192.88.99.0/24",  "192.168.0.0/16", "192.175.48.0/24", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",
};

// The four tunnel prefixes to choose from, in order of preference:
// 10.111.222.1/24, 172.16.9.1/24, 192.168.20.1/24, 169.254.19.1/24. Each lies
// inside an excluded range, so the tunnel's own subnet is never routed into it.
const std::vector<IPPrefix>& tunnelCandidates();

// The routes that cover 0.0.0.0/0 minus excludedRanges and, when server is an
// IPv4 address, minus the server's host address; in ascending address order,
// non-overlapping, each the largest aligned block that avoids every exclusion.
// Never 0.0.0.0/0 itself.
std::vector<IPPrefix> tunnelRoutes(const IPAddr& server);

// The prefixes that cover p minus e, in ascending address order: empty, p
// alone, or pieces of p. Prefixes of different families are disjoint.
std::vector<IPPrefix> subtractPrefix(const IPPrefix& p, const IPPrefix& e);

// The first candidate whose network overlaps none of the IPv4 prefixes of
// others (prefixes of other families are skipped), unchanged; the first
// candidate when every one collides.
IPPrefix chooseTunnelAddress(const std::vector<IPPrefix>& others);

}  // namespace vantik
