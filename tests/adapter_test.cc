// The tunnel adapter's IP configuration against the real kernel, inside a
// network namespace of the test's own: TUN adapters, addresses, interface
// parameters, routes, the DNS fallback in the registry store, the adapter
// lookups and the default interface. Interfaces other than the TUN adapters
// are veth pairs made with iproute2, which also reads the results back.
#include "engine/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/routes.h"
#include "platform/registry.h"
#include "platform/tun.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/shell.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

std::string gSkip;  // why these tests cannot run here, empty when they can

namespace fs = std::filesystem;

using namespace testutil;

fs::path tempDir() {
  static const fs::path dir = makeTempDir("adapter_test.");
  return dir;
}

void sh(const std::string& cmd) {
  Ran r = run(cmd);
  ASSERT_EQ(r.status, 0) << cmd << ": " << r.out;
}

// The main table's routes through an interface, "default" written in full;
// all of them, or the static ones the adapter's configuration adds.
const RouteQuery kAll{.defaultInFull = true};
const RouteQuery kStatic{.proto = "static", .defaultInFull = true};

std::set<std::string> texts(const std::vector<IPPrefix>& ps) {
  std::set<std::string> out;
  for (const auto& p : ps) out.insert(p.toString());
  return out;
}

std::unique_ptr<platform::TunAdapter> makeAdapter(const std::string& name) {
  auto a = platform::createTunAdapter(name, "Vantik", platform::Guid{});
  EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error().message());
  return a.ok() ? std::move(*a) : nullptr;
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    platform::setRegistryRoot((tempDir() / "registry").string());
    logdetail::openLogIn((tempDir() / "logs").string());
  }
  void TearDown() override {
    for (const auto& v : veths_) run("ip link del " + v);
    logdetail::closeLog();
  }

  // A veth pair name/name+"p", both ends up, the first end with an alias.
  void veth(const std::string& name, const std::string& alias) {
    sh(format("ip link add %s type veth peer name %sp", name, name));
    veths_.push_back(name);
    sh(format("ip link set %s alias %q", name, alias));
    sh(format("ip link set %s up && ip link set %sp up", name, name));
  }

  std::vector<std::string> veths_;
};

// Builds an ICMP echo request from 10.111.222.7 to 10.111.222.1.
std::vector<uint8_t> echoRequest(uint16_t id) {
  std::vector<uint8_t> p(28, 0);
  auto checksum = [&](size_t from, size_t len) {
    uint32_t sum = 0;
    for (size_t i = from; i < from + len; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  const uint8_t src[4] = {10, 111, 222, 7}, dst[4] = {10, 111, 222, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  uint16_t c = checksum(0, 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = 8;  // echo request
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  p[27] = 1;  // sequence 1
  c = checksum(20, 8);
  p[22] = static_cast<uint8_t>(c >> 8);
  p[23] = static_cast<uint8_t>(c);
  return p;
}

TEST_F(AdapterTest, TunAdapterLifecycleAndRing) {
  auto adapter = makeAdapter("Vantik Test");
  ASSERT_TRUE(adapter);
  const std::string dev = devByIndex(adapter->luid().Value);
  ASSERT_FALSE(dev.empty());
  const JsonValue links = ipJson("link show dev " + dev);
  const auto& link = links.asArray();
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(str(link[0], "ifalias"), "Vantik Test");
  EXPECT_EQ(str(link[0], "link_type"), "none");  // layer 3, no packet information

  // One adapter per name; opening finds it by its whole friendly name.
  EXPECT_FALSE(platform::createTunAdapter("Vantik Test", "Vantik", platform::Guid{}).ok());
  auto opened = platform::openTunAdapter("Vantik Test");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)->luid(), adapter->luid());
  auto missing = platform::openTunAdapter("Vantik test");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // The GUID follows the interface, and only it.
  auto g1 = platform::convertInterfaceLuidToGuid(adapter->luid());
  auto g2 = platform::convertInterfaceLuidToGuid(adapter->luid());
  ASSERT_TRUE(g1.ok() && g2.ok());
  EXPECT_EQ(*g1, *g2);
  EXPECT_EQ(g1->toString().size(), 38u);
  auto other = makeAdapter("Vantik Test 2");
  ASSERT_TRUE(other);
  EXPECT_NE(*platform::convertInterfaceLuidToGuid(other->luid()), *g1);

  EXPECT_FALSE(adapter->startSession(12345).ok());  // not a power of two
  auto session = adapter->startSession(platform::tunMinRingCapacity);
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_FALSE((*opened)->startSession(platform::tunMinRingCapacity).ok());  // one session

  // An empty ring is its own condition, not a failure. (The kernel may have
  // sent its own packets, such as IPv6 router solicitations, meanwhile.)
  auto none = (*session)->receivePacket();
  for (int i = 0; i < 100 && none.ok(); ++i) {
    (*session)->releaseReceivePacket(*none);
    none = (*session)->receivePacket();
  }
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorKind::Empty)) << none.error().message();

  // A cancelled context ends a long wait.
  {
    auto cc = withCancel(Context::background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cc.cancel();
    });
    auto start = Clock::now();
    // Packets of the kernel's own may end a wait first; they are taken out.
    int waits = 0;
    while (waits++ < 100 && (*session)->waitReadable(cc.ctx, 60s)) {
      for (auto p = (*session)->receivePacket(); p.ok(); p = (*session)->receivePacket()) {
        (*session)->releaseReceivePacket(*p);
      }
    }
    EXPECT_TRUE(cc.ctx.cancelled());
    EXPECT_LT(Clock::now() - start, 30s);
    canceller.join();
  }

  // The ring bounds the send packets allocated and not yet sent.
  auto a1 = (*session)->allocateSendPacket(60000);
  auto a2 = (*session)->allocateSendPacket(60000);
  ASSERT_TRUE(a1.ok() && a2.ok());
  auto full = (*session)->allocateSendPacket(20000);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(ErrorKind::Full)) << full.error().message();

  // A packet sent into the adapter reaches the kernel, whose answer comes out
  // of the ring.
  auto row = platform::initializeUnicastIpAddressEntry();
  row.InterfaceLuid = adapter->luid();
  row.Address = mustParseAddr("10.111.222.1");
  row.OnLinkPrefixLength = 24;
  row.DadState = platform::NlDadState::Preferred;
  ASSERT_TRUE(platform::createUnicastIpAddressEntry(row).ok());
  (*session)->sendPacket(*a1);  // not a valid packet: the kernel drops it
  (*session)->sendPacket(*a2);
  const auto request = echoRequest(0x5a17);
  auto out = (*session)->allocateSendPacket(request.size());
  ASSERT_TRUE(out.ok());
  std::copy(request.begin(), request.end(), out->begin());
  (*session)->sendPacket(*out);

  bool replied = false;
  const auto deadline = Clock::now() + 10s;
  while (!replied && Clock::now() < deadline) {
    auto p = (*session)->receivePacket();
    if (!p.ok()) {
      ASSERT_TRUE(p.error().is(ErrorKind::Empty)) << p.error().message();
      (*session)->waitReadable(Context::background(), 250ms);
      continue;
    }
    const auto& b = *p;
    replied = b.size() >= 28 && b[0] >> 4 == 4 && b[9] == 1 && b[20] == 0 && b[24] == 0x5a &&
              b[25] == 0x17 && b[12] == 10 && b[15] == 1 && b[19] == 7;
    (*session)->releaseReceivePacket(b);
  }
  EXPECT_TRUE(replied);

  (*session)->end();
  opened->reset();  // an opened handle leaves the adapter in place
  EXPECT_EQ(ipJson("link show dev " + dev).asArray().size(), 1u);
  adapter->close();  // the creating handle deletes it
  EXPECT_NE(run("ip link show dev " + dev).status, 0);
}

TEST_F(AdapterTest, NextAdapterAlternatesAroundLeftovers) {
  ManagerHooks hooks;
  hooks.adapterExists = adapterExists;
  {
    Manager m(hooks);  // no adapter exists
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN 2");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN");
    // Only whole names with their letter case count.
    auto lower = makeAdapter("vantik vpn");
    auto longer = makeAdapter("Vantik VPN 22");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN 2");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN");
    // Last "Vantik VPN", only "Vantik VPN 2" taken: the same name again.
    auto second = makeAdapter("Vantik VPN 2");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN");
    // Both taken: the other one than last time.
    auto first = makeAdapter("Vantik VPN");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN 2");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN");
  }
  {
    auto leftover = makeAdapter("Vantik VPN");
    Manager m(hooks);  // a leftover "Vantik VPN" and no last name
    EXPECT_TRUE(adapterExists("Vantik VPN"));
    EXPECT_FALSE(adapterExists("Vantik VPN 2"));
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN 2");
    EXPECT_EQ(m.nextAdapter(), "Vantik VPN 2");
  }
}

TEST_F(AdapterTest, AdapterLUIDWaitsForTheAdapter) {
  std::unique_ptr<platform::TunAdapter> late;
  std::thread maker([&] {
    std::this_thread::sleep_for(2s);
    late = makeAdapter("Vantik VPN");
  });
  auto start = Clock::now();
  auto luid = adapterLUID(Context::background(), "Vantik VPN");
  auto waited = Clock::now() - start;
  maker.join();
  ASSERT_TRUE(luid.ok()) << luid.error().message();
  ASSERT_TRUE(late);
  EXPECT_EQ(*luid, late->luid());
  EXPECT_GE(waited, 1900ms);

  start = Clock::now();
  auto never = adapterLUID(Context::background(), "Vantik VPN 2");
  waited = Clock::now() - start;
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().message(), "The VPN adapter didn't appear.");
  EXPECT_GE(waited, 4900ms);  // 50 lookups, 100 ms apart
  EXPECT_LT(waited, 30s);

  auto cc = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cc.cancel();
  });
  auto cancelled = adapterLUID(cc.ctx, "Vantik VPN 2");
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
}

TEST_F(AdapterTest, ConfigureAndClearAdapter) {
  auto adapter = makeAdapter("Vantik VPN");
  ASSERT_TRUE(adapter);
  auto session = adapter->startSession(0x400000);
  ASSERT_TRUE(session.ok());
  auto luid = adapterLUID(Context::background(), "Vantik VPN");
  ASSERT_TRUE(luid.ok());
  const std::string dev = devByIndex(luid->Value);
  const bool v6 = hasIPv6(dev);

  // Leftovers of an earlier configuration: another address, another MTU.
  auto stale = platform::initializeUnicastIpAddressEntry();
  stale.InterfaceLuid = *luid;
  stale.Address = mustParseAddr("10.9.9.9");
  stale.OnLinkPrefixLength = 16;
  ASSERT_TRUE(platform::createUnicastIpAddressEntry(stale).ok());
  // Again: of kind AlreadyExists, with the system's own code.
  auto again = platform::createUnicastIpAddressEntry(stale);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::AlreadyExists)) << again.error().message();
  EXPECT_EQ(again.error().nativeCode(), EEXIST);
  auto dnsCall = platform::setInterfaceDnsSettings(platform::Guid{}, {});
  ASSERT_FALSE(dnsCall.ok());
  EXPECT_TRUE(dnsCall.error().is(ErrorKind::Unsupported)) << dnsCall.error().message();
  auto mtu = platform::initializeIpInterfaceEntry();
  mtu.Family = platform::AddressFamily::Inet;
  mtu.InterfaceLuid = *luid;
  ASSERT_TRUE(platform::getIpInterfaceEntry(mtu).ok());
  mtu.NlMtu = 9000;
  ASSERT_TRUE(platform::setIpInterfaceEntry(mtu).ok());

  const auto tunnel = mustParsePrefix("10.111.222.1/24");
  const auto v4routes = tunnelRoutes(mustParseAddr("5.6.7.8"));
  ASSERT_EQ(v4routes.size(), 169u);
  const std::vector<IPAddr> dns = {mustParseAddr("1.1.1.1"), mustParseAddr("2606:4700::1111"),
                                   mustParseAddr("8.8.8.8")};
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                          platform::convertInterfaceLuidToGuid(*luid)->toString();

  // Twice: the second run finds every route already there, which is no error.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = configureAdapter(*luid, tunnel, v4routes, true, dns);
    ASSERT_TRUE(r.ok()) << r.error().message();

    EXPECT_EQ(addrList(dev, 4), std::vector<std::string>{"10.111.222.1/24"});
    const JsonValue link = ipJson("link show dev " + dev);
    ASSERT_EQ(link.asArray().size(), 1u);
    EXPECT_EQ(link.asArray()[0].find("mtu")->asInt(), 1500);
    EXPECT_EQ(routes(dev, 4, kStatic), texts(v4routes));
    const JsonValue list = ipJson("-4 route show table main proto static dev " + dev);
    for (const auto& rt : list.asArray()) {
      EXPECT_EQ(rt.find("metric"), nullptr) << "metric 0 is not shown";
    }
    if (v6) {
      EXPECT_EQ(addrList(dev, 6), std::vector<std::string>{"fd76:616e:7469::1/64"});
      EXPECT_EQ(routes(dev, 6, kStatic), texts(ipv6Routes()));
      EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/" + dev + "/dad_transmits"), "0");
    }
    auto k = platform::openKey(key, platform::RegAccess::Read);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ((*k)->value("NameServer")->text, "1.1.1.1,8.8.8.8");
    EXPECT_EQ((*k)->value("SearchList")->text, "");
  }
  EXPECT_EQ(recentLog(1 << 16).find("IPv6"), std::string::npos) << recentLog(1 << 16);

  clearAdapter("Vantik VPN");
  EXPECT_TRUE(addrList(dev, 4).empty());
  EXPECT_TRUE(addrList(dev, 6).empty());
  EXPECT_TRUE(routes(dev, 4, kAll).empty());
  EXPECT_TRUE(routes(dev, 6, kAll).empty());
  auto k = platform::openKey(key, platform::RegAccess::Read);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)->value("NameServer")->text, "");

  // DNS-only mode: no routes, no IPv6, its own DNS address.
  ASSERT_TRUE(configureAdapter(*luid, tunnel, {}, false, {mustParseAddr("10.111.222.53")}).ok());
  EXPECT_EQ(addrList(dev, 4), std::vector<std::string>{"10.111.222.1/24"});
  EXPECT_TRUE(routes(dev, 4, kStatic).empty());
  EXPECT_TRUE(addrList(dev, 6).empty());
  EXPECT_EQ((*platform::openKey(key, platform::RegAccess::Read))->value("NameServer")->text,
            "10.111.222.53");

  clearAdapter("Vantik VPN 2");  // no such adapter: nothing happens
  EXPECT_EQ(addrList(dev, 4), std::vector<std::string>{"10.111.222.1/24"});
}

TEST_F(AdapterTest, RouteFailuresNameThePrefixAndKeepEarlierRoutes) {
  auto adapter = makeAdapter("Vantik VPN");
  ASSERT_TRUE(adapter);
  auto session = adapter->startSession(platform::tunMinRingCapacity);
  ASSERT_TRUE(session.ok());
  const NetLuid luid = adapter->luid();
  const std::string dev = devByIndex(luid.Value);

  // Another interface holds 3.0.0.0/8 with metric 0.
  veth("lan0", "LAN");
  sh("ip route add 3.0.0.0/8 dev lan0");
  const IPAddr any4 = IPAddr::from4(uint32_t{0});
  auto r = addRoutes(
      luid,
      {mustParsePrefix("1.0.0.0/8"), mustParsePrefix("3.0.0.0/8"), mustParsePrefix("4.0.0.0/8")},
      any4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "3.0.0.0/8: File exists");
  EXPECT_EQ(routes(dev, 4, kStatic), std::set<std::string>{"1.0.0.0/8"});

  // An adapter that is gone: every step names its own part.
  const NetLuid gone{987654};
  auto bad = addRoutes(gone, {mustParsePrefix("2.0.0.0/8")}, any4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "2.0.0.0/8: No such device");
  auto conf = configureAdapter(gone, mustParsePrefix("10.111.222.1/24"), {}, false, {});
  ASSERT_FALSE(conf.ok());
  EXPECT_EQ(conf.error().message().rfind("address: ", 0), 0u) << conf.error().message();
  auto conf2 =
      configureAdapter(luid, mustParsePrefix("10.111.222.1/24"),
                       {mustParsePrefix("1.0.0.0/8"), mustParsePrefix("3.0.0.0/8")}, false, {});
  ASSERT_FALSE(conf2.ok());
  EXPECT_EQ(conf2.error().message(), "routes: 3.0.0.0/8: File exists");
  ASSERT_NE(conf2.error().cause(), nullptr);
  EXPECT_EQ(conf2.error().cause()->message(), "3.0.0.0/8: File exists");
}

TEST_F(AdapterTest, OtherAddressesLeaveTheTunnelAdaptersOut) {
  sh("ip link set lo up");
  veth("lan0", "LAN");
  sh("ip addr add 10.1.2.3/8 dev lan0 && ip addr add 192.168.5.4/24 dev lan0");
  sh("ip -6 addr add fd00::5/64 dev lan0 nodad");
  auto first = makeAdapter("Vantik VPN");
  auto second = makeAdapter("Vantik VPN 2");
  ASSERT_TRUE(first && second);
  for (auto* a : {first.get(), second.get()}) {
    auto row = platform::initializeUnicastIpAddressEntry();
    row.InterfaceLuid = a->luid();
    row.Address = mustParseAddr(a == first.get() ? "10.111.222.1" : "172.16.9.1");
    row.OnLinkPrefixLength = 24;
    ASSERT_TRUE(platform::createUnicastIpAddressEntry(row).ok());
  }

  auto others = otherAddresses();
  const std::vector<std::string> want = {"127.0.0.1/8", "10.1.2.3/8", "192.168.5.4/24"};
  std::vector<std::string> got;
  for (const auto& p : others) got.push_back(p.toString());
  EXPECT_EQ(got, want);
  EXPECT_EQ(chooseTunnelAddress(others).toString(), "172.16.9.1/24");

  // An adapter that is down counts all the same.
  sh("ip link set lan0p down");
  EXPECT_EQ(otherAddresses().size(), 3u);
}

TEST_F(AdapterTest, DefaultInterfaceTakesTheCheapestUsableRoute) {
  EXPECT_EQ(defaultInterface(), "");  // no default route at all
  veth("wan0", "Wired A");
  veth("wan1", "Wired B");
  sh("ip addr add 10.1.0.1/24 dev wan0 && ip addr add 10.2.0.1/24 dev wan1");
  auto tunnel = makeAdapter("Vantik VPN 2");
  ASSERT_TRUE(tunnel);
  auto session = tunnel->startSession(platform::tunMinRingCapacity);
  ASSERT_TRUE(session.ok());
  const std::string tdev = devByIndex(tunnel->luid().Value);
  sh("ip route add default dev " + tdev + " metric 1");
  EXPECT_EQ(defaultInterface(), "");  // the tunnel's own route never counts

  sh("ip route add default via 10.1.0.2 dev wan0 metric 20");
  sh("ip route add default via 10.2.0.2 dev wan1 metric 10");
  EXPECT_EQ(defaultInterface(), "Wired B");

  // Equal cost: the route listed first wins, whatever the interface.
  sh("ip route append default via 10.1.0.2 dev wan0 metric 10");
  EXPECT_EQ(defaultInterface(), "Wired B");
  sh("ip route del default via 10.2.0.2 dev wan1 metric 10");
  sh("ip route append default via 10.2.0.2 dev wan1 metric 10");
  EXPECT_EQ(defaultInterface(), "Wired A");

  // An interface that is not up is passed over.
  sh("ip link set wan0p down");
  EXPECT_EQ(defaultInterface(), "Wired B");
  sh("ip link set wan1p down");
  EXPECT_EQ(defaultInterface(), "");
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so that every thread (and child) of the test
  // lives in the namespace.
  vantik::testutil::NamespaceOptions o;
  o.needTun = true;
  o.tools = {"ip"};
  vantik::gSkip = vantik::testutil::enterTestNamespaces(o);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(vantik::tempDir(), ec);
  return rc;
}
