// The tunnel adapter's IP configuration and the machine's other interfaces:
// finding an adapter by friendly name, giving it its addresses, interface
// parameters, routes and DNS servers, stripping them again, and naming the
// interface of the best IPv4 default route.
//
// None of these functions touches shared engine state or takes a lock; they
// may run on several threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "platform/iphlp.h"

namespace vantik {

using platform::NetLuid;

// The tunnel adapter's IPv6 unique-local address, fd76:616e:7469::1/64.
const IPPrefix& tunnelIPv6();
// The two IPv6 routes of a proxied tunnel, ::/1 and 8000::/1.
const std::vector<IPPrefix>& ipv6Routes();

// Whether an adapter with this friendly name exists now (a failed lookup: no).
// The Manager's nextAdapter asks it through ManagerHooks::adapterExists.
bool adapterExists(const std::string& name);

// Waits until an adapter of this friendly name exists (50 lookups, 100 ms
// apart) and returns its LUID; "The VPN adapter didn't appear." after the
// last lookup, the context's error when it ends first.
Result<NetLuid> adapterLUID(const Context& ctx, const std::string& name);

// The IPv4 prefixes (address unmasked, with its on-link length) on every
// adapter but the tunnel adapters, in adapter and address order. Never fails:
// a failed read gives an empty list.
std::vector<IPPrefix> otherAddresses();

// Gives the adapter its IPv4 address (the tunnel prefix), interface
// parameters, IPv4 routes, DNS servers (the IPv4 ones of the list) and, with
// withIPv6, its IPv6 address and routes. Stops at the first error, wrapped as
// "address: ...", "interface: ...", "routes: ..." or "DNS: ..."; IPv6 failures
// are only logged.
Result<void> configureAdapter(NetLuid luid, const IPPrefix& tunnel,
                              const std::vector<IPPrefix>& routes, bool withIPv6,
                              const std::vector<IPAddr>& dnsServers);

// Adds on-link routes (metric 0) through the adapter in list order; a route
// that exists already is no error. The first other failure ends the loop as
// "<prefix>: <error>"; the routes added before it stay.
Result<void> addRoutes(NetLuid luid, const std::vector<IPPrefix>& prefixes, const IPAddr& nextHop);

// Sets the adapter's interface parameters of one family: no automatic metric,
// metric 0, MTU 1500, no duplicate address detection, no managed or other
// stateful configuration.
Result<void> setInterface(NetLuid luid, platform::AddressFamily family);

// Strips the adapter of this name of its routes, IPv4 DNS servers and
// addresses. Errors are ignored; an adapter that does not exist is left alone.
void clearAdapter(const std::string& name);

// The friendly name of the up, non-tunnel adapter with the cheapest IPv4
// default route (route metric plus interface metric, the first of equals), or
// empty when there is none.
std::string defaultInterface();

}  // namespace vantik
