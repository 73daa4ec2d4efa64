#include "engine/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vantik {
namespace {

IPAddr addr(std::string_view s) { return mustParseAddr(s); }
IPPrefix prefix(std::string_view s) { return mustParsePrefix(s); }

std::vector<std::string> texts(const std::vector<IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.toString());
  return out;
}

// Half-open ranges [first, second) over the 32-bit address space.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

std::pair<uint64_t, uint64_t> range(const IPPrefix& p) {
  uint64_t start = p.addr().toUint32();
  return {start, start + (uint64_t{1} << (32 - p.bits()))};
}

Ranges merged(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.first <= out.back().second) {
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// Everything minus the exclusions, by interval arithmetic.
Ranges complement(const std::vector<IPPrefix>& exclusions) {
  Ranges ex;
  for (const auto& e : exclusions) ex.push_back(range(e));
  Ranges out;
  uint64_t at = 0;
  for (const auto& x : merged(ex)) {
    if (x.first > at) out.push_back({at, x.first});
    at = std::max(at, x.second);
  }
  if (at < (uint64_t{1} << 32)) out.push_back({at, uint64_t{1} << 32});
  return out;
}

std::vector<IPPrefix> exclusionsFor(const IPAddr& server) {
  std::vector<IPPrefix> ex;
  for (auto r : excludedRanges) ex.push_back(prefix(r));
  if (server.is4()) ex.emplace_back(server, 32);
  return ex;
}

bool insideExcludedRange(const IPAddr& a) {
  for (auto r : excludedRanges) {
    if (prefix(r).contains(a)) return true;
  }
  return false;
}

// The list for a server inside an excluded range: the routes without a host exclusion.
const std::vector<IPPrefix>& baseRoutes() {
  static const std::vector<IPPrefix> base = tunnelRoutes(addr("203.0.113.7"));
  return base;
}

// Every property the route list must have for this server.
void checkRoutes(const IPAddr& server) {
  SCOPED_TRACE(server.toString());
  std::vector<IPPrefix> routes = tunnelRoutes(server);
  std::vector<IPPrefix> exclusions = exclusionsFor(server);

  Ranges got;
  int hosts = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const IPPrefix& p = routes[i];
    ASSERT_TRUE(p.is4()) << p.toString();
    EXPECT_GE(p.bits(), 3) << p.toString();
    EXPECT_EQ(p.masked(), p) << p.toString();
    // Largest aligned block: one bit shorter would reach an exclusion.
    IPPrefix parent = IPPrefix(p.addr(), p.bits() - 1).masked();
    EXPECT_TRUE(std::any_of(exclusions.begin(), exclusions.end(),
                            [&](const IPPrefix& e) { return parent.overlaps(e); }))
        << p.toString() << " is not maximal";
    if (i > 0) {
      EXPECT_GE(range(p).first, range(routes[i - 1]).second)
          << routes[i - 1].toString() << " then " << p.toString();
    }
    if (p.bits() == 32) ++hosts;
    got.push_back(range(p));
  }
  EXPECT_EQ(merged(got), complement(exclusions));

  if (!server.is4() || insideExcludedRange(server)) {
    EXPECT_EQ(texts(routes), texts(baseRoutes()));
    EXPECT_EQ(hosts, 0);
    return;
  }
  auto holder = std::find_if(baseRoutes().begin(), baseRoutes().end(),
                             [&](const IPPrefix& p) { return p.contains(server); });
  ASSERT_NE(holder, baseRoutes().end());
  EXPECT_EQ(routes.size(), size_t(174 - holder->bits()));
  EXPECT_LE(routes.size(), 171u);
  EXPECT_EQ(hosts, 1);
  IPPrefix neighbour(IPAddr::from4(server.toUint32() ^ 1u), 32);
  EXPECT_NE(std::find(routes.begin(), routes.end(), neighbour), routes.end())
      << neighbour.toString();
}

TEST(SubtractPrefix, TenSlashEightFromEverything) {
  EXPECT_EQ(texts(subtractPrefix(prefix("0.0.0.0/0"), prefix("10.0.0.0/8"))),
            (std::vector<std::string>{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6",
                                      "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"}));
}

TEST(SubtractPrefix, WholeDisjointAndSplitCases) {
  struct Case {
    const char* p;
    const char* e;
    std::vector<std::string> want;
  } cases[] = {
      {"10.1.0.0/16", "10.0.0.0/8", {}},              // p inside e
      {"10.0.0.0/8", "10.0.0.0/8", {}},               // equal
      {"10.0.0.0/8", "10.99.0.0/8", {}},              // e with host bits still covers p
      {"11.0.0.0/8", "10.0.0.0/8", {"11.0.0.0/8"}},   // disjoint
      {"10.0.0.0/8", "11.0.0.1/32", {"10.0.0.0/8"}},  // disjoint
      {"1.2.3.0/24", "::/0", {"1.2.3.0/24"}},         // other family removes nothing
      {"128.0.0.0/1",
       "255.255.255.255/32",
       {"128.0.0.0/2",        "192.0.0.0/3",        "224.0.0.0/4",        "240.0.0.0/5",
        "248.0.0.0/6",        "252.0.0.0/7",        "254.0.0.0/8",        "255.0.0.0/9",
        "255.128.0.0/10",     "255.192.0.0/11",     "255.224.0.0/12",     "255.240.0.0/13",
        "255.248.0.0/14",     "255.252.0.0/15",     "255.254.0.0/16",     "255.255.0.0/17",
        "255.255.128.0/18",   "255.255.192.0/19",   "255.255.224.0/20",   "255.255.240.0/21",
        "255.255.248.0/22",   "255.255.252.0/23",   "255.255.254.0/24",   "255.255.255.0/25",
        "255.255.255.128/26", "255.255.255.192/27", "255.255.255.224/28", "255.255.255.240/29",
        "255.255.255.248/30", "255.255.255.252/31", "255.255.255.254/32"}},
      {"5.6.7.8/30", "5.6.7.10/31", {"5.6.7.8/31"}},
      // A p given with host bits set still splits into its two real halves.
      {"10.128.0.0/8", "10.0.0.0/9", {"10.128.0.0/9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(subtractPrefix(prefix(c.p), prefix(c.e))), c.want) << c.p << " - " << c.e;
  }
}

TEST(TunnelRoutes, ServerInsideAnExcludedRange) {
  std::vector<std::string> got = texts(tunnelRoutes(addr("203.0.113.7")));
  ASSERT_EQ(got.size(), 143u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 15),
            (std::vector<std::string>{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6",
                                      "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/3", "96.0.0.0/6",
                                      "100.0.0.0/10", "100.128.0.0/9", "101.0.0.0/8", "102.0.0.0/7",
                                      "104.0.0.0/5", "112.0.0.0/4", "128.0.0.0/3"}));
  EXPECT_EQ(std::vector<std::string>(got.end() - 5, got.end()),
            (std::vector<std::string>{"203.32.0.0/11", "203.64.0.0/10", "203.128.0.0/9",
                                      "204.0.0.0/6", "208.0.0.0/4"}));
  EXPECT_EQ(texts(tunnelRoutes(addr("192.168.1.10"))), got);
}

TEST(TunnelRoutes, ServerOutsideReplacesItsBlock) {
  std::vector<std::string> base = texts(baseRoutes());
  std::vector<std::string> got = texts(tunnelRoutes(addr("5.6.7.8")));
  ASSERT_EQ(got.size(), 169u);
  std::vector<std::string> want = {
      "0.0.0.0/6",   "4.0.0.0/8",    "5.0.0.0/14",   "5.4.0.0/15",  "5.6.0.0/22",  "5.6.4.0/23",
      "5.6.6.0/24",  "5.6.7.0/29",   "5.6.7.9/32",   "5.6.7.10/31", "5.6.7.12/30", "5.6.7.16/28",
      "5.6.7.32/27", "5.6.7.64/26",  "5.6.7.128/25", "5.6.8.0/21",  "5.6.16.0/20", "5.6.32.0/19",
      "5.6.64.0/18", "5.6.128.0/17", "5.7.0.0/16",   "5.8.0.0/13",  "5.16.0.0/12", "5.32.0.0/11",
      "5.64.0.0/10", "5.128.0.0/9",  "6.0.0.0/7"};
  want.insert(want.end(), base.begin() + 1, base.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(tunnelRoutes(addr("8.8.8.8")).size(), 167u);
}

TEST(TunnelRoutes, NonIPv4ServerAddsNoHostExclusion) {
  std::vector<std::string> base = texts(baseRoutes());
  EXPECT_EQ(texts(tunnelRoutes(IPAddr())), base);
  EXPECT_EQ(texts(tunnelRoutes(addr("2001:db8::1"))), base);
  // Callers unmap first; a mapped address as such is not IPv4.
  EXPECT_EQ(texts(tunnelRoutes(addr("::ffff:5.6.7.8"))), base);
}

TEST(TunnelRoutes, PropertiesHoldForManyServers) {
  const char* fixed[] = {"5.6.7.8",     "5.6.7.1",         "8.8.8.8",         "1.1.1.1",
                         "0.0.0.0",     "0.0.0.1",         "127.0.0.1",       "9.255.255.255",
                         "11.0.0.0",    "100.63.255.255",  "100.128.0.0",     "192.168.1.10",
                         "203.0.113.7", "223.255.255.255", "255.255.255.255", "224.0.0.1",
                         "192.0.1.255", "198.17.255.255",  "198.20.0.0",      "172.32.0.0"};
  for (const char* s : fixed) checkRoutes(addr(s));
  std::mt19937 rng(20240611);
  for (int i = 0; i < 300; ++i) checkRoutes(IPAddr::from4(static_cast<uint32_t>(rng())));
  // Servers drawn from the lower half, where most of the route list lies.
  for (int i = 0; i < 100; ++i) checkRoutes(IPAddr::from4(static_cast<uint32_t>(rng()) >> 1));
}

TEST(TunnelRoutes, ServerNeighbourIsTheOnlyHostRoute) {
  for (const char* s : {"5.6.7.8", "5.6.7.1"}) {
    std::vector<IPPrefix> hosts;
    for (const auto& p : tunnelRoutes(addr(s))) {
      if (p.bits() == 32) hosts.push_back(p);
    }
    EXPECT_EQ(texts(hosts), (std::vector<std::string>{s == std::string("5.6.7.8") ? "5.6.7.9/32"
                                                                                  : "5.6.7.0/32"}));
  }
}

TEST(TunnelCandidates, FixedListInsideExcludedRanges) {
  EXPECT_EQ(texts(tunnelCandidates()),
            (std::vector<std::string>{"10.111.222.1/24", "172.16.9.1/24", "192.168.20.1/24",
                                      "169.254.19.1/24"}));
  for (const auto& c : tunnelCandidates()) {
    EXPECT_TRUE(insideExcludedRange(c.addr())) << c.toString();
    for (const auto& r : tunnelRoutes(addr("5.6.7.8"))) {
      EXPECT_FALSE(r.overlaps(c)) << r.toString() << " routes " << c.toString();
    }
  }
}

TEST(ChooseTunnelAddress, SkipsCandidatesThatCollide) {
  struct Case {
    const char* name;
    std::vector<const char*> others;
    const char* want;
  } cases[] = {
      {"nothing else", {}, "10.111.222.1/24"},
      {"home network elsewhere", {"192.168.1.23/24", "100.70.1.2/10"}, "10.111.222.1/24"},
      {"a 10/8 network", {"10.1.2.3/8"}, "172.16.9.1/24"},
      {"the same /24, other host", {"10.111.222.77/24"}, "172.16.9.1/24"},
      {"a neighbouring /24", {"10.111.223.1/24"}, "10.111.222.1/24"},
      {"a host route inside", {"10.111.222.200/32"}, "172.16.9.1/24"},
      {"three private networks",
       {"10.0.0.2/8", "172.16.0.1/12", "192.168.20.5/24"},
       "169.254.19.1/24"},
      {"link-local only", {"169.254.7.9/16"}, "10.111.222.1/24"},
      {"all four taken",
       {"10.0.0.2/8", "172.16.0.1/12", "192.168.20.5/24", "169.254.7.9/16"},
       "10.111.222.1/24"},
      {"a length-0 prefix", {"192.0.2.1/0"}, "10.111.222.1/24"},
      {"IPv6 never collides", {"::/0", "::ffff:10.111.222.1/120", "fe80::1/64"}, "10.111.222.1/24"},
      {"IPv6 beside a 10/8 network", {"::/0", "10.9.9.9/8"}, "172.16.9.1/24"},
  };
  for (const auto& c : cases) {
    std::vector<IPPrefix> others;
    for (const char* o : c.others) others.push_back(prefix(o));
    EXPECT_EQ(chooseTunnelAddress(others).toString(), c.want) << c.name;
  }
  // The fallback and every choice is the candidate itself, address unmasked.
  EXPECT_EQ(chooseTunnelAddress({}), tunnelCandidates()[0]);
  EXPECT_EQ(chooseTunnelAddress({IPPrefix(), IPPrefix(addr("10.0.0.1"), 40)}),
            tunnelCandidates()[0]);
}

}  // namespace
}  // namespace vantik
