// The core's own resolver: A lookups asked of the document's DNS servers in
// order over DNS-over-TCP, the next server only when the one before yields no
// address. The transport (a TCP connection through the first outbound) is an
// Exchanger, so the ordering and the message checks are testable alone.
//
// Threads: lookupA blocks while the exchanger does; a Resolver may be used
// from several threads at once if its Exchanger may.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proxycore/config/settings.h"
#include "proxycore/dns/message.h"

namespace vantik::proxycore::dns {

class Exchanger {
 public:
  virtual ~Exchanger() = default;
  // Sends one query message to the server and returns its response message.
  virtual Result<std::vector<uint8_t>> exchange(const Context& ctx, const config::DnsServer& server,
                                                std::span<const uint8_t> query) = 0;
};

class Resolver {
 public:
  // The exchanger must outlive the resolver.
  Resolver(std::vector<config::DnsServer> servers, config::QueryStrategy strategy,
           Exchanger& exchanger);

  // The IPv4 addresses of a name (wire form). The first server's answer with
  // addresses wins; otherwise the last DNS answer received (its RCODE, or
  // NOERROR without addresses); an error only when no server answered.
  Result<Answer> lookupA(const Context& ctx, std::span<const uint8_t> qname);
  // IPv6 lookups are not asked under UseIPv4: an empty answer at once.
  bool asksIPv6() const { return strategy_ != config::QueryStrategy::UseIPv4; }

 private:
  std::vector<config::DnsServer> servers_;
  config::QueryStrategy strategy_;
  Exchanger& exchanger_;
};

// DNS over TCP: a message with its two-byte length in front.
std::vector<uint8_t> frameTcp(std::span<const uint8_t> message);
// Takes the first whole message off the front of buf (moving the rest up);
// none while buf holds less than one message.
std::optional<std::vector<uint8_t>> takeTcpMessage(std::vector<uint8_t>& buf);

}  // namespace vantik::proxycore::dns
