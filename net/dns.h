// DNS messages of the engine's own lookups, and a stub resolver pinned to one
// server. The message functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::net {

// The A query of host with the given ID and only RD set; empty when host is
// not a valid domain name.
std::vector<uint8_t> dnsQueryA(std::string_view host, uint16_t id);
// The A records of the answer to a query with this ID; an error for a
// malformed answer, another ID, a truncated answer without records or an
// RCODE other than 0 (RCODE 3 has ErrorKind::NotFound).
Result<std::vector<IPAddr>> parseAnswerA(std::span<const uint8_t> msg, uint16_t id);

// A DNS stub resolver pinned to one server ("a.b.c.d:port"): A queries over
// UDP (two tries of at most 4 s each, within the context), the answer's A
// records in order. Blocks the calling thread; any thread.
class StubResolver {
 public:
  explicit StubResolver(std::string server) : server_(std::move(server)) {}
  Result<std::vector<IPAddr>> lookupIPv4(const Context& ctx, const std::string& host) const;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

}  // namespace vantik::net
