// The proxied tunnel end to end with the Shadowsocks 2022 methods: the product
// engine, driven over its control socket, carries the machine's traffic
// through its proxy core to the 2022 test server (tests/oracle/ss2022_server.mjs,
// written from the SIP022 and SIP023 documents) at the VPN server's address in
// the test internet. That server refuses requests with a stale timestamp, a
// reused salt or an identity header naming another key, and relays the rest,
// so the web and echo servers see the VPN server's address. Every method, with
// one key and with two (an identity header ahead of each request and packet).
// Skips without root, node or the @noble packages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/internetmain.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/proxied.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/ss2022server.h"
#include "tests/testutil/topology.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using T = TestInternet;

InternetRun gRun;
constexpr int kPort = 8389;

struct Case {
  const char* method;
  size_t keySize;
  int keys;  // the last the user's, the ones before it identity keys
};

std::string randomKey(size_t n) {
  std::random_device rd;
  std::string key(n, '\0');
  for (char& b : key) b = char(rd());
  return base64::encode(key, base64::Alphabet::Standard, true);
}

class Proxied2022 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gRun.skip.empty()) GTEST_SKIP() << gRun.skip;
  }
};
class Proxied2022Test : public Proxied2022, public ::testing::WithParamInterface<Case> {};

TEST_P(Proxied2022Test, TrafficGoesThroughTheServer) {
  const Case& c = GetParam();
  std::string password;
  for (int i = 0; i < c.keys; ++i) password += (i ? ":" : "") + randomKey(c.keySize);
  const std::string name = format("%s-%d", c.method, c.keys);
  Ss2022Server server(*gRun.net, NOBLE_DIR, c.method, password, kPort,
                      gRun.tmp / ("ss2022-server-" + name + ".log"));
  ASSERT_TRUE(server.ready()) << password << "\n" << server.log();

  EngineDriver engine(VANTIK_ENGINE, gRun.tmp / ("engine-" + name), provider());
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const std::string key =
      format("ss://%s:%s@%s:%d#Test", c.method, percentEncode(password), T::server4, kPort);
  const JsonValue status = connectShadowsocks(engine, key);
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << engine.diagnostics();

  // TCP: the web server sees the VPN server.
  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4)
      << engine.diagnostics() << server.log();
  // Names are answered through the server by the internet's DNS.
  EXPECT_EQ(capture(format("dig +short +time=5 +tries=1 @1.1.1.1 %s", T::webName)),
            std::string(T::web4) + "\n");
  // UDP to another port: the echo server sees the VPN server too.
  const std::string echo = udpPing(T::web4, 7);
  EXPECT_EQ(echo.substr(0, echo.find(':')), T::server4) << echo << server.log();
  // A download over several chunks arrives whole.
  EXPECT_EQ(capture(format("curl -s -m 20 http://%s/ -o /dev/null -w '%%{http_code}'", T::web4)),
            "200");

  const std::string seen = server.log();
  EXPECT_NE(seen.find(format("tcp %s:80", T::web4)), std::string::npos) << seen;
  EXPECT_NE(seen.find(format("udp %s:7", T::web4)), std::string::npos) << seen;
  EXPECT_EQ(seen.find("refused"), std::string::npos) << seen;
  EXPECT_EQ(str(engine.command("disconnect"), "state"), "disconnected");
  EXPECT_TRUE(eventually([&] { return coreChildren(engine.pid()).empty(); }, 5s));
}

// A server that knows another identity key refuses the requests: nothing
// reaches the web through it (whether or not the connect itself settles).
TEST_F(Proxied2022, AnotherIdentityKeyIsRefused) {
  const std::string user = randomKey(16);
  Ss2022Server server(*gRun.net, NOBLE_DIR, "2022-blake3-aes-128-gcm", randomKey(16) + ":" + user,
                      kPort, gRun.tmp / "ss2022-server-other-identity.log");
  ASSERT_TRUE(server.ready()) << server.log();
  EngineDriver engine(VANTIK_ENGINE, gRun.tmp / "engine-other-identity", provider());
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const std::string key = format("ss://2022-blake3-aes-128-gcm:%s@%s:%d#Test",
                                 percentEncode(randomKey(16) + ":" + user), T::server4, kPort);
  const JsonValue status = connectShadowsocks(engine, key);
  if (str(status, "state") == "connected") {
    EXPECT_NE(seenAs(fetch(format("http://%s/", T::web4))), T::server4);
  }
  EXPECT_TRUE(eventually(
      [&] {
        return server.log().find("refused tcp: identity header names another key") !=
               std::string::npos;
      },
      10s))
      << server.log();
  engine.command("disconnect");
}

INSTANTIATE_TEST_SUITE_P(Methods, Proxied2022Test,
                         ::testing::Values(Case{"2022-blake3-aes-128-gcm", 16, 1},
                                           Case{"2022-blake3-aes-128-gcm", 16, 2},
                                           Case{"2022-blake3-aes-256-gcm", 32, 1},
                                           Case{"2022-blake3-aes-256-gcm", 32, 2},
                                           Case{"2022-blake3-chacha20-poly1305", 32, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n =
                               format("%s_%dkeys", info.param.method + 12, info.param.keys);
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  return vantik::testutil::runTestsInInternet(
      argc, argv, {"ip", "node", "curl", "dig", "python3"}, "vantik-proxied2022-", vantik::gRun,
      []() -> std::string {
        if (vantik::testutil::Ss2022Server::available(NOBLE_DIR)) return "";
        return "needs node with the @noble packages";
      });
}
