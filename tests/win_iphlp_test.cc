// The IP Helper calls on Windows, against the machine's own loopback interface:
// only reads, plus a DNS setting on loopback that either takes effect or
// reports the missing call the way the registry fallback expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/iphlp.h"

namespace vantik::platform {
namespace {

const IPAddr kLoopback4 = IPAddr::from4(std::array<uint8_t, 4>{127, 0, 0, 1});

uint32_t indexOf(const AdapterAddresses& a) { return a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex; }

// The adapter that holds 127.0.0.1.
AdapterAddresses loopbackAdapter() {
  auto list = getAdaptersAddresses();
  EXPECT_TRUE(list) << list.error().message();
  if (!list) return {};
  for (const AdapterAddresses& a : *list) {
    for (const AdapterUnicastAddress& u : a.Unicast) {
      if (u.Address.unmap() == kLoopback4) return a;
    }
  }
  ADD_FAILURE() << "no adapter holds 127.0.0.1 among " << list->size();
  return {};
}

TEST(WinIphlp, AdapterListAndConversions) {
  AdapterAddresses lo = loopbackAdapter();
  ASSERT_NE(indexOf(lo), 0u);
  EXPECT_FALSE(lo.FriendlyName.empty());
  for (const AdapterUnicastAddress& u : lo.Unicast) {
    EXPECT_TRUE(u.Address.isValid());
    EXPECT_LE(u.OnLinkPrefixLength, u.Address.bitLen()) << u.Address.toString();
  }

  auto luid = convertInterfaceIndexToLuid(indexOf(lo));
  ASSERT_TRUE(luid) << luid.error().message();
  EXPECT_NE(luid->Value, 0u);
  auto back = convertInterfaceLuidToIndex(*luid);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, indexOf(lo));
  auto guid = convertInterfaceLuidToGuid(*luid);
  ASSERT_TRUE(guid) << guid.error().message();
  EXPECT_NE(*guid, Guid{});

  // Indexes that name no interface fail with the system's text.
  for (uint32_t bad : {0u, 0x7ffffff0u}) {
    auto none = convertInterfaceIndexToLuid(bad);
    ASSERT_FALSE(none) << bad;
    EXPECT_TRUE(none.error().is(ErrorKind::NotFound)) << bad << ": " << none.error().message();
    EXPECT_FALSE(none.error().message().empty());
  }
}

TEST(WinIphlp, UnicastTableMatchesAdapterList) {
  AdapterAddresses lo = loopbackAdapter();
  auto luid = convertInterfaceIndexToLuid(indexOf(lo));
  ASSERT_TRUE(luid) << luid.error().message();

  auto v4 = getUnicastIpAddressTable(AddressFamily::Inet);
  ASSERT_TRUE(v4) << v4.error().message();
  bool found = false;
  for (const UnicastIpAddressRow& r : *v4) {
    EXPECT_TRUE(r.Address.is4()) << r.Address.toString();
    if (r.Address == kLoopback4) {
      found = true;
      EXPECT_EQ(r.InterfaceLuid, *luid);
      EXPECT_EQ(r.InterfaceIndex, indexOf(lo));
      EXPECT_EQ(r.OnLinkPrefixLength, 8);
    }
  }
  EXPECT_TRUE(found) << "127.0.0.1 missing from " << v4->size() << " rows";

  auto all = getUnicastIpAddressTable(AddressFamily::Unspec);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_GE(all->size(), v4->size());
  EXPECT_EQ(std::count_if(all->begin(), all->end(),
                          [](const UnicastIpAddressRow& r) { return r.Address.is4(); }),
            static_cast<std::ptrdiff_t>(v4->size()));
}

TEST(WinIphlp, ForwardTableReads) {
  auto v4 = getIpForwardTable2(AddressFamily::Inet);
  ASSERT_TRUE(v4) << v4.error().message();
  for (const IpForwardRow& r : *v4) {
    EXPECT_TRUE(r.DestinationPrefix.is4()) << r.DestinationPrefix.toString();
    EXPECT_TRUE(r.NextHop.is4()) << r.NextHop.toString();
    EXPECT_NE(r.InterfaceLuid.Value, 0u) << r.DestinationPrefix.toString();
  }
}

// Calls that older systems (and Wine) lack report ERROR_PROC_NOT_FOUND;
// where they exist, they act on loopback: the interface row reads back its
// own LUID, and deleting a route or address that is not there is NotFound.
TEST(WinIphlp, RowCallsWorkOrAreMissing) {
  AdapterAddresses lo = loopbackAdapter();
  auto luid = convertInterfaceIndexToLuid(indexOf(lo));
  ASSERT_TRUE(luid) << luid.error().message();
  auto missingOr = [](const Result<void>& r, ErrorKind kind, const char* what) {
    if (r) return;
    EXPECT_TRUE(r.error().is(ErrorKind::Unsupported) || r.error().is(kind))
        << what << ": " << r.error().message();
  };

  IpInterfaceRow row = initializeIpInterfaceEntry();
  row.Family = AddressFamily::Inet;
  row.InterfaceLuid = *luid;
  auto got = getIpInterfaceEntry(row);
  if (got) {
    EXPECT_EQ(row.InterfaceLuid, *luid);
    EXPECT_EQ(row.InterfaceIndex, indexOf(lo));
  } else {
    EXPECT_TRUE(got.error().is(ErrorKind::Unsupported)) << got.error().message();
  }

  IpForwardRow route = initializeIpForwardEntry();
  route.InterfaceLuid = *luid;
  route.DestinationPrefix = mustParsePrefix("192.0.2.0/24");
  missingOr(deleteIpForwardEntry2(route), ErrorKind::NotFound, "route");

  UnicastIpAddressRow addr = initializeUnicastIpAddressEntry();
  addr.InterfaceLuid = *luid;
  addr.Address = mustParseAddr("192.0.2.1");
  addr.OnLinkPrefixLength = 24;
  missingOr(deleteUnicastIpAddressEntry(addr), ErrorKind::NotFound, "address");

  // Rows that name no destination are refused before any call.
  IpForwardRow bad = initializeIpForwardEntry();
  bad.InterfaceLuid = *luid;
  EXPECT_FALSE(createIpForwardEntry2(bad));
}

TEST(WinIphlp, DnsSettingWorksOrIsMissing) {
  AdapterAddresses lo = loopbackAdapter();
  auto luid = convertInterfaceIndexToLuid(indexOf(lo));
  ASSERT_TRUE(luid) << luid.error().message();
  auto guid = convertInterfaceLuidToGuid(*luid);
  ASSERT_TRUE(guid) << guid.error().message();

  DnsInterfaceSettings s;
  s.Flags = dnsSettingNameServer | dnsSettingSearchList;  // no servers, no suffixes
  auto r = setInterfaceDnsSettings(*guid, s);
  if (!r) {
    EXPECT_TRUE(r.error().is(ErrorKind::Unsupported)) << r.error().message();
    EXPECT_FALSE(r.error().message().empty());
  }
  notifyServiceParamChange("dnscache");  // failures are ignored
  notifyServiceParamChange("no-such-service-vantik");
}

}  // namespace
}  // namespace vantik::platform
