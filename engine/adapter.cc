#include "engine/adapter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "platform/registry.h"

namespace vantik {
namespace {

using platform::AddressFamily;

constexpr int kLookups = 50;
constexpr auto kLookupPause = std::chrono::milliseconds(100);

bool isTunnelName(const std::string& name) {
  const auto& names = adapterNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The adapter's interface index: the IPv4 one, or the IPv6 one when that is 0.
uint32_t indexOf(const platform::AdapterAddresses& a) {
  return a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex;
}

// The adapter with this friendly name (whole name, letter case counts).
Result<platform::AdapterAddresses> findAdapter(const std::string& name) {
  auto list = platform::getAdaptersAddresses();
  if (!list) return list.error();
  for (auto& a : *list) {
    if (a.FriendlyName == name) return std::move(a);
  }
  return Error(format("no adapter named %q", name), ErrorKind::NotFound);
}

// Deletes every unicast address of the family on the adapter (the deletions'
// own errors are ignored), then creates address/bits on it unless address is
// invalid.
Result<void> replaceAddresses(NetLuid luid, AddressFamily family, const IPPrefix& address) {
  auto table = platform::getUnicastIpAddressTable(family);
  if (!table) return table.error();
  for (const auto& row : *table) {
    if (row.InterfaceLuid == luid) {
      [[maybe_unused]] auto r = platform::deleteUnicastIpAddressEntry(row);
    }
  }
  if (!address.isValid()) return success();
  auto row = platform::initializeUnicastIpAddressEntry();
  row.InterfaceLuid = luid;
  row.Address = address.addr();
  row.OnLinkPrefixLength = static_cast<uint8_t>(address.bits());
  row.DadState = platform::NlDadState::Preferred;
  row.ValidLifetime = platform::infiniteLifetime;
  row.PreferredLifetime = platform::infiniteLifetime;
  return platform::createUnicastIpAddressEntry(row);
}

// Sets the adapter's IPv4 DNS servers (IPv6 ones are left out); an empty list
// clears them. Where the system lacks SetInterfaceDnsSettings the values go to
// the interface's registry key and the DNS client is asked to reread them.
Result<void> setDNS(NetLuid luid, const std::vector<IPAddr>& servers) {
  std::string joined;
  for (const IPAddr& a : servers) {
    IPAddr v4 = a.unmap();
    if (!v4.is4()) continue;
    if (!joined.empty()) joined += ",";
    joined += v4.toString();
  }
  auto guid = platform::convertInterfaceLuidToGuid(luid);
  if (!guid) return guid.error();

  platform::DnsInterfaceSettings settings;
  settings.Version = platform::dnsInterfaceSettingsVersion1;
  settings.Flags = platform::dnsSettingNameServer | platform::dnsSettingSearchList;
  settings.NameServer = joined;
  settings.SearchList = "";
  auto r = platform::setInterfaceDnsSettings(*guid, settings);
  if (r) return success();
  if (!r.error().is(ErrorKind::Unsupported)) return r.error();

  // Older systems: the DNS client's per-interface registry values. The key
  // exists for every interface on Windows; the Linux store makes it on demand.
  auto key = platform::createKey(
      format("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\%v",
             guid->toString()),
      platform::RegAccess::SetValue);
  if (!key) return errorf("opening interface registry key: %w", key.error());
  if (auto w = key->key->setString("NameServer", joined); !w) {
    return errorf("setting NameServer registry value: %w", w.error());
  }
  if (auto w = key->key->setString("SearchList", ""); !w) {
    return errorf("setting SearchList registry value: %w", w.error());
  }
  platform::notifyServiceParamChange("dnscache");
  return success();
}

}  // namespace

const IPPrefix& tunnelIPv6() {
  static const IPPrefix p = mustParsePrefix("fd76:616e:7469::1/64");
  return p;
}

const std::vector<IPPrefix>& ipv6Routes() {
  static const std::vector<IPPrefix> routes = {mustParsePrefix("::/1"),
                                               mustParsePrefix("8000::/1")};
  return routes;
}

bool adapterExists(const std::string& name) { return findAdapter(name).ok(); }

Result<NetLuid> adapterLUID(const Context& ctx, const std::string& name) {
  for (int i = 0; i < kLookups; ++i) {
    if (auto a = findAdapter(name); a) return platform::convertInterfaceIndexToLuid(indexOf(*a));
    if (!sleepCtx(ctx, kLookupPause)) {
      return ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled));
    }
  }
  return Error("The VPN adapter didn't appear.");
}

std::vector<IPPrefix> otherAddresses() {
  std::vector<IPPrefix> out;
  auto list = platform::getAdaptersAddresses();
  if (!list) return out;
  for (const auto& adapter : *list) {
    if (isTunnelName(adapter.FriendlyName)) continue;
    for (const auto& u : adapter.Unicast) {
      if (!u.Address.isValid()) continue;
      IPAddr v4 = u.Address.unmap();
      if (!v4.is4()) continue;
      // The mask is built from the on-link length in the address's own size
      // (4 bytes, or 16 for the IPv4-mapped form); a length too long for it
      // gives no mask, which counts as length 0.
      int ones = u.OnLinkPrefixLength <= u.Address.bitLen() ? u.OnLinkPrefixLength : 0;
      if (ones > 32) ones -= 96;  // a 16-byte mask
      if (ones < 0) ones = 0;     // a mapped form with a length that ends in the prefix
      out.emplace_back(v4, ones);
    }
  }
  return out;
}

Result<void> configureAdapter(NetLuid luid, const IPPrefix& tunnel,
                              const std::vector<IPPrefix>& routes, bool withIPv6,
                              const std::vector<IPAddr>& dnsServers) {
  if (auto r = replaceAddresses(luid, AddressFamily::Inet, tunnel.is4() ? tunnel : IPPrefix());
      !r) {
    return errorf("address: %w", r.error());
  }
  if (auto r = setInterface(luid, AddressFamily::Inet); !r) {
    return errorf("interface: %w", r.error());
  }
  if (auto r = addRoutes(luid, routes, IPAddr::from4(uint32_t{0})); !r) {
    return errorf("routes: %w", r.error());
  }
  if (auto r = setDNS(luid, dnsServers); !r) return errorf("DNS: %w", r.error());
  if (!withIPv6) return success();

  if (auto r = replaceAddresses(luid, AddressFamily::Inet6, tunnelIPv6()); !r) {
    logf("IPv6 address: %v", r.error());
    return success();
  }
  [[maybe_unused]] auto s = setInterface(luid, AddressFamily::Inet6);
  if (auto r = addRoutes(luid, ipv6Routes(), IPAddr::from16(std::array<uint8_t, 16>{})); !r) {
    logf("IPv6 routes: %v", r.error());
  }
  return success();
}

Result<void> addRoutes(NetLuid luid, const std::vector<IPPrefix>& prefixes, const IPAddr& nextHop) {
  for (const IPPrefix& p : prefixes) {
    auto row = platform::initializeIpForwardEntry();
    row.InterfaceLuid = luid;
    row.DestinationPrefix = p;
    row.NextHop = nextHop;
    row.Metric = 0;
    auto r = platform::createIpForwardEntry2(row);
    if (!r && !r.error().is(ErrorKind::AlreadyExists)) {
      return errorf("%s: %w", p.toString(), r.error());
    }
  }
  return success();
}

Result<void> setInterface(NetLuid luid, AddressFamily family) {
  auto row = platform::initializeIpInterfaceEntry();
  row.Family = family;
  row.InterfaceLuid = luid;
  if (auto r = platform::getIpInterfaceEntry(row); !r) return r;
  if (family == AddressFamily::Inet && row.SitePrefixLength > 32) row.SitePrefixLength = 0;
  if (family == AddressFamily::Inet6 && row.SitePrefixLength > 128) row.SitePrefixLength = 128;
  row.UseAutomaticMetric = false;
  row.Metric = 0;
  row.NlMtu = 1500;
  row.DadTransmits = 0;
  row.ManagedAddressConfigurationSupported = false;
  row.OtherStatefulConfigurationSupported = false;
  return platform::setIpInterfaceEntry(row);
}

void clearAdapter(const std::string& name) {
  auto adapter = findAdapter(name);
  if (!adapter) return;
  auto luid = platform::convertInterfaceIndexToLuid(indexOf(*adapter));
  if (!luid) return;
  for (AddressFamily family : {AddressFamily::Inet, AddressFamily::Inet6}) {
    auto table = platform::getIpForwardTable2(family);
    if (!table) continue;
    for (const auto& row : *table) {
      if (row.InterfaceLuid == *luid) {
        [[maybe_unused]] auto r = platform::deleteIpForwardEntry2(row);
      }
    }
  }
  [[maybe_unused]] auto d = setDNS(*luid, {});
  auto addresses = platform::getUnicastIpAddressTable(AddressFamily::Unspec);
  if (!addresses) return;
  for (const auto& row : *addresses) {
    if (row.InterfaceLuid == *luid) {
      [[maybe_unused]] auto r = platform::deleteUnicastIpAddressEntry(row);
    }
  }
}

std::string defaultInterface() {
  auto table = platform::getIpForwardTable2(AddressFamily::Inet);
  if (!table) return "";
  auto list = platform::getAdaptersAddresses();
  if (!list) return "";
  uint32_t best = 2147483648u;  // 2^31: only cheaper routes qualify
  std::string winner;
  for (const auto& row : *table) {
    if (row.DestinationPrefix.bits() != 0) continue;
    auto adapter = std::find_if(list->begin(), list->end(),
                                [&](const auto& a) { return indexOf(a) == row.InterfaceIndex; });
    if (adapter == list->end() || isTunnelName(adapter->FriendlyName) || !adapter->OperStatusUp) {
      continue;
    }
    uint32_t cost = row.Metric;
    auto iface = platform::initializeIpInterfaceEntry();
    iface.Family = AddressFamily::Inet;
    iface.InterfaceLuid = row.InterfaceLuid;
    if (platform::getIpInterfaceEntry(iface)) cost += iface.Metric;  // unsigned, wraps
    if (cost < best) {
      best = cost;
      winner = adapter->FriendlyName;
    }
  }
  return winner;
}

}  // namespace vantik
