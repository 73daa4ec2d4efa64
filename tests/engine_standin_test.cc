// The proxied bring-up end to end through the engine executable, driven over
// its control socket the way the desktop application drives it. The test
// build vantik-engine-standin links a stand-in proxy core that creates the
// tunnel adapter and answers the reachability probe without a server; the
// product vantik-engine, whose core probes the real server, must fail the
// connect with the probe's message when that server cannot be reached.
//
// Everything runs in network and mount namespaces of the test's own: a tmpfs
// over /run keeps the control socket private, one over /var/lib/vantik (over
// /var/lib where that folder does not exist) the file-backed registry, and a
// veth pair carries the only network (192.168.1.2/24, default route via
// 192.168.1.1). Each engine is installed in a scratch folder beside a provider
// key made for the test, and every connect is signed with it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "engine/adapter.h"
#include "engine/nrpt.h"
#include "engine/routes.h"
#include "platform/registry.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/shell.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;

std::string gSkip;  // why these tests cannot run here, empty when they can
fs::path gTmp;      // the test's scratch folder

constexpr const char* kServer = "5.6.7.8";
constexpr const char* kSsKey = "ss://aes-256-gcm:secret@5.6.7.8:8388#Office";
constexpr const char* kVlessKey =
    "vless://0f3c6c1e-7d36-4a6e-9b61-4b0c1c3d9e21@5.6.7.8:443?security=reality&sni=www.example."
    "com&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&flow=xtls-rprx-"
    "vision#Demo";
constexpr const char* kNoAnswer = "The VPN server isn't answering. Try another server or protocol.";
constexpr Duration kStopGrace = 3s;

using namespace testutil;

// The routes the engine adds are static ones.
const RouteQuery kStatic{.proto = "static"};

// ---- the registry as the Linux platform keeps it ----------------------------

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

// The adapter's DNS servers as the engine wrote them, empty when none.
std::string nameServers(const std::string& adapter) {
  auto luid = adapterLUID(Context::background(), adapter);
  if (!luid.ok()) return "<no adapter: " + luid.error().message() + ">";
  auto guid = platform::convertInterfaceLuidToGuid(*luid);
  if (!guid.ok()) return "<no GUID: " + guid.error().message() + ">";
  auto key = platform::openKey(
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid->toString(),
      platform::RegAccess::Read);
  if (!key.ok()) return "";
  auto v = (*key)->value("NameServer");
  return v.ok() ? v->text : "";
}

// ---- an installed engine ----------------------------------------------------

// One engine executable installed in a scratch folder beside the provider's
// key and running in debug mode; its log as the "log" request gives it.
struct Engine : EngineDriver {
  explicit Engine(const fs::path& binary)
      : EngineDriver(binary, gTmp / binary.filename(), testutil::provider()) {}
  std::string log() { return str(command("log"), "log"); }
  std::string diagnostics() { return "engine log:\n" + log() + "\nengine output:\n" + output(); }
};

JsonValue connectRequest(const std::string& protocol, const std::string& key,
                         const std::string& name) {
  return testutil::provider().connectRequest(protocol, key, name, unixNow() + 3600);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
  }
};

// A signed connect of either protocol through the test build: "connecting",
// then "connected" with the adapter configured as for a server at 5.6.7.8 on
// a machine whose only network is 192.168.1.0/24, and the policy rule written;
// "disconnect" ends the child through its lifeline and leaves the adapter
// bare and no rule. The second connect takes the other adapter name.
TEST_F(EngineTest, StandinCoreConnectsAndDisconnects) {
  Engine engine(STANDIN_ENGINE);
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  ASSERT_EQ(str(engine.command("status"), "state"), "disconnected") << engine.diagnostics();

  std::set<std::string> wantRoutes;
  for (const auto& p : tunnelRoutes(mustParseAddr(kServer))) wantRoutes.insert(p.toString());
  ASSERT_EQ(wantRoutes.size(), 169u);
  ASSERT_TRUE(wantRoutes.contains("5.6.7.9/32"));
  const bool ipv6 = fs::exists("/proc/sys/net/ipv6");

  struct Case {
    const char* protocol;
    const char* key;
    const char* adapter;
    const char* serverPort;
  };
  const Case cases[] = {
      {"shadowsocks", kSsKey, "Vantik VPN", "5.6.7.8:8388"},
      {"vless", kVlessKey, "Vantik VPN 2", "5.6.7.8:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const JsonValue reply = engine.request(connectRequest(c.protocol, c.key, "Office"));
    ASSERT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
    EXPECT_EQ(str(reply, "protocol"), c.protocol);
    EXPECT_EQ(str(reply, "name"), "Office");
    EXPECT_EQ(reply.find("since"), nullptr);

    JsonValue status;
    const auto states = engine.statesUntilSettled(&status);
    ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << "\n"
                                                 << engine.diagnostics();
    const std::vector<std::string> upOnly{"connected"},
        upAfterConnecting{"connecting", "connected"};
    EXPECT_TRUE(states == upOnly || states == upAfterConnecting)
        << ::testing::PrintToString(states);
    ASSERT_NE(status.find("since"), nullptr);
    EXPECT_GT(status.find("since")->asInt(), 0);
    EXPECT_EQ(status.find("error"), nullptr);

    const auto children = coreChildren(engine.pid());
    ASSERT_EQ(children.size(), 1u);
    const int64_t child = children[0];

    const std::string dev = devByAlias(c.adapter);
    ASSERT_FALSE(dev.empty()) << "no adapter " << c.adapter;
    EXPECT_EQ(addrs(dev, 4), std::set<std::string>{"10.111.222.1/24"});
    EXPECT_EQ(routes(dev, 4, kStatic), wantRoutes);
    if (ipv6) {
      EXPECT_EQ(addrs(dev, 6), std::set<std::string>{"fd76:616e:7469::1/64"});
      EXPECT_EQ(routes(dev, 6, kStatic), (std::set<std::string>{"::/1", "8000::/1"}));
    }
    EXPECT_EQ(nameServers(c.adapter), "1.1.1.1,8.8.8.8");
    auto rule = platform::openKey(nrptKey, platform::RegAccess::Read);
    ASSERT_TRUE(rule.ok()) << rule.error().message();
    EXPECT_EQ((*rule)->value("GenericDNSServers")->text, "1.1.1.1;8.8.8.8");
    EXPECT_EQ((*rule)->value("Name")->list, std::vector<std::string>{"."});

    const std::string log = engine.log();
    EXPECT_NE(log.find(format("core: standin: adapter %q for the %s server %s", c.adapter,
                              c.protocol, c.serverPort)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(format("%s: connected", c.protocol)), std::string::npos) << log;

    // The reply waits for the tear-down; the child ends by its lifeline, well
    // before it would be killed.
    const auto start = Clock::now();
    const JsonValue down = engine.command("disconnect");
    const Duration took = Clock::now() - start;
    EXPECT_EQ(str(down, "state"), "disconnected") << writeJson(down);
    EXPECT_EQ(str(down, "protocol"), c.protocol);
    EXPECT_LT(took, kStopGrace);
    EXPECT_FALSE(alive(child)) << "core child " << child << " still there";
    EXPECT_TRUE(coreChildren(engine.pid()).empty());

    // The adapter goes with the child that made it, and with it its
    // addresses and routes.
    EXPECT_EQ(devByAlias(c.adapter), "") << "adapter " << c.adapter << " left";
    EXPECT_FALSE(ruleExists());
  }
}

// The product engine with its real proxy core, toward a server that cannot
// be reached: the core child's reachability probe fails, so the connect
// fails with the probe's message, and nothing is left behind.
TEST_F(EngineTest, ProductCoreFailsTheConnectWhenTheServerIsUnreachable) {
  ASSERT_EQ(run(format("ip route add unreachable %s/32", kServer)).status, 0);
  Engine engine(PRODUCT_ENGINE);
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  for (const auto* protocol : {"shadowsocks", "vless"}) {
    SCOPED_TRACE(protocol);
    const std::string key = std::string_view(protocol) == "vless" ? kVlessKey : kSsKey;
    const JsonValue reply = engine.request(connectRequest(protocol, key, "Office"));
    ASSERT_EQ(str(reply, "state"), "connecting") << writeJson(reply);

    JsonValue status;
    (void)engine.statesUntilSettled(&status);
    EXPECT_EQ(str(status, "state"), "failed") << writeJson(status);
    EXPECT_EQ(str(status, "error"), kNoAnswer) << engine.diagnostics();
    EXPECT_EQ(status.find("since"), nullptr);
    EXPECT_NE(engine.log().find(format("%s: connect failed: %s", protocol, kNoAnswer)),
              std::string::npos);
    EXPECT_NE(engine.log().find("server check failed"), std::string::npos) << engine.log();
    EXPECT_TRUE(coreChildren(engine.pid()).empty());
    EXPECT_FALSE(ruleExists());
  }
  run(format("ip route del unreachable %s/32", kServer));
}

// The namespaces: network, then mounts, with tmpfs over the engine's socket
// folder and its registry, and a veth pair as the only network.
std::string enterNamespaces() {
  NamespaceOptions o;
  o.mounts = o.tmpfsRun = o.tmpfsRegistry = o.loopbackUp = o.needTun = true;
  o.tools = {"ip"};
  if (std::string why = enterTestNamespaces(o); !why.empty()) return why;
  if (std::string why = addUplink("uplink0", "uplink1", "192.168.1.2/24", "192.168.1.1");
      !why.empty()) {
    return "could not set the uplink up: " + why;
  }
  return "";
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so that every thread and child lives in the
  // namespaces.
  vantik::gSkip = vantik::enterNamespaces();
  vantik::gTmp = vantik::testutil::makeTempDir("vantik-engine-standin-");
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(vantik::gTmp, ec);
  return rc;
}
