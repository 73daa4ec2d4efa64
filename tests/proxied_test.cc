// The proxied tunnel end to end: the product engine, driven over its control
// socket, brings the whole machine's traffic through its proxy core to a real
// Shadowsocks server (Debian's ss-server) in a small test internet (see
// tests/testutil/topology.h). The servers there report the client address they
// see, so each check tells whether traffic went through the tunnel (the VPN
// server's address) or straight out of the machine's own adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "engine/nrpt.h"
#include "platform/registry.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/internetmain.h"
#include "tests/testutil/internetservers.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/proxied.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/topology.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using T = TestInternet;

InternetRun gRun;

constexpr const char* kCrashed = "The VPN engine stopped. Reconnecting may help.";

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

struct Engine : EngineDriver {
  Engine() : EngineDriver(VANTIK_ENGINE, gRun.tmp / "engine", testutil::provider()) {}
  std::string log() { return str(command("log"), "log"); }
  std::string diagnostics() { return "engine log:\n" + log() + "\nengine output:\n" + output(); }

  // A signed connect; the settled status.
  JsonValue connect(const std::string& key, const std::vector<std::string>& bypass = {}) {
    return connectShadowsocks(*this, key, bypass);
  }
};

class ServerProcess {
 public:
  ServerProcess(const std::string& method, bool udp)
      : proc_(startInternetSsServer(*gRun.net, method, udp,
                                    gRun.tmp / ("ss-server-" + method + ".log"))) {}
  bool ready() const { return proc_.running(); }

 private:
  ChildProcess proc_;
};

class ProxiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gRun.skip.empty()) GTEST_SKIP() << gRun.skip;
  }
};

// The fixture itself: without the tunnel the web server sees the machine.
TEST_F(ProxiedTest, WithoutTheTunnelTheWebSeesTheMachine) {
  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::machine4);
  EXPECT_EQ(seenAs(fetch(format("-g http://[%s]/", T::web6))), T::machine6);
}

// A signed ss connect reaches "connected"; TCP, DNS, UDP and IPv6 then go
// through the Shadowsocks server; disconnect leaves nothing behind.
TEST_F(ProxiedTest, TrafficGoesThroughTheServer) {
  ServerProcess server("chacha20-ietf-poly1305", true);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = engine.connect(ssKey("chacha20-ietf-poly1305"));
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << engine.diagnostics();

  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4) << engine.diagnostics();
  // Names are answered by the core, through the server, from the internet's DNS.
  const std::string answer = capture(format("dig +short +time=5 +tries=1 @1.1.1.1 %s", T::webName));
  EXPECT_EQ(answer, std::string(T::web4) + "\n");
  EXPECT_EQ(capture(format("dig +short +time=5 +tries=1 @1.1.1.1 AAAA %s", T::webName)), "");
  // UDP to another port goes through Shadowsocks UDP.
  const std::string echo = udpPing(T::web4, 7);
  EXPECT_EQ(echo.substr(0, echo.find(':')), T::server4) << echo;
  // IPv6 destinations go through the tunnel too: the web server sees the
  // internet side of the VPN server, not the machine (the server reaches a
  // destination in its own namespace from the destination's own address).
  const std::string six = seenAs(fetch(format("-g http://[%s]/", T::web6)));
  EXPECT_NE(six, T::machine6);
  EXPECT_TRUE(six == T::web6 || six.rfind("2001:db8:1::", 0) == 0) << six;
  // A large download arrives whole.
  EXPECT_EQ(capture(format("curl -s -m 20 http://%s/ -o /dev/null -w '%%{http_code}'", T::web4)),
            "200");

  const JsonValue after = engine.command("disconnect");
  EXPECT_EQ(str(after, "state"), "disconnected");
  EXPECT_TRUE(eventually([&] { return coreChildren(engine.pid()).empty(); }, 5s));
  EXPECT_FALSE(ruleExists());
  // The adapter belongs to the core child and goes with it.
  EXPECT_EQ(devByAlias("Vantik VPN"), "");
}

// An executable on the bypass list leaves through the machine's adapter.
TEST_F(ProxiedTest, BypassedExecutableLeavesDirectly) {
  ServerProcess server("aes-256-gcm", false);
  ASSERT_TRUE(server.ready());
  const fs::path own = gRun.tmp / "bypass-curl";
  fs::copy_file("/usr/bin/curl", own, fs::copy_options::overwrite_existing);
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = engine.connect(ssKey("aes-256-gcm"), {own.string()});
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << engine.diagnostics();
  EXPECT_EQ(seenAs(capture(format("%s -s -m 10 http://%s/", own.string(), T::web4))), T::machine4)
      << engine.diagnostics();
  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4);
  engine.command("disconnect");
}

// Killing the core child turns "connected" into "failed" with the crash
// message and removes the rule.
TEST_F(ProxiedTest, KilledCoreFailsTheConnection) {
  ServerProcess server("aes-128-gcm", false);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  ASSERT_EQ(str(engine.connect(ssKey("aes-128-gcm")), "state"), "connected")
      << engine.diagnostics();
  const auto children = coreChildren(engine.pid());
  ASSERT_EQ(children.size(), 1u);
  run("kill -9 " + std::to_string(children[0]));
  JsonValue status;
  ASSERT_TRUE(eventually([&] {
    status = engine.command("status");
    return str(status, "state") == "failed";
  }));
  EXPECT_EQ(str(status, "error"), kCrashed);
  EXPECT_FALSE(ruleExists());
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  return vantik::testutil::runTestsInInternet(
      argc, argv, {"ip", "ss-server", "curl", "dig", "python3"}, "vantik-proxied-", vantik::gRun);
}
