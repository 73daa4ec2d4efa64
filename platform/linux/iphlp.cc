// The IP Helper shapes over rtnetlink and /proc/sys/net.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/iphlp.h"
#include "platform/linux/rtnl.h"

namespace vantik::platform {
namespace {

// Operational states of RFC 2863 as the kernel reports them (IFLA_OPERSTATE).
constexpr uint8_t kOperUnknown = 0;
constexpr uint8_t kOperUp = 6;

// RTEXT_FILTER_SKIP_STATS: link dumps without the (large) statistics.
constexpr uint32_t kSkipStats = 1u << 3;

int toAf(AddressFamily f) {
  switch (f) {
    case AddressFamily::Inet:
      return AF_INET;
    case AddressFamily::Inet6:
      return AF_INET6;
    case AddressFamily::Unspec:
      break;
  }
  return AF_UNSPEC;
}

Error invalidArgument() { return rtnl::sysError(EINVAL); }

// The object itself is there already (not merely one in its way, which the
// kernel also reports as EEXIST).
Error alreadyExists() { return Error(std::strerror(EEXIST), ErrorKind::AlreadyExists, EEXIST); }

// An address from an attribute payload of 4 or 16 bytes; invalid otherwise.
IPAddr addrOf(const rtattr* a) {
  if (a == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(rtnl::Attrs::data(a));
  if (rtnl::Attrs::len(a) == 4)
    return IPAddr::from4(std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]});
  if (rtnl::Attrs::len(a) == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return IPAddr::from16(b);
  }
  return {};
}

// The zero address of a family.
IPAddr zeroOf(int af) {
  return af == AF_INET ? IPAddr::from4(uint32_t{0}) : IPAddr::from16(std::array<uint8_t, 16>{});
}

// The bytes of an address in its own family's length.
void putAddr(rtnl::Request& req, uint16_t type, const IPAddr& a) {
  if (a.is4()) {
    auto b = a.as4();
    req.put(type, b.data(), b.size());
  } else {
    req.put(type, a.as16().data(), 16);
  }
}

bool isUnspecified(const IPAddr& a) {
  return !a.isValid() || a == zeroOf(a.is4() ? AF_INET : AF_INET6);
}

// The interface index a row names: its LUID or, when that is 0, its index.
Result<uint32_t> rowIndex(NetLuid luid, uint32_t index) {
  if (luid.Value != 0) return convertInterfaceLuidToIndex(luid);
  if (index == 0) return rtnl::sysError(ENODEV);
  return index;
}

Result<std::string> nameOfIndex(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) {
    int err = errno;
    return rtnl::sysError(err == ENXIO ? ENODEV : err);
  }
  return std::string(name);
}

// Reads a decimal number from a file under /proc/sys.
Result<uint32_t> readSysctl(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rtnl::sysError(errno);
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  int err = errno;
  ::close(fd);
  if (n < 0) return rtnl::sysError(err);
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

Result<void> writeSysctl(const std::string& path, uint32_t v) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return rtnl::sysError(errno);
  std::string text = std::to_string(v) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return rtnl::sysError(err);
  return success();
}

std::string ipv6Conf(const std::string& ifname, const char* key) {
  return "/proc/sys/net/ipv6/conf/" + ifname + "/" + key;
}

struct LinkInfo {
  uint32_t index = 0;
  std::string name;
  std::string alias;
  uint32_t flags = 0;
  uint8_t operState = kOperUnknown;
  uint32_t mtu = 0;
};

LinkInfo parseLink(const nlmsghdr& h) {
  LinkInfo l;
  const auto* ifi = rtnl::body<ifinfomsg>(h);
  if (ifi == nullptr) return l;
  rtnl::Attrs at = rtnl::Attrs::of<ifinfomsg>(h, IFLA_MAX);
  l.index = static_cast<uint32_t>(ifi->ifi_index);
  l.flags = ifi->ifi_flags;
  l.name = std::string(at.str(IFLA_IFNAME));
  l.alias = std::string(at.str(IFLA_IFALIAS));
  if (const rtattr* a = at.get(IFLA_OPERSTATE); a != nullptr && rtnl::Attrs::len(a) >= 1) {
    l.operState = *static_cast<const uint8_t*>(rtnl::Attrs::data(a));
  }
  l.mtu = at.u32(IFLA_MTU);
  return l;
}

Result<std::vector<LinkInfo>> dumpLinks() {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  rtnl::Request req(RTM_GETLINK, 0, ifi);
  req.putU32(IFLA_EXT_MASK, kSkipStats);
  std::vector<LinkInfo> links;
  auto r = rtnl::dump(req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK) return;
    LinkInfo l = parseLink(h);
    if (l.index != 0) links.push_back(std::move(l));
  });
  if (!r) return r.error();
  return links;
}

Result<LinkInfo> getLink(uint32_t index) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  rtnl::Request req(RTM_GETLINK, 0, ifi);
  req.putU32(IFLA_EXT_MASK, kSkipStats);
  LinkInfo link;
  auto r = rtnl::exec(req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == RTM_NEWLINK) link = parseLink(h);
  });
  if (!r) return r.error();
  if (link.index != index) return rtnl::sysError(ENODEV);
  return link;
}

bool operUp(const LinkInfo& l) {
  if (l.operState == kOperUp) return true;
  // Drivers that keep no operational state (tun, loopback) report "unknown";
  // the kernel's running flag then tells whether the link carries traffic.
  return l.operState == kOperUnknown && (l.flags & IFF_UP) != 0 && (l.flags & IFF_RUNNING) != 0;
}

Result<std::vector<UnicastIpAddressRow>> dumpAddresses(int af) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(af);
  rtnl::Request req(RTM_GETADDR, 0, ifa);
  std::vector<UnicastIpAddressRow> rows;
  auto r = rtnl::dump(req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR) return;
    const auto* m = rtnl::body<ifaddrmsg>(h);
    if (m == nullptr || (m->ifa_family != AF_INET && m->ifa_family != AF_INET6)) return;
    if (af != AF_UNSPEC && m->ifa_family != af) return;
    rtnl::Attrs at = rtnl::Attrs::of<ifaddrmsg>(h, IFA_MAX);
    UnicastIpAddressRow row = initializeUnicastIpAddressEntry();
    row.Address = addrOf(at.has(IFA_LOCAL) ? at.get(IFA_LOCAL) : at.get(IFA_ADDRESS));
    if (!row.Address.isValid()) return;
    row.InterfaceIndex = m->ifa_index;
    row.InterfaceLuid.Value = m->ifa_index;
    row.OnLinkPrefixLength = m->ifa_prefixlen;
    uint32_t flags = at.u32(IFA_FLAGS, m->ifa_flags);
    if (flags & IFA_F_DADFAILED) {
      row.DadState = NlDadState::Duplicate;
    } else if (flags & IFA_F_TENTATIVE) {
      row.DadState = NlDadState::Tentative;
    } else if (flags & IFA_F_DEPRECATED) {
      row.DadState = NlDadState::Deprecated;
    } else {
      row.DadState = NlDadState::Preferred;
    }
    if (const rtattr* ci = at.get(IFA_CACHEINFO);
        ci != nullptr && rtnl::Attrs::len(ci) >= sizeof(ifa_cacheinfo)) {
      ifa_cacheinfo info;
      std::memcpy(&info, rtnl::Attrs::data(ci), sizeof(info));
      row.ValidLifetime = info.ifa_valid;
      row.PreferredLifetime = info.ifa_prefered;
    }
    rows.push_back(row);
  });
  if (!r) return r.error();
  return rows;
}

// Appends the rows of one route message (one per next hop) of the main table.
void parseRoute(const nlmsghdr& h, int af, std::vector<IpForwardRow>& rows) {
  if (h.nlmsg_type != RTM_NEWROUTE) return;
  const auto* m = rtnl::body<rtmsg>(h);
  if (m == nullptr || (m->rtm_family != AF_INET && m->rtm_family != AF_INET6)) return;
  if (af != AF_UNSPEC && m->rtm_family != af) return;
  if (m->rtm_type != RTN_UNICAST) return;
  rtnl::Attrs at = rtnl::Attrs::of<rtmsg>(h, RTA_MAX);
  if (at.u32(RTA_TABLE, m->rtm_table) != RT_TABLE_MAIN) return;

  IpForwardRow base = initializeIpForwardEntry();
  IPAddr dst = at.has(RTA_DST) ? addrOf(at.get(RTA_DST)) : zeroOf(m->rtm_family);
  base.DestinationPrefix = IPPrefix(dst, m->rtm_dst_len);
  if (!base.DestinationPrefix.isValid()) return;
  base.NextHop = zeroOf(m->rtm_family);
  base.Metric = at.u32(RTA_PRIORITY);

  auto gatewayOf = [&](const rtnl::Attrs& a) {
    if (a.has(RTA_GATEWAY)) return addrOf(a.get(RTA_GATEWAY));
    if (const rtattr* via = a.get(RTA_VIA); via != nullptr && rtnl::Attrs::len(via) > 2) {
      const auto* v = static_cast<const rtvia*>(rtnl::Attrs::data(via));
      size_t n = rtnl::Attrs::len(via) - sizeof(v->rtvia_family);
      if ((v->rtvia_family == AF_INET && n == 4) || (v->rtvia_family == AF_INET6 && n == 16)) {
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), v->rtvia_addr, n);
        return n == 4 ? IPAddr::from4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]})
                      : IPAddr::from16(b);
      }
    }
    return zeroOf(m->rtm_family);
  };

  if (const rtattr* mp = at.get(RTA_MULTIPATH); mp != nullptr) {
    const auto* p = static_cast<const char*>(rtnl::Attrs::data(mp));
    size_t left = rtnl::Attrs::len(mp);
    while (left >= sizeof(rtnexthop)) {
      const auto* nh = reinterpret_cast<const rtnexthop*>(p);
      if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
      rtnl::Attrs inner(reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0),
                        nh->rtnh_len - RTNH_LENGTH(0), RTA_MAX);
      IpForwardRow row = base;
      row.InterfaceIndex = static_cast<uint32_t>(nh->rtnh_ifindex);
      row.InterfaceLuid.Value = row.InterfaceIndex;
      row.NextHop = gatewayOf(inner);
      if (row.InterfaceIndex != 0) rows.push_back(row);
      size_t step = RTNH_ALIGN(nh->rtnh_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
    return;
  }
  base.InterfaceIndex = at.u32(RTA_OIF);
  base.InterfaceLuid.Value = base.InterfaceIndex;
  base.NextHop = gatewayOf(at);
  if (base.InterfaceIndex != 0) rows.push_back(base);
}

Result<std::vector<IpForwardRow>> dumpRoutes(int af) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(af);
  rtnl::Request req(RTM_GETROUTE, 0, rtm);
  std::vector<IpForwardRow> rows;
  auto r = rtnl::dump(req, [&](const nlmsghdr& h) { parseRoute(h, af, rows); });
  if (!r) return r.error();
  return rows;
}

// A route request for the main table: destination, interface, metric, and
// the next hop unless it is unspecified.
rtnl::Request routeRequest(uint16_t type, uint16_t flags, const IpForwardRow& row, uint32_t index,
                           bool create) {
  const IPPrefix dst = row.DestinationPrefix.masked();
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(dst.is4() ? AF_INET : AF_INET6);
  rtm.rtm_dst_len = static_cast<uint8_t>(dst.bits());
  rtm.rtm_table = RT_TABLE_MAIN;
  const bool gateway = !isUnspecified(row.NextHop);
  if (create) {
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
  } else {
    rtm.rtm_scope = RT_SCOPE_NOWHERE;  // any scope, protocol and type
  }
  rtnl::Request req(type, flags, rtm);
  putAddr(req, RTA_DST, dst.addr());
  req.putU32(RTA_OIF, index);
  if (create || row.Metric != 0) req.putU32(RTA_PRIORITY, row.Metric);
  if (gateway) {
    if (row.NextHop.is4() == dst.is4()) {
      putAddr(req, RTA_GATEWAY, row.NextHop);
    } else {
      // A next hop of the other family (an IPv4 route through an IPv6 router).
      std::vector<uint8_t> via(sizeof(uint16_t));
      uint16_t fam = row.NextHop.is4() ? AF_INET : AF_INET6;
      std::memcpy(via.data(), &fam, sizeof(fam));
      if (row.NextHop.is4()) {
        auto b = row.NextHop.as4();
        via.insert(via.end(), b.begin(), b.end());
      } else {
        via.insert(via.end(), row.NextHop.as16().begin(), row.NextHop.as16().end());
      }
      req.put(RTA_VIA, via.data(), via.size());
    }
  }
  return req;
}

// FNV-1a, 64 bits.
uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

Result<std::vector<AdapterAddresses>> getAdaptersAddresses() {
  auto links = dumpLinks();
  if (!links) return links.error();
  auto addrs = dumpAddresses(AF_UNSPEC);
  if (!addrs) return addrs.error();
  std::map<uint32_t, std::vector<AdapterUnicastAddress>> byIndex;
  for (const auto& a : *addrs) {
    byIndex[a.InterfaceIndex].push_back({a.Address, a.OnLinkPrefixLength});
  }
  std::vector<AdapterAddresses> out;
  out.reserve(links->size());
  for (const LinkInfo& l : *links) {
    AdapterAddresses a;
    a.FriendlyName = l.alias.empty() ? l.name : l.alias;
    a.IfIndex = l.index;
    a.Ipv6IfIndex = l.index;
    a.OperStatusUp = operUp(l);
    if (auto it = byIndex.find(l.index); it != byIndex.end()) a.Unicast = std::move(it->second);
    out.push_back(std::move(a));
  }
  return out;
}

Result<NetLuid> convertInterfaceIndexToLuid(uint32_t index) {
  if (index == 0) return rtnl::sysError(ENODEV);
  auto name = nameOfIndex(index);
  if (!name) return name.error();
  return NetLuid{index};
}

Result<uint32_t> convertInterfaceLuidToIndex(NetLuid luid) {
  if (luid.Value == 0 || luid.Value > 0x7fffffff) return rtnl::sysError(ENODEV);
  return static_cast<uint32_t>(luid.Value);
}

Result<Guid> convertInterfaceLuidToGuid(NetLuid luid) {
  auto index = convertInterfaceLuidToIndex(luid);
  if (!index) return index.error();
  auto name = nameOfIndex(*index);
  if (!name) return name.error();
  uint64_t h1 = fnv1a64("vantik-ifname-1:" + *name);
  uint64_t h2 = fnv1a64("vantik-ifname-2:" + *name);
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(h1 >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(h2 >> (56 - 8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x80);  // version 8
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  return Guid::fromBytes(b);
}

UnicastIpAddressRow initializeUnicastIpAddressEntry() { return UnicastIpAddressRow{}; }

Result<std::vector<UnicastIpAddressRow>> getUnicastIpAddressTable(AddressFamily family) {
  return dumpAddresses(toAf(family));
}

Result<void> createUnicastIpAddressEntry(const UnicastIpAddressRow& row) {
  auto index = rowIndex(row.InterfaceLuid, row.InterfaceIndex);
  if (!index) return index.error();
  const IPAddr& a = row.Address;
  if (!a.isValid() || row.OnLinkPrefixLength > a.bitLen()) return invalidArgument();
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(a.is4() ? AF_INET : AF_INET6);
  ifa.ifa_prefixlen = row.OnLinkPrefixLength;
  ifa.ifa_index = *index;
  uint32_t flags = 0;
  if (a.is6() && row.DadState == NlDadState::Preferred) flags |= IFA_F_NODAD;
  ifa.ifa_flags = static_cast<uint8_t>(flags);
  rtnl::Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifa);
  putAddr(req, IFA_LOCAL, a);
  putAddr(req, IFA_ADDRESS, a);
  req.putU32(IFA_FLAGS, flags);
  ifa_cacheinfo ci{};
  ci.ifa_valid = row.ValidLifetime == 0 ? infiniteLifetime : row.ValidLifetime;
  ci.ifa_prefered = row.PreferredLifetime > ci.ifa_valid ? ci.ifa_valid : row.PreferredLifetime;
  req.put(IFA_CACHEINFO, &ci, sizeof(ci));
  auto r = rtnl::exec(req);
  if (!r && r.error().code() == EEXIST) return alreadyExists();
  return r;
}

Result<void> deleteUnicastIpAddressEntry(const UnicastIpAddressRow& row) {
  auto index = rowIndex(row.InterfaceLuid, row.InterfaceIndex);
  if (!index) return index.error();
  const IPAddr& a = row.Address;
  if (!a.isValid()) return invalidArgument();
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(a.is4() ? AF_INET : AF_INET6);
  ifa.ifa_prefixlen = row.OnLinkPrefixLength;
  ifa.ifa_index = *index;
  rtnl::Request req(RTM_DELADDR, 0, ifa);
  putAddr(req, IFA_LOCAL, a);
  return rtnl::exec(req);
}

IpInterfaceRow initializeIpInterfaceEntry() { return IpInterfaceRow{}; }

Result<void> getIpInterfaceEntry(IpInterfaceRow& row) {
  auto index = rowIndex(row.InterfaceLuid, row.InterfaceIndex);
  if (!index) return index.error();
  auto link = getLink(*index);
  if (!link) return link.error();
  row.InterfaceIndex = *index;
  row.InterfaceLuid.Value = *index;
  row.UseAutomaticMetric = false;
  row.Metric = 0;
  row.SitePrefixLength = 0;
  row.ManagedAddressConfigurationSupported = false;
  row.OtherStatefulConfigurationSupported = false;
  switch (row.Family) {
    case AddressFamily::Inet:
      row.NlMtu = link->mtu;
      row.DadTransmits = 0;
      return success();
    case AddressFamily::Inet6: {
      auto mtu = readSysctl(ipv6Conf(link->name, "mtu"));
      if (!mtu) return mtu.error();
      auto dad = readSysctl(ipv6Conf(link->name, "dad_transmits"));
      if (!dad) return dad.error();
      row.NlMtu = *mtu;
      row.DadTransmits = *dad;
      return success();
    }
    case AddressFamily::Unspec:
      break;
  }
  return invalidArgument();
}

Result<void> setIpInterfaceEntry(const IpInterfaceRow& row) {
  IpInterfaceRow cur = initializeIpInterfaceEntry();
  cur.Family = row.Family;
  cur.InterfaceLuid = row.InterfaceLuid;
  cur.InterfaceIndex = row.InterfaceIndex;
  if (auto r = getIpInterfaceEntry(cur); !r) return r;
  if (row.Family == AddressFamily::Inet) {
    if (row.NlMtu != 0 && row.NlMtu != cur.NlMtu) {
      ifinfomsg ifi{};
      ifi.ifi_family = AF_UNSPEC;
      ifi.ifi_index = static_cast<int>(cur.InterfaceIndex);
      rtnl::Request req(RTM_NEWLINK, 0, ifi);
      req.putU32(IFLA_MTU, row.NlMtu);
      if (auto r = rtnl::exec(req); !r) return r;
    }
    return success();
  }
  auto name = nameOfIndex(cur.InterfaceIndex);
  if (!name) return name.error();
  if (row.NlMtu != 0 && row.NlMtu != cur.NlMtu) {
    if (auto r = writeSysctl(ipv6Conf(*name, "mtu"), row.NlMtu); !r) return r;
  }
  if (row.DadTransmits != cur.DadTransmits) {
    if (auto r = writeSysctl(ipv6Conf(*name, "dad_transmits"), row.DadTransmits); !r) return r;
  }
  return success();
}

IpForwardRow initializeIpForwardEntry() { return IpForwardRow{}; }

Result<std::vector<IpForwardRow>> getIpForwardTable2(AddressFamily family) {
  return dumpRoutes(toAf(family));
}

Result<void> createIpForwardEntry2(const IpForwardRow& row) {
  auto index = rowIndex(row.InterfaceLuid, row.InterfaceIndex);
  if (!index) return index.error();
  if (!row.DestinationPrefix.isValid()) return invalidArgument();
  auto req = routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row, *index, true);
  auto r = rtnl::exec(req);
  if (r || r.error().code() != EEXIST) return r;
  // The slot of this prefix and metric is taken: by this very route (which
  // counts as "already exists"), or by a route elsewhere, which stays an error.
  const IPPrefix dst = row.DestinationPrefix.masked();
  const IPAddr hop =
      isUnspecified(row.NextHop) ? zeroOf(dst.is4() ? AF_INET : AF_INET6) : row.NextHop;
  auto table = dumpRoutes(dst.is4() ? AF_INET : AF_INET6);
  if (!table) return r;
  for (const IpForwardRow& t : *table) {
    if (t.DestinationPrefix == dst && t.InterfaceIndex == *index && t.NextHop == hop) {
      return alreadyExists();
    }
  }
  return r;
}

Result<void> deleteIpForwardEntry2(const IpForwardRow& row) {
  auto index = rowIndex(row.InterfaceLuid, row.InterfaceIndex);
  if (!index) return index.error();
  if (!row.DestinationPrefix.isValid()) return invalidArgument();
  auto req = routeRequest(RTM_DELROUTE, 0, row, *index, false);
  return rtnl::exec(req);
}

Result<void> setInterfaceDnsSettings(const Guid&, const DnsInterfaceSettings&) {
  return Error("SetInterfaceDnsSettings is not available on this system", ErrorKind::Unsupported);
}

void notifyServiceParamChange(std::string_view) {}

}  // namespace vantik::platform
