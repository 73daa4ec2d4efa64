// The proxied tunnel end to end: the product engine, driven over its control
// socket, brings the whole machine's traffic through its proxy core to a real
// Shadowsocks server (Debian's ss-server) in a small test internet (see
// tests/testutil/topology.h). The servers there report the client address they
// see, so each check tells whether traffic went through the tunnel (the VPN
// server's address) or straight out of the machine's own adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto/x25519.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/nrpt.h"
#include "platform/registry.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"
#include "tests/testutil/topology.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using T = TestInternet;

std::string gSkip;
fs::path gTmp;
Topology* gNet = nullptr;

constexpr const char* kPassword = "correct horse";
constexpr const char* kCrashed = "The VPN engine stopped. Reconnecting may help.";

std::string ssKey(const std::string& method) {
  return format("ss://%s:%s@%s:8388#Test", method, "correct%20horse", T::server4);
}

// "you are ADDR:PORT" -> ADDR; the whole reply when it has another form.
std::string seenAs(const std::string& reply) {
  const std::string lead = "you are ";
  const size_t at = reply.find(lead);
  if (at == std::string::npos) return "<" + reply + ">";
  std::string addr = reply.substr(at + lead.size());
  addr = addr.substr(0, addr.rfind(':'));
  return addr;
}

std::string fetch(const std::string& curlArgs) {
  return capture("curl -s -m 10 " + curlArgs + " 2>&1");
}

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

struct Engine : EngineDriver {
  Engine() : EngineDriver(VANTIK_ENGINE, gTmp / "engine", testutil::provider()) {}
  std::string log() { return str(command("log"), "log"); }
  std::string diagnostics() { return "engine log:\n" + log() + "\nengine output:\n" + output(); }

  // A signed connect; the settled status.
  JsonValue connect(const std::string& key, const std::vector<std::string>& bypass = {},
                    const std::string& protocol = "shadowsocks") {
    JsonValue req = testutil::provider().connectRequest(protocol, key, "Test", unixNow() + 600);
    if (!bypass.empty()) {
      JsonValue list = JsonValue::array();
      for (const auto& b : bypass) list.push(JsonValue(b));
      req.set("bypass", std::move(list));
    }
    request(req);
    JsonValue status;
    statesUntilSettled(&status);
    return status;
  }
};

class ServerProcess {
 public:
  ServerProcess(const std::string& method, bool udp) {
    // Bound to its own address for what it connects to: the web server lives
    // in the same namespace and would otherwise see its own address.
    std::vector<std::string> argv = {"ss-server", "-s",   T::server4, "-b",      T::server4,
                                     "-p",        "8388", "-k",       kPassword, "-m",
                                     method,      "-t",   "30"};
    if (udp) argv.push_back("-u");
    proc_ = gNet->startInInternet(argv, gTmp / ("ss-server-" + method + ".log"));
    ready_ = eventually(
        [] { return run(gNet->inInternet("ss -Htln sport = :8388")).out.size() > 0; }, 5s);
  }
  bool ready() const { return ready_; }

 private:
  ChildProcess proc_;
  bool ready_ = false;
};

class ProxiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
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
  const std::string echo =
      capture(format("python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                     "s.settimeout(5);s.sendto(b\"ping\",(\"%s\",7));print(s.recv(100).decode())'",
                     T::web4));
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
  const std::string dev = devByAlias("Vantik VPN");
  if (!dev.empty()) {
    EXPECT_TRUE(addrs(dev, 4).empty());
  }
}

// An executable on the bypass list leaves through the machine's adapter.
TEST_F(ProxiedTest, BypassedExecutableLeavesDirectly) {
  ServerProcess server("aes-256-gcm", false);
  ASSERT_TRUE(server.ready());
  const fs::path own = gTmp / "bypass-curl";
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

#ifdef VLESS_TEST_SERVER
// The VLESS server of the test internet: REALITY with its own key on
// server4:443, the VLESS user below, outgoing traffic from server4; a token
// it cannot open is forwarded to upstream (a genuine TLS site).
constexpr const char* kVlessUser = "0f2a6d8e-1111-4222-8333-944455556666";
constexpr const char* kVlessUserHex = "0f2a6d8e111142228333944455556666";

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) {
    out += "0123456789abcdef"[x >> 4];
    out += "0123456789abcdef"[x & 15];
  }
  return out;
}

struct RealityKeys {
  crypto::X25519Key priv{}, pub{};
  RealityKeys() { (void)crypto::x25519Generate(priv, pub); }
  std::string pbk() const {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()),
                          base64::Alphabet::UrlSafe, false);
  }
};

std::string vlessKey(const RealityKeys& client) {
  return format("vless://%s@%s:443?security=reality&type=tcp&sni=%s&pbk=%s&sid=ab&fp=chrome#Test",
                kVlessUser, T::server4, T::serverName, client.pbk());
}

class VlessServerProcess {
 public:
  // serverKeys: the key the server opens tokens with.
  VlessServerProcess(const RealityKeys& serverKeys, uint16_t upstreamPort) {
    const fs::path log = gTmp / "vless-server.log";
    proc_ =
        gNet->startInInternet({VLESS_TEST_SERVER, T::server4, "443", hex(serverKeys.priv), "ab",
                               kVlessUserHex, T::server4, T::server4, std::to_string(upstreamPort)},
                              log);
    ready_ = eventually([&] { return readFile(log).find("ready") != std::string::npos; }, 5s);
    if (!ready_) ADD_FAILURE() << "vless server: " << readFile(log);
  }
  bool ready() const { return ready_; }

 private:
  ChildProcess proc_;
  bool ready_ = false;
};

// A signed vless connect reaches "connected"; TCP, DNS and UDP to another
// port then go through the VLESS server.
TEST_F(ProxiedTest, VlessTrafficGoesThroughTheServer) {
  RealityKeys keys;
  VlessServerProcess server(keys, 8443);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = engine.connect(vlessKey(keys), {}, "vless");
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << engine.diagnostics();

  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4) << engine.diagnostics();
  EXPECT_EQ(capture(format("dig +short +time=5 +tries=1 @1.1.1.1 %s", T::webName)),
            std::string(T::web4) + "\n");
  // UDP to port 7: multiplexed UDP frames.
  const std::string echo =
      capture(format("python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                     "s.settimeout(5);s.sendto(b\"ping\",(\"%s\",7));print(s.recv(100).decode())'",
                     T::web4));
  EXPECT_EQ(echo.substr(0, echo.find(':')), T::server4) << echo;
  EXPECT_EQ(capture(format("curl -s -m 20 http://%s/ -o /dev/null -w '%%{http_code}'", T::web4)),
            "200");
  EXPECT_EQ(str(engine.command("disconnect"), "state"), "disconnected");
  EXPECT_TRUE(eventually([&] { return coreChildren(engine.pid()).empty(); }, 5s));
}

// A key sealed for another server key reaches the genuine site behind the
// server (nghttpd with a certificate from the test's CA, which the trust
// store holds): each attempt is unverified, its session browses the site,
// and the connect fails.
TEST_F(ProxiedTest, VlessGenuineCertificateFailsTheConnect) {
  TestCA ca;
  ASSERT_EQ(ca.make(gTmp.string(), "vless-ca"), "");
  ServerCert cert;
  ASSERT_EQ(ca.issue({T::serverName}, "vless-site", &cert), "");
  ASSERT_EQ(trustOnly(ca.certFile()), "");
  fs::create_directories(gTmp / "www");
  std::ofstream(gTmp / "www/index.html") << "<a href=\"/about\">about</a>";
  const fs::path siteLog = gTmp / "vless-site.log";
  ChildProcess site = gNet->startInInternet({"nghttpd", "-v", "-a", T::server4, "-d",
                                             (gTmp / "www").string(), "8443", cert.key, cert.cert},
                                            siteLog);
  ASSERT_TRUE(eventually(
      [] { return run(gNet->inInternet("ss -Htln sport = :8443")).out.size() > 0; }, 5s));
  RealityKeys serverKeys, clientKeys;
  VlessServerProcess server(serverKeys, 8443);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = engine.connect(vlessKey(clientKeys), {}, "vless");
  EXPECT_EQ(str(status, "state"), "failed") << writeJson(status) << engine.diagnostics();
  EXPECT_FALSE(ruleExists());
  // The crawl's requests went to the site, like a browser's.
  EXPECT_TRUE(eventually(
      [&] { return readFile(siteLog).find("sec-fetch-mode: navigate") != std::string::npos; }, 5s))
      << readFile(siteLog);
}
#endif

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vantik;
  gSkip = testutil::enterTestNamespaces(
      {.mounts = true,
       .tmpfsRun = true,
       .tmpfsRegistry = true,
       .loopbackUp = true,
       .needTun = true,
       .tools = {"ip", "ss-server", "curl", "dig", "python3", "nghttpd"}});
  gTmp = testutil::makeTempDir("vantik-proxied-");
  testutil::Topology net;
  if (gSkip.empty()) {
    if (std::string why = net.build(gTmp); !why.empty()) gSkip = "test internet: " + why;
    gNet = &net;
  }
  const int rc = RUN_ALL_TESTS();
  net.tearDown();
  std::error_code ec;
  std::filesystem::remove_all(gTmp, ec);
  return rc;
}
