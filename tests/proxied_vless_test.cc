// The proxied tunnel end to end with a signed vless key: the product engine,
// driven over its control socket, carries the machine's traffic as VLESS over
// REALITY to the VLESS test server (tests/testutil/vlessserver.h) at the VPN
// server's address in the test internet (see tests/testutil/topology.h). The
// internet's servers report the client address they see, so each check tells
// whether traffic went through the tunnel. A REALITY server that cannot open
// the key's token forwards to a genuine site, and the connect fails.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/crypto/x25519.h"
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
#include "tests/testutil/testca.h"
#include "tests/testutil/topology.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using T = TestInternet;

InternetRun gRun;

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

struct Engine : EngineDriver {
  Engine() : EngineDriver(VANTIK_ENGINE, gRun.tmp / "engine", testutil::provider()) {}
  std::string diagnostics() {
    return "engine log:\n" + str(command("log"), "log") + "\nengine output:\n" + output();
  }
};

class ProxiedVless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gRun.skip.empty()) GTEST_SKIP() << gRun.skip;
  }
};
class VlessServerProcess {
 public:
  // serverKeys: the key the server opens tokens with.
  VlessServerProcess(const RealityKeys& serverKeys, uint16_t upstreamPort) {
    const fs::path log = gRun.tmp / "vless-server.log";
    proc_ = startInternetVlessServer(*gRun.net, VLESS_TEST_SERVER, serverKeys, upstreamPort, log);
    if (!proc_.running()) ADD_FAILURE() << "vless server: " << readFile(log);
  }
  bool ready() const { return proc_.running(); }

 private:
  ChildProcess proc_;
};

// The VLESS test server's counts of requests served: TCP, UDP (command 2),
// multiplexed UDP frames (command 3).
std::array<int, 3> servedCounts() {
  std::array<int, 3> n{};
  const std::string log = readFile(gRun.tmp / "vless-server.log");
  const size_t at = log.rfind("served: ");
  if (at != std::string::npos) {
    std::sscanf(log.c_str() + at, "served: tcp %d udp %d mux %d", &n[0], &n[1], &n[2]);
  }
  return n;
}

// A signed vless connect reaches "connected"; TCP, DNS and UDP, over IPv4
// and IPv6, then go through the VLESS server. DNS is answered by the core
// (its lookups travel through the server over TCP). UDP to port 7 goes as
// multiplexed frames (inside the blocks under the Vision flow); UDP to port
// 443 goes as length-prefixed datagrams without a flow, is refused under
// "xtls-rprx-vision" and goes as frames under "xtls-rprx-vision-udp443".
class ProxiedVlessFlow : public ProxiedVless, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProxiedVlessFlow, TrafficGoesThroughTheServer) {
  const std::string flow = GetParam();
  // A UDP echo on web4:443 (the internet's echo serves port 7 only).
  ChildProcess echo443 =
      gRun.net->startInInternet({"python3", "-c",
                                 format("import socket\n"
                                        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                        "s.bind(('%s',443))\n"
                                        "while True:\n"
                                        "  d,p=s.recvfrom(65535)\n"
                                        "  s.sendto(('%%s:%%d '%%p).encode()+d,p)\n",
                                        T::web4)},
                                gRun.tmp / "echo443.log");
  RealityKeys keys;
  VlessServerProcess server(keys, 8443);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = connectSigned(engine, "vless", vlessKey(keys, flow));
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << engine.diagnostics();

  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4) << engine.diagnostics();
  EXPECT_EQ(capture(format("dig +short +time=5 +tries=1 @1.1.1.1 %s", T::webName)),
            std::string(T::web4) + "\n");
  // Each UDP exchange adds one request of the expected command (1: UDP
  // datagrams, 2: frames) or none when the flow is refused.
  struct UdpCase {
    const char* host;
    int port;
    int command;  // -1: refused, no answer
  } udp[] = {
      {T::web4, 7, 2},
      {T::web6, 7, 2},  // the frame names an IPv6 destination
      {T::web4, 443,
       flow.empty()                 ? 1
       : flow == "xtls-rprx-vision" ? -1
                                    : 2},
  };
  // Only the UDP counts: a TCP request of the steps above (the core's DNS
  // lookups through the server, for one) may still be counted meanwhile.
  auto udpCounts = [] {
    auto n = servedCounts();
    n[0] = 0;
    return n;
  };
  for (const UdpCase& c : udp) {
    const auto before = udpCounts();
    const std::string echo = udpPing(c.host, c.port);
    const std::string where = format("%s port %d: ", c.host, c.port);
    if (c.command < 0) {
      EXPECT_EQ(echo.find(" ping"), std::string::npos) << where << echo;
      EXPECT_EQ(udpCounts(), before) << where;
      continue;
    }
    // The echo names the source it saw: the VPN server's for IPv4; for
    // IPv6 not the machine's (see below).
    if (std::string_view(c.host) == T::web4) {
      EXPECT_EQ(echo.substr(0, echo.find(':')), T::server4) << where << echo;
    } else {
      EXPECT_NE(echo.find(" ping"), std::string::npos) << where << echo;
      EXPECT_EQ(echo.rfind(T::machine6, 0), std::string::npos) << where << echo;
    }
    auto want = before;
    ++want[size_t(c.command)];
    EXPECT_TRUE(eventually([&] { return udpCounts() == want; }, 5s))
        << where << readFile(gRun.tmp / "vless-server.log");
  }
  // IPv6 destinations go as requests with IPv6 addresses: the web server
  // sees the internet side of the VPN server, not the machine (the server
  // has only an IPv4 address and reaches a destination in its own
  // namespace from the destination's own address).
  const std::string six = seenAs(fetch(format("-g http://[%s]/", T::web6)));
  EXPECT_TRUE(six == T::web6 || six.rfind("2001:db8:1::", 0) == 0) << six << engine.diagnostics();
  EXPECT_EQ(capture(format("curl -s -m 20 http://%s/ -o /dev/null -w '%%{http_code}'", T::web4)),
            "200");
  EXPECT_EQ(str(engine.command("disconnect"), "state"), "disconnected");
  EXPECT_TRUE(eventually([&] { return coreChildren(engine.pid()).empty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Flows, ProxiedVlessFlow,
                         ::testing::Values("", "xtls-rprx-vision", "xtls-rprx-vision-udp443"));

// With the Vision flow, HTTPS downloads from openssl s_server in the
// internet arrive byte for byte: over TLS 1.3 both directions leave the
// REALITY layer (the server reports them direct), over TLS 1.2 the blocks
// end with command 1 and everything stays inside.
TEST_F(ProxiedVless, VisionInnerTlsDownloads) {
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  TestCA ca;
  ASSERT_EQ(ca.make(gRun.tmp.string(), "inner-ca"), "");
  ServerCert cert;
  ASSERT_EQ(ca.issue({T::webName}, "inner-site", &cert), "");
  const fs::path root = gRun.tmp / "inner";
  fs::create_directories(root);
  std::string file(2 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char((i * 2654435761u) >> 13);
  std::ofstream(root / "file", std::ios::binary) << file;
  std::vector<ChildProcess> sites;
  for (auto [port, version] : {std::pair("8444", "-tls1_3"), std::pair("8445", "-tls1_2")}) {
    sites.push_back(gRun.net->startInInternet(
        {"sh", "-c",
         format(
             "cd '%s' && exec openssl s_server -quiet -WWW -accept %s:%s -cert '%s' -key '%s' %s",
             root.string(), T::web4, port, cert.cert, cert.key, version)},
        gRun.tmp / format("s_server-%s.log", port)));
  }
  ASSERT_TRUE(eventually(
      [] { return run(gRun.net->inInternet("ss -Htln sport = :8445")).out.size() > 0; }, 5s));

  RealityKeys keys;
  VlessServerProcess server(keys, 8443);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = connectSigned(engine, "vless", vlessKey(keys, "xtls-rprx-vision"));
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << engine.diagnostics();
  const fs::path serverLog = gRun.tmp / "vless-server.log";
  // The server's counts: client direct, client ended, server direct, server ended.
  auto counts = [&] {
    std::array<int, 4> n{};
    const std::string log = readFile(serverLog);
    const size_t at = log.rfind("vision: ");
    if (at != std::string::npos) {
      std::sscanf(log.c_str() + at, "vision: client direct %d ended %d, server direct %d ended %d",
                  &n[0], &n[1], &n[2], &n[3]);
    }
    return n;
  };
  struct Case {
    const char* port;
    const char* curlVersion;
    std::array<int, 4> added;
  } cases[] = {
      {"8444", "--tlsv1.3", {1, 0, 1, 0}},
      {"8445", "--tls-max 1.2", {0, 1, 0, 1}},  // both ends with command 1
  };
  for (const auto& c : cases) {
    auto want = counts();
    for (size_t i = 0; i < 4; ++i) want[i] += c.added[i];
    const fs::path got = gRun.tmp / format("got-%s", c.port);
    EXPECT_EQ(capture(format("curl -sk %s -m 30 https://%s:%s/file -o '%s' -w '%%{http_code}'",
                             c.curlVersion, T::web4, c.port, got.string())),
              "200")
        << c.port;
    EXPECT_TRUE(readFile(got) == file) << c.port << ": the download differs";
    EXPECT_TRUE(eventually([&] { return counts() == want; }, 5s))
        << c.port << ": " << readFile(serverLog);
  }
  EXPECT_EQ(str(engine.command("disconnect"), "state"), "disconnected");
}

// A key sealed for another server key reaches the genuine site behind the
// server (nghttpd with a certificate from the test's CA, which the trust
// store holds): each attempt is unverified, its session browses the site,
// and the connect fails.
TEST_F(ProxiedVless, GenuineCertificateFailsTheConnect) {
  TestCA ca;
  ASSERT_EQ(ca.make(gRun.tmp.string(), "vless-ca"), "");
  ServerCert cert;
  ASSERT_EQ(ca.issue({T::serverName}, "vless-site", &cert), "");
  ASSERT_EQ(trustOnly(ca.certFile()), "");
  fs::create_directories(gRun.tmp / "www");
  std::ofstream(gRun.tmp / "www/index.html") << "<a href=\"/about\">about</a>";
  const fs::path siteLog = gRun.tmp / "vless-site.log";
  ChildProcess site =
      gRun.net->startInInternet({"nghttpd", "-v", "-a", T::server4, "-d",
                                 (gRun.tmp / "www").string(), "8443", cert.key, cert.cert},
                                siteLog);
  ASSERT_TRUE(eventually(
      [] { return run(gRun.net->inInternet("ss -Htln sport = :8443")).out.size() > 0; }, 5s));
  RealityKeys serverKeys, clientKeys;
  VlessServerProcess server(serverKeys, 8443);
  ASSERT_TRUE(server.ready());
  Engine engine;
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  const JsonValue status = connectSigned(engine, "vless", vlessKey(clientKeys));
  EXPECT_EQ(str(status, "state"), "failed") << writeJson(status) << engine.diagnostics();
  EXPECT_FALSE(ruleExists());
  // The crawl's requests went to the site, like a browser's.
  EXPECT_TRUE(eventually(
      [&] { return readFile(siteLog).find("sec-fetch-mode: navigate") != std::string::npos; }, 5s))
      << readFile(siteLog);
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  return vantik::testutil::runTestsInInternet(argc, argv,
                                              {"ip", "curl", "dig", "python3", "nghttpd"},
                                              "vantik-proxied-vless-", vantik::gRun);
}
