// The IP Helper shapes over the IP Helper calls themselves. Every call is
// looked up in iphlpapi.dll from the system directory on first use; a call
// that the system lacks fails with ERROR_PROC_NOT_FOUND.
// The order matters: sockets, then Windows, then the IP Helper headers.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/iphlp.h"
#include "platform/win/syslib.h"
#include "platform/win/wide.h"

namespace vantik::platform {
namespace {

// DNS_INTERFACE_SETTINGS (version 1) and SetInterfaceDnsSettings, which the
// mingw-w64 headers lack; the layout is the documented one of netioapi.h.
struct DnsInterfaceSettingsV1 {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
static_assert(sizeof(void*) != 8 || sizeof(DnsInterfaceSettingsV1) == 64);
static_assert(offsetof(DnsInterfaceSettingsV1, Flags) == 8);
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettingsV1*);

template <class F>
F lookup(const char* name) {
  return win::systemFunction<F>(L"iphlpapi.dll", name);
}

// The calls, looked up once, on first use; null where the system lacks one.
struct Api {
  decltype(&::GetAdaptersAddresses) getAdaptersAddresses =
      lookup<decltype(&::GetAdaptersAddresses)>("GetAdaptersAddresses");
  decltype(&::ConvertInterfaceIndexToLuid) convertIndexToLuid =
      lookup<decltype(&::ConvertInterfaceIndexToLuid)>("ConvertInterfaceIndexToLuid");
  decltype(&::ConvertInterfaceLuidToIndex) convertLuidToIndex =
      lookup<decltype(&::ConvertInterfaceLuidToIndex)>("ConvertInterfaceLuidToIndex");
  decltype(&::ConvertInterfaceLuidToGuid) convertLuidToGuid =
      lookup<decltype(&::ConvertInterfaceLuidToGuid)>("ConvertInterfaceLuidToGuid");
  decltype(&::GetUnicastIpAddressTable) getUnicastTable =
      lookup<decltype(&::GetUnicastIpAddressTable)>("GetUnicastIpAddressTable");
  decltype(&::InitializeUnicastIpAddressEntry) initUnicast =
      lookup<decltype(&::InitializeUnicastIpAddressEntry)>("InitializeUnicastIpAddressEntry");
  decltype(&::CreateUnicastIpAddressEntry) createUnicast =
      lookup<decltype(&::CreateUnicastIpAddressEntry)>("CreateUnicastIpAddressEntry");
  decltype(&::DeleteUnicastIpAddressEntry) deleteUnicast =
      lookup<decltype(&::DeleteUnicastIpAddressEntry)>("DeleteUnicastIpAddressEntry");
  decltype(&::InitializeIpInterfaceEntry) initInterface =
      lookup<decltype(&::InitializeIpInterfaceEntry)>("InitializeIpInterfaceEntry");
  decltype(&::GetIpInterfaceEntry) getInterface =
      lookup<decltype(&::GetIpInterfaceEntry)>("GetIpInterfaceEntry");
  decltype(&::SetIpInterfaceEntry) setInterface =
      lookup<decltype(&::SetIpInterfaceEntry)>("SetIpInterfaceEntry");
  decltype(&::GetIpForwardTable2) getForwardTable =
      lookup<decltype(&::GetIpForwardTable2)>("GetIpForwardTable2");
  decltype(&::InitializeIpForwardEntry) initForward =
      lookup<decltype(&::InitializeIpForwardEntry)>("InitializeIpForwardEntry");
  decltype(&::CreateIpForwardEntry2) createForward =
      lookup<decltype(&::CreateIpForwardEntry2)>("CreateIpForwardEntry2");
  decltype(&::DeleteIpForwardEntry2) deleteForward =
      lookup<decltype(&::DeleteIpForwardEntry2)>("DeleteIpForwardEntry2");
  decltype(&::FreeMibTable) freeMibTable = lookup<decltype(&::FreeMibTable)>("FreeMibTable");
  SetInterfaceDnsSettingsFn setDns = lookup<SetInterfaceDnsSettingsFn>("SetInterfaceDnsSettings");
};

const Api& api() {
  static const Api a;
  return a;
}

// The system's text for a Win32 code, with the code; the codes that mean
// "no such interface, address or route" are of kind NotFound.
Error ipError(DWORD code) {
  const ErrorKind kind = code == ERROR_NOT_FOUND ? ErrorKind::NotFound : win::kindOf(code);
  return Error(win::systemMessage(code), kind, code);
}

Error procNotFound() { return ipError(ERROR_PROC_NOT_FOUND); }

Result<void> check(DWORD rc) {
  if (rc != NO_ERROR) return ipError(rc);
  return success();
}

IPAddr fromSockaddr(const SOCKADDR* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IPAddr::from4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IPAddr::from16(b);
  }
  return {};
}

IPAddr fromInet(const SOCKADDR_INET& a) {
  return fromSockaddr(reinterpret_cast<const SOCKADDR*>(&a));
}

// The address in its own family; false for the invalid address.
bool toInet(const IPAddr& a, SOCKADDR_INET& out) {
  std::memset(&out, 0, sizeof(out));
  if (a.is4()) {
    out.Ipv4.sin_family = AF_INET;
    auto b = a.as4();
    std::memcpy(&out.Ipv4.sin_addr, b.data(), 4);
    return true;
  }
  if (a.is6()) {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, a.as16().data(), 16);
    return true;
  }
  return false;
}

NET_LUID toLuid(NetLuid l) {
  NET_LUID n;
  n.Value = l.Value;
  return n;
}

// The rows of a MIB table, freed on every way out.
template <class Table, class Row, class Get, class F>
Result<std::vector<Row>> readTable(Get get, AddressFamily family, F convert) {
  const Api& a = api();
  if (get == nullptr || a.freeMibTable == nullptr) return procNotFound();
  Table* table = nullptr;
  DWORD rc = get(static_cast<ADDRESS_FAMILY>(family), &table);
  if (rc == ERROR_NOT_FOUND) return std::vector<Row>{};  // an empty table
  if (rc != NO_ERROR) return ipError(rc);
  std::vector<Row> rows;
  if (table != nullptr) {
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) rows.push_back(convert(table->Table[i]));
    a.freeMibTable(table);
  }
  return rows;
}

}  // namespace

Result<std::vector<AdapterAddresses>> getAdaptersAddresses() {
  const Api& a = api();
  if (a.getAdaptersAddresses == nullptr) return procNotFound();
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<uint64_t> buf;  // 8-byte aligned for the records
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the sizing call and the next one: a few tries.
  for (int attempt = 0; attempt < 5 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size / sizeof(uint64_t) + 1, 0);
    size = static_cast<ULONG>(buf.size() * sizeof(uint64_t));
    rc = a.getAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<AdapterAddresses>{};
  if (rc != NO_ERROR) return ipError(rc);
  std::vector<AdapterAddresses> out;
  for (auto* p = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); p != nullptr;
       p = p->Next) {
    AdapterAddresses ad;
    if (p->FriendlyName != nullptr) ad.FriendlyName = win::fromWide(p->FriendlyName);
    ad.IfIndex = p->IfIndex;
    ad.Ipv6IfIndex = p->Ipv6IfIndex;
    ad.OperStatusUp = p->OperStatus == IfOperStatusUp;
    for (auto* u = p->FirstUnicastAddress; u != nullptr; u = u->Next) {
      IPAddr addr = fromSockaddr(u->Address.lpSockaddr);
      if (!addr.isValid()) continue;
      ad.Unicast.push_back(AdapterUnicastAddress{addr, u->OnLinkPrefixLength});
    }
    out.push_back(std::move(ad));
  }
  return out;
}

Result<NetLuid> convertInterfaceIndexToLuid(uint32_t index) {
  const Api& a = api();
  if (a.convertIndexToLuid == nullptr) return procNotFound();
  if (index == 0) return ipError(ERROR_FILE_NOT_FOUND);
  NET_LUID luid{};
  if (DWORD rc = a.convertIndexToLuid(index, &luid); rc != NO_ERROR) return ipError(rc);
  return NetLuid{luid.Value};
}

Result<uint32_t> convertInterfaceLuidToIndex(NetLuid luid) {
  const Api& a = api();
  if (a.convertLuidToIndex == nullptr) return procNotFound();
  NET_LUID l = toLuid(luid);
  NET_IFINDEX index = 0;
  if (DWORD rc = a.convertLuidToIndex(&l, &index); rc != NO_ERROR) return ipError(rc);
  return static_cast<uint32_t>(index);
}

Result<Guid> convertInterfaceLuidToGuid(NetLuid luid) {
  const Api& a = api();
  if (a.convertLuidToGuid == nullptr) return procNotFound();
  NET_LUID l = toLuid(luid);
  GUID g{};
  if (DWORD rc = a.convertLuidToGuid(&l, &g); rc != NO_ERROR) return ipError(rc);
  Guid out;
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.Data4[i];
  return out;
}

UnicastIpAddressRow initializeUnicastIpAddressEntry() { return UnicastIpAddressRow{}; }

Result<std::vector<UnicastIpAddressRow>> getUnicastIpAddressTable(AddressFamily family) {
  return readTable<MIB_UNICASTIPADDRESS_TABLE, UnicastIpAddressRow>(
      api().getUnicastTable, family, [](const MIB_UNICASTIPADDRESS_ROW& r) {
        UnicastIpAddressRow row;
        row.InterfaceLuid.Value = r.InterfaceLuid.Value;
        row.InterfaceIndex = r.InterfaceIndex;
        row.Address = fromInet(r.Address);
        row.OnLinkPrefixLength = r.OnLinkPrefixLength;
        row.DadState = static_cast<NlDadState>(r.DadState);
        row.ValidLifetime = r.ValidLifetime;
        row.PreferredLifetime = r.PreferredLifetime;
        return row;
      });
}

namespace {

// A native unicast row from ours: the interface, the address and its length.
Result<void> nativeUnicast(const UnicastIpAddressRow& row, MIB_UNICASTIPADDRESS_ROW& n) {
  const Api& a = api();
  if (a.initUnicast == nullptr) return procNotFound();
  a.initUnicast(&n);
  n.InterfaceLuid = toLuid(row.InterfaceLuid);
  n.InterfaceIndex = row.InterfaceIndex;
  if (!toInet(row.Address, n.Address) || row.OnLinkPrefixLength > row.Address.bitLen()) {
    return ipError(ERROR_INVALID_PARAMETER);
  }
  n.OnLinkPrefixLength = row.OnLinkPrefixLength;
  return success();
}

}  // namespace

Result<void> createUnicastIpAddressEntry(const UnicastIpAddressRow& row) {
  const Api& a = api();
  if (a.createUnicast == nullptr) return procNotFound();
  MIB_UNICASTIPADDRESS_ROW n;
  if (auto r = nativeUnicast(row, n); !r) return r;
  n.DadState = static_cast<NL_DAD_STATE>(row.DadState);
  n.ValidLifetime = row.ValidLifetime;
  n.PreferredLifetime = row.PreferredLifetime;
  return check(a.createUnicast(&n));
}

Result<void> deleteUnicastIpAddressEntry(const UnicastIpAddressRow& row) {
  const Api& a = api();
  if (a.deleteUnicast == nullptr) return procNotFound();
  MIB_UNICASTIPADDRESS_ROW n;
  if (auto r = nativeUnicast(row, n); !r) return r;
  return check(a.deleteUnicast(&n));
}

IpInterfaceRow initializeIpInterfaceEntry() { return IpInterfaceRow{}; }

namespace {

// Reads the native row named by the family and the LUID (or the index).
Result<void> readInterface(const IpInterfaceRow& row, MIB_IPINTERFACE_ROW& n) {
  const Api& a = api();
  if (a.initInterface == nullptr || a.getInterface == nullptr) return procNotFound();
  a.initInterface(&n);
  n.Family = static_cast<ADDRESS_FAMILY>(row.Family);
  n.InterfaceLuid = toLuid(row.InterfaceLuid);
  n.InterfaceIndex = row.InterfaceIndex;
  return check(a.getInterface(&n));
}

}  // namespace

Result<void> getIpInterfaceEntry(IpInterfaceRow& row) {
  MIB_IPINTERFACE_ROW n;
  if (auto r = readInterface(row, n); !r) return r;
  row.InterfaceLuid.Value = n.InterfaceLuid.Value;
  row.InterfaceIndex = n.InterfaceIndex;
  row.UseAutomaticMetric = n.UseAutomaticMetric != FALSE;
  row.Metric = n.Metric;
  row.NlMtu = n.NlMtu;
  row.DadTransmits = n.DadTransmits;
  row.SitePrefixLength = n.SitePrefixLength;
  row.ManagedAddressConfigurationSupported = n.ManagedAddressConfigurationSupported != FALSE;
  row.OtherStatefulConfigurationSupported = n.OtherStatefulConfigurationSupported != FALSE;
  return success();
}

Result<void> setIpInterfaceEntry(const IpInterfaceRow& row) {
  const Api& a = api();
  if (a.setInterface == nullptr) return procNotFound();
  // The row as the system holds it now, with our fields laid over it, so that
  // every field this record does not carry is written back unchanged.
  MIB_IPINTERFACE_ROW n;
  if (auto r = readInterface(row, n); !r) return r;
  n.UseAutomaticMetric = row.UseAutomaticMetric ? TRUE : FALSE;
  n.Metric = row.Metric;
  n.NlMtu = row.NlMtu;
  n.DadTransmits = row.DadTransmits;
  // IPv4 has no site prefix: the call takes only 0 there.
  n.SitePrefixLength = n.Family == AF_INET ? 0 : row.SitePrefixLength;
  n.ManagedAddressConfigurationSupported = row.ManagedAddressConfigurationSupported ? TRUE : FALSE;
  n.OtherStatefulConfigurationSupported = row.OtherStatefulConfigurationSupported ? TRUE : FALSE;
  return check(a.setInterface(&n));
}

IpForwardRow initializeIpForwardEntry() { return IpForwardRow{}; }

Result<std::vector<IpForwardRow>> getIpForwardTable2(AddressFamily family) {
  return readTable<MIB_IPFORWARD_TABLE2, IpForwardRow>(
      api().getForwardTable, family, [](const MIB_IPFORWARD_ROW2& r) {
        IpForwardRow row;
        row.InterfaceLuid.Value = r.InterfaceLuid.Value;
        row.InterfaceIndex = r.InterfaceIndex;
        row.DestinationPrefix =
            IPPrefix(fromInet(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength);
        row.NextHop = fromInet(r.NextHop);
        row.Metric = r.Metric;
        return row;
      });
}

namespace {

// A native route row from ours: the interface, the destination and the next
// hop (an invalid next hop is the unspecified address of the destination's
// family, an on-link route).
Result<void> nativeForward(const IpForwardRow& row, MIB_IPFORWARD_ROW2& n) {
  const Api& a = api();
  if (a.initForward == nullptr) return procNotFound();
  a.initForward(&n);
  n.InterfaceLuid = toLuid(row.InterfaceLuid);
  n.InterfaceIndex = row.InterfaceIndex;
  const IPPrefix& dst = row.DestinationPrefix;
  if (!dst.isValid() || !toInet(dst.addr(), n.DestinationPrefix.Prefix)) {
    return ipError(ERROR_INVALID_PARAMETER);
  }
  n.DestinationPrefix.PrefixLength = static_cast<UINT8>(dst.bits());
  IPAddr hop = row.NextHop;
  if (!hop.isValid()) {
    hop = dst.is4() ? IPAddr::from4(uint32_t{0}) : IPAddr::from16(std::array<uint8_t, 16>{});
  }
  if (hop.is4() != dst.is4()) return ipError(ERROR_INVALID_PARAMETER);
  toInet(hop, n.NextHop);
  return success();
}

}  // namespace

Result<void> createIpForwardEntry2(const IpForwardRow& row) {
  const Api& a = api();
  if (a.createForward == nullptr) return procNotFound();
  MIB_IPFORWARD_ROW2 n;
  if (auto r = nativeForward(row, n); !r) return r;
  n.Metric = row.Metric;
  return check(a.createForward(&n));
}

Result<void> deleteIpForwardEntry2(const IpForwardRow& row) {
  const Api& a = api();
  if (a.deleteForward == nullptr) return procNotFound();
  MIB_IPFORWARD_ROW2 n;
  if (auto r = nativeForward(row, n); !r) return r;
  return check(a.deleteForward(&n));
}

Result<void> setInterfaceDnsSettings(const Guid& iface, const DnsInterfaceSettings& settings) {
  const Api& a = api();
  if (a.setDns == nullptr) return procNotFound();
  auto nameServer = win::toWide(settings.NameServer);
  if (!nameServer) return nameServer.error();
  auto searchList = win::toWide(settings.SearchList);
  if (!searchList) return searchList.error();
  // Every field whose flag is not set must be zero.
  DnsInterfaceSettingsV1 s{};
  s.Version = settings.Version;
  s.Flags = settings.Flags;
  if (settings.Flags & dnsSettingNameServer) s.NameServer = nameServer->data();
  if (settings.Flags & dnsSettingSearchList) s.SearchList = searchList->data();
  GUID g{};
  g.Data1 = iface.Data1;
  g.Data2 = iface.Data2;
  g.Data3 = iface.Data3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = iface.Data4[i];
  return check(a.setDns(g, &s));
}

void notifyServiceParamChange(std::string_view serviceName) {
  auto name = win::toWide(serviceName);
  if (!name) return;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return;
  SC_HANDLE svc = ::OpenServiceW(scm, name->c_str(), SERVICE_PAUSE_CONTINUE);
  if (svc != nullptr) {
    SERVICE_STATUS status{};
    ::ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status);  // failures ignored
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
}

}  // namespace vantik::platform
