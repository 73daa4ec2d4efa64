// What iproute2 shows of the current network namespace, read as JSON
// (`ip -j`), and small setups made with it. Linux only.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vantik::testutil {

// The string member key of o, empty when absent or of another type.
std::string str(const JsonValue& o, std::string_view key);
// The bool member key of o, false when absent or of another type.
bool flag(const JsonValue& o, std::string_view key);

// `ip -j args` parsed; an empty array when ip fails (its output goes to
// standard error then).
JsonValue ipJson(const std::string& args);

// The kernel name of the interface whose alias (friendly name) is alias, or
// of the interface with this index; empty when there is none.
std::string devByAlias(const std::string& alias);
std::string devByIndex(uint64_t index);

// The addresses of a family (4 or 6) on dev, "address/length", in the order
// ip lists them; link-local ones only when asked for.
std::vector<std::string> addrList(const std::string& dev, int family, bool linkLocal = true);
std::set<std::string> addrs(const std::string& dev, int family, bool linkLocal = false);

struct RouteQuery {
  std::string table = "main";  // "all" for every table
  std::string proto;           // only routes of this protocol ("static"), empty for any
  bool defaultInFull = false;  // "default" written as 0.0.0.0/0 or ::/0
};
// The destinations of the routes of a family through dev, as prefixes (host
// routes written with their full length).
std::set<std::string> routes(const std::string& dev, int family, const RouteQuery& q = {});

// Routes of both families through dev other than those the kernel derived
// from its addresses, "destination (protocol)".
std::vector<std::string> addedRoutes(const std::string& dev);

// An interface found by its alias, as `ip -d addr` shows it.
struct AdapterView {
  std::string dev;                  // kernel name; empty when no interface bears the alias
  std::set<std::string> addrs;      // "address/length", link-local ones left out
  std::set<std::string> linkAddrs;  // every address, link-local ones included
};
AdapterView adapterView(const std::string& alias);
// The DNS-only forwarder's address on such an adapter: its IPv4 address
// with the last byte 53; empty when it has none.
std::string forwarderAddress(const AdapterView& a);

bool hasIPv6(const std::string& dev);

}  // namespace vantik::testutil
