// The IP configuration of network interfaces, in the shape of the Windows IP
// Helper interface: the adapter list, interface index/LUID/GUID conversions,
// the unicast address table, IP interface entries and the forward (route)
// table, plus the DNS server setting of an interface.
//
// On Windows these are the IP Helper calls themselves. On Linux they are
// rtnetlink requests (and a few sysctls under /proc/sys/net), with these
// mappings:
//   - an interface LUID is the interface index in a 64-bit value;
//   - the friendly name is the interface alias (IFLA_IFALIAS) or, when the
//     interface has none, its kernel name;
//   - an interface's GUID is derived from its kernel name (see
//     convertInterfaceLuidToGuid), so it stays the same across re-creation;
//   - the forward table is the main routing table's unicast routes; routes
//     created here are "proto static" in the main table;
//   - SetInterfaceDnsSettings does not exist (ErrorKind::Unsupported), and the
//     parameter-change notice to a service does nothing.
//
// Errors carry the native code (errno on Linux, the Win32 code on Windows) and
// the system's text; callers decide on kinds: a missing interface, address or
// route is ErrorKind::NotFound, one that is there already AlreadyExists, a
// call the system lacks Unsupported.
//
// Every function may be called from any thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::platform {

// Address families, with their Windows values.
enum class AddressFamily : uint16_t { Unspec = 0, Inet = 2, Inet6 = 23 };

// NET_LUID. On Linux Value is the interface index.
struct NetLuid {
  uint64_t Value = 0;
  friend bool operator==(const NetLuid&, const NetLuid&) = default;
};

// A GUID with the Windows memory layout.
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  // The 16 bytes laid over the GUID's memory in order: Data1, Data2 and Data3
  // read as little-endian numbers, Data4 as it is.
  static Guid fromBytes(const std::array<uint8_t, 16>& b) {
    Guid g;
    g.Data1 = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    g.Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
    g.Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    return g;
  }
  // Braced upper-case text form: "{6B29FC40-CA47-1067-B31D-00DD010662DA}".
  std::string toString() const {
    char s[40];
    std::snprintf(s, sizeof(s), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(Data1), static_cast<unsigned>(Data2),
                  static_cast<unsigned>(Data3), Data4[0], Data4[1], Data4[2], Data4[3], Data4[4],
                  Data4[5], Data4[6], Data4[7]);
    return s;
  }
  friend bool operator==(const Guid&, const Guid&) = default;
};

// One unicast address of an adapter (IP_ADAPTER_UNICAST_ADDRESS).
struct AdapterUnicastAddress {
  IPAddr Address;
  uint8_t OnLinkPrefixLength = 0;
};

// One adapter of the adapter list (IP_ADAPTER_ADDRESSES).
struct AdapterAddresses {
  std::string FriendlyName;
  uint32_t IfIndex = 0;      // the IPv4 interface index, 0 when IPv4 is not bound
  uint32_t Ipv6IfIndex = 0;  // the IPv6 interface index, 0 when IPv6 is not bound
  bool OperStatusUp = false;
  std::vector<AdapterUnicastAddress> Unicast;  // unicast addresses only, no anycast
};

// GetAdaptersAddresses: every adapter with its unicast addresses, in the
// system's order.
Result<std::vector<AdapterAddresses>> getAdaptersAddresses();

// ConvertInterfaceIndexToLuid; ErrorKind::NotFound when no interface has the
// index.
Result<NetLuid> convertInterfaceIndexToLuid(uint32_t index);
// ConvertInterfaceLuidToIndex.
Result<uint32_t> convertInterfaceLuidToIndex(NetLuid luid);
// ConvertInterfaceLuidToGuid. On Linux the GUID is a hash of the interface's
// kernel name: the 64-bit FNV-1a digests of "vantik-ifname-1:" and of
// "vantik-ifname-2:", each followed by the name, written big-endian one after
// the other, with the RFC 9562 version 8 and variant bits set, and laid over
// the GUID as Guid::fromBytes does. The same name always gives the same GUID.
Result<Guid> convertInterfaceLuidToGuid(NetLuid luid);

// Duplicate address detection state (NL_DAD_STATE).
enum class NlDadState : uint32_t {
  Invalid = 0,
  Tentative = 1,
  Duplicate = 2,
  Deprecated = 3,
  Preferred = 4,
};

inline constexpr uint32_t infiniteLifetime = 0xffffffff;

// MIB_UNICASTIPADDRESS_ROW.
struct UnicastIpAddressRow {
  NetLuid InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  IPAddr Address;
  uint8_t OnLinkPrefixLength = 0;
  NlDadState DadState = NlDadState::Invalid;
  uint32_t ValidLifetime = infiniteLifetime;
  uint32_t PreferredLifetime = infiniteLifetime;
};

// InitializeUnicastIpAddressEntry: infinite lifetimes, everything else empty.
UnicastIpAddressRow initializeUnicastIpAddressEntry();
// GetUnicastIpAddressTable for one family or both (Unspec).
Result<std::vector<UnicastIpAddressRow>> getUnicastIpAddressTable(AddressFamily family);
// CreateUnicastIpAddressEntry: the address with its on-link length on the
// interface named by InterfaceLuid (or InterfaceIndex when the LUID is 0).
// DadState Preferred skips duplicate address detection. An address that is
// already there fails with ErrorKind::AlreadyExists.
Result<void> createUnicastIpAddressEntry(const UnicastIpAddressRow& row);
// DeleteUnicastIpAddressEntry.
Result<void> deleteUnicastIpAddressEntry(const UnicastIpAddressRow& row);

// MIB_IPINTERFACE_ROW, the fields the engine uses. On Linux:
//   - NlMtu is the link MTU for IPv4 and the interface's IPv6 MTU
//     (net.ipv6.conf.<if>.mtu) for IPv6;
//   - DadTransmits is net.ipv6.conf.<if>.dad_transmits for IPv6; IPv4 has none
//     (read as 0, writes accepted and ignored);
//   - Linux has no interface metric: Metric reads 0 and UseAutomaticMetric
//     false; SitePrefixLength reads 0; the two *Supported flags read false;
//     writes of these are accepted and ignored.
// An IPv6 row of an interface without IPv6 fails to read with ErrorKind::NotFound.
struct IpInterfaceRow {
  AddressFamily Family = AddressFamily::Unspec;
  NetLuid InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  bool UseAutomaticMetric = true;
  uint32_t Metric = 0;
  uint32_t NlMtu = 0;
  uint32_t DadTransmits = 0;
  uint32_t SitePrefixLength = 0;
  bool ManagedAddressConfigurationSupported = false;
  bool OtherStatefulConfigurationSupported = false;
};

IpInterfaceRow initializeIpInterfaceEntry();
// GetIpInterfaceEntry: reads the row named by Family and InterfaceLuid (or
// InterfaceIndex when the LUID is 0).
Result<void> getIpInterfaceEntry(IpInterfaceRow& row);
// SetIpInterfaceEntry.
Result<void> setIpInterfaceEntry(const IpInterfaceRow& row);

// MIB_IPFORWARD_ROW2, the fields the engine uses. An unspecified NextHop
// (0.0.0.0 or ::) makes the route on-link through the interface.
struct IpForwardRow {
  NetLuid InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  IPPrefix DestinationPrefix;
  IPAddr NextHop;
  uint32_t Metric = 0;
};

IpForwardRow initializeIpForwardEntry();
// GetIpForwardTable2 for one family or both (Unspec), in the system's order.
// A route with several next hops gives one row per next hop.
Result<std::vector<IpForwardRow>> getIpForwardTable2(AddressFamily family);
// CreateIpForwardEntry2. A route that already exists (same prefix, interface
// and next hop) fails with ErrorKind::AlreadyExists. On Linux a route to the
// same prefix with the same metric through another interface or next hop is
// refused with the system's "exists" error (the main table keeps one route per
// prefix and metric). IPv6 routes of metric 0 get the kernel's default metric.
Result<void> createIpForwardEntry2(const IpForwardRow& row);
// DeleteIpForwardEntry2.
Result<void> deleteIpForwardEntry2(const IpForwardRow& row);

// DNS_INTERFACE_SETTINGS, version 1, the fields the engine uses.
inline constexpr uint32_t dnsInterfaceSettingsVersion1 = 1;
inline constexpr uint64_t dnsSettingNameServer = 0x0002;
inline constexpr uint64_t dnsSettingSearchList = 0x0004;
struct DnsInterfaceSettings {
  uint32_t Version = dnsInterfaceSettingsVersion1;
  uint64_t Flags = 0;
  std::string NameServer;  // comma-separated addresses
  std::string SearchList;
};

// SetInterfaceDnsSettings. Fails with ErrorKind::Unsupported where the system lacks
// the call (always on Linux); the caller then writes the interface's DNS
// values to the registry and calls notifyServiceParamChange("dnscache").
Result<void> setInterfaceDnsSettings(const Guid& iface, const DnsInterfaceSettings& settings);

// Asks a service to reread its parameters (SERVICE_CONTROL_PARAMCHANGE);
// failures are ignored. Does nothing on Linux.
void notifyServiceParamChange(std::string_view serviceName);

}  // namespace vantik::platform
