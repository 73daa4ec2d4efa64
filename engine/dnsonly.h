// DNS-only mode's bring-up: the DoH URL and the dial list, the pre-flight
// exchange, the engine's own adapter and session, the forwarder's
// registration and reading task, the adapter's configuration and the policy
// rule. The forwarder itself is in engine/dohforwarder.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "engine/dohforwarder.h"
#include "engine/manager.h"
#include "net/dns.h"
#include "platform/tun.h"

namespace vantik {

// ---- bring-up of DNS-only mode ----

// The domain name of the provider that the pre-flight exchange asks for.
inline constexpr std::string_view dohCheckName = "vantikvpn.com";
// The one server the bootstrap resolver sends its exchanges to.
inline constexpr std::string_view bootstrapServer = "1.1.1.1:53";
inline constexpr Duration bootstrapLimit = std::chrono::seconds(8);
inline constexpr size_t dnsRingCapacity = 0x400000;  // 4 MiB
inline constexpr Duration adapterRetryWindow = std::chrono::seconds(15);
inline constexpr Duration adapterRetryPause = std::chrono::milliseconds(500);

// The program's bootstrap resolver, pinned to bootstrapServer.
const net::StubResolver& bootstrapResolver();

// The pre-flight message: ID 0, RD, one question for dohCheckName, A, IN.
std::vector<uint8_t> preflightMessage();

// The adapter's requested GUID: the MD5 digest of the name laid over the GUID.
platform::Guid adapterGuid(std::string_view name);

// The host and port of a DoH URL (port "443" when none is given); the
// user's error when the URL does not parse, is not https or has no host.
struct dohTarget {
  std::string host;
  std::string port;
};
Result<dohTarget> parseDoHTarget(const std::string& url);

// The dial list from the request's addresses: the IPv4 ones in dotted form,
// each with a colon and port; every other text is skipped.
std::vector<std::string> dialListFromIPs(const std::vector<std::string>& ips,
                                         const std::string& port);

// Brings DNS-only mode up (the Manager's startDNS hook): the forwarder is
// registered with the Manager, reading, the adapter configured and the policy
// rule written. The error's text is meant for the user.
Result<void> startDNS(Manager& m, const Context& ctx, const std::string& doh,
                      const std::vector<std::string>& ips);

}  // namespace vantik
