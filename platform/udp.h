// Small UDP exchanges of the engine's own (the bootstrap DNS stub resolver) and
// the system's host-name resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::platform {

// Sends request as one datagram from an ephemeral port to server, an IPv4
// address in dotted form, a colon and a port ("1.1.1.1:53"), and returns the
// first datagram that comes back from that server and that accept (when set)
// takes; others are passed over. Ends within limit, or earlier with the
// context (its deadline included): a passed limit has ErrorKind::Timeout, an
// ended context the context's error.
Result<std::vector<uint8_t>> exchangeUDP4(
    const Context& ctx, std::string_view server, std::span<const uint8_t> request, Duration limit,
    const std::function<bool(std::span<const uint8_t>)>& accept = {});

}  // namespace vantik::platform
