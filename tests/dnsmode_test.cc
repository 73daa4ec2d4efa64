// DNS-only mode end to end, as a user meets it: the engine executable
// installed in a scratch folder beside a provider key made for the test,
// started with "debug" and driven over its control socket with signed
// requests; dnsdist plays the provider's DoH server (and the bootstrap
// resolver at 1.1.1.1), dig plays the machine's DNS client.
//
// Everything runs in network and mount namespaces that main() makes before
// any thread starts: a tmpfs over /run (the engine's control socket and the
// test's files, the engine's installation among them) and one over the
// registry folder, a CA bundle holding only the test CA in place of the
// system's, a resolv.conf naming 1.1.1.1, and the DoH server at 10.90.0.1 on
// the namespace's loopback. Without root, dnsdist, dig or openssl the tests
// are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "engine/nrpt.h"
#include "platform/registry.h"
#include "tests/testutil/dnsdist.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik {
namespace {

std::string g_skip = "not set up";             // empty when the environment is ready
const fs::path g_dir = "/run/vantik-dnsmode";  // on the namespace's own /run

constexpr const char* kDohIP = "10.90.0.1";
const std::string kGoodURL = "https://doh.test/dns-query";
const std::string kPickyURL = "https://doh.test/picky";  // refuses every query but the check
const std::vector<std::string> kAdapterNames = {"Vantik VPN", "Vantik VPN 2"};

const std::string kInvalid = "The DNS server address is invalid.";
const std::string kForged = "This server isn't from Vantik. Refresh the server list and try again.";
const std::string kExpired = "The server list is out of date. Refresh it and try again.";
const std::string kRefused = "The DNS server refused this device. Refresh the list and try again.";
const std::string kSilent = "The DNS server isn't answering. Try another one.";

using namespace testutil;

std::string dig(const std::string& server, const std::string& args) {
  return capture("dig @" + server + " +tries=1 +time=3 " + args);
}

// The pipe's error reply, as written.
std::string errorReply(const std::string& message) {
  JsonValue v = JsonValue::object();
  v.set("error", message);
  v.set("ok", false);
  return writeJson(v);
}

JsonValue dnsRequest(const std::string& cmd, const std::string& url, const Provider& signer,
                     int64_t expires = unixNow() + 3600) {
  return signer.dnsRequest(cmd, url, expires);
}

// The engine installed in a folder of its own below the test's folder.
struct Engine : EngineDriver {
  explicit Engine(const std::string& name)
      : EngineDriver(VANTIK_ENGINE, g_dir / name, provider()) {}
  std::string diagnostics() const {
    return EngineDriver::diagnostics() + "\ndnsdist output:\n" + readFile(g_dir / "dnsdist.log");
  }
};
using Counts = TaskCounts;

// ---- what the system shows ----

std::string ruleServers() {
  auto key = platform::openKey(nrptKey, platform::RegAccess::Read);
  if (!key.ok()) return "<no rule>";
  auto v = (*key)->value("GenericDNSServers");
  return v.ok() ? v->text : "<no GenericDNSServers>";
}

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

class DnsModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

// One round of a user's session: a signed connect shows "connecting", then
// "connected"; dig through the adapter gets the DoH server's answer under its
// own query ID, and a 9,000-byte answer cut to 8,192 bytes with TC; a server
// that refuses the device turns "dns_refused" on with one log line, and a
// "dns_update" to a good URL clears it; "disconnect" leaves the adapter bare,
// the policy rule gone and the forwarder closed. Threads and descriptors of
// the engine return to where they were: after the first round only the
// process's deadline timer thread (started once, at the first time limit) may
// remain; after the second round nothing.
TEST_F(DnsModeTest, ConnectAnswerRefuseUpdateDisconnect) {
  Engine engine("session");
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  ASSERT_EQ(str(engine.command("status"), "state"), "disconnected");
  const Counts before = engine.settledCounts();

  // First round: the bootstrap resolver finds doh.test.
  const int64_t t0 = unixNow();
  JsonValue req = dnsRequest("connect", kGoodURL, provider());
  req.set("name", "Family DNS");
  JsonValue reply = engine.request(req);
  EXPECT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
  EXPECT_EQ(str(reply, "protocol"), "dns");
  EXPECT_EQ(str(reply, "name"), "Family DNS");
  EXPECT_EQ(reply.find("since"), nullptr);
  JsonValue status;
  auto states = engine.statesUntilSettled(&status);
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << "\n" << engine.diagnostics();
  EXPECT_LE(states.size(), 2u) << ::testing::PrintToString(states);
  ASSERT_NE(status.find("since"), nullptr);
  EXPECT_GE(status.find("since")->asInt(), t0);
  EXPECT_LE(status.find("since")->asInt(), unixNow());
  EXPECT_EQ(status.find("dns_refused"), nullptr);
  EXPECT_EQ(status.find("error"), nullptr);
  EXPECT_EQ(countOf(engine.log(), "dns: connected"), 1u) << engine.log();

  // The adapter: the tunnel address, no routes of the engine's, no IPv6
  // address of its own; the policy rule names the forwarder's address.
  AdapterView up = adapterView("Vantik VPN");
  ASSERT_FALSE(up.dev.empty()) << capture("ip -d addr");
  ASSERT_EQ(up.addrs.size(), 1u) << ::testing::PrintToString(up.addrs);
  EXPECT_EQ(*up.addrs.begin(), "10.111.222.1/24");
  EXPECT_EQ(addedRoutes(up.dev), std::vector<std::string>{});
  const std::string dnsIP = forwarderAddress(up);
  ASSERT_EQ(dnsIP, "10.111.222.53");
  EXPECT_EQ(ruleServers(), dnsIP);

  // dig checks the answer's ID against its query; +qid makes it visible.
  std::string a = dig(dnsIP, "+qid=4660 a.test A");
  EXPECT_NE(a.find("status: NOERROR, id: 4660"), std::string::npos) << a;
  EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
  std::string big = dig(dnsIP, "+ignore +bufsize=65000 big.test TXT");
  EXPECT_NE(big.find("flags: qr tc"), std::string::npos) << big;
  EXPECT_NE(big.find("MSG SIZE  rcvd: 8192"), std::string::npos) << big;

  // A server that refuses this device: SERVFAIL to the client, the flag in
  // the status and one log line for any number of refusals.
  reply = engine.request(dnsRequest("dns_update", kPickyURL, provider()));
  EXPECT_EQ(str(reply, "state"), "connected") << writeJson(reply);
  EXPECT_FALSE(flag(reply, "dns_refused"));
  for (int i = 0; i < 2; ++i) {
    std::string r = dig(dnsIP, "+qid=4661 a.test A");
    EXPECT_NE(r.find("status: SERVFAIL, id: 4661"), std::string::npos) << r;
  }
  status = engine.command("status");
  EXPECT_EQ(str(status, "state"), "connected");
  EXPECT_TRUE(flag(status, "dns_refused")) << writeJson(status);
  const std::string refusedLine = "DoH server refused this device's address (HTTP 403)";
  EXPECT_EQ(countOf(engine.log(), refusedLine), 1u) << engine.log();

  // A forged update changes nothing and is not logged.
  JsonValue forged = dnsRequest("dns_update", kGoodURL, Provider());
  reply = engine.request(forged);
  EXPECT_EQ(writeJson(reply), errorReply(kForged));
  EXPECT_TRUE(flag(engine.command("status"), "dns_refused"));
  EXPECT_EQ(countOf(engine.log(), "refused: "), 0u) << engine.log();

  // A signed update to a good URL clears the flag; answers flow again.
  reply = engine.request(dnsRequest("dns_update", kGoodURL, provider()));
  EXPECT_EQ(str(reply, "state"), "connected") << writeJson(reply);
  EXPECT_EQ(reply.find("dns_refused"), nullptr) << writeJson(reply);
  a = dig(dnsIP, "+qid=4662 a.test A");
  EXPECT_NE(a.find("status: NOERROR, id: 4662"), std::string::npos) << a;
  EXPECT_EQ(engine.command("status").find("dns_refused"), nullptr);

  auto disconnect = [&] {
    JsonValue down = engine.command("disconnect");
    EXPECT_EQ(str(down, "state"), "disconnected") << writeJson(down);
    EXPECT_EQ(str(down, "protocol"), "dns");
    for (const auto& name : kAdapterNames) {
      AdapterView v = adapterView(name);
      EXPECT_EQ(v.linkAddrs, std::set<std::string>{}) << name << " on " << v.dev;
    }
    EXPECT_FALSE(ruleExists());
    std::string gone = dig(dnsIP, "+time=1 a.test A");
    EXPECT_EQ(gone.find("status:"), std::string::npos) << gone;
  };
  disconnect();
  const Counts afterFirst = engine.countsUntil(
      [&](const Counts& c) { return c.fds == before.fds && c.threads <= before.threads + 1; });
  EXPECT_EQ(afterFirst.fds, before.fds) << engine.diagnostics();
  EXPECT_GE(afterFirst.threads, before.threads);
  EXPECT_LE(afterFirst.threads, before.threads + 1);

  // Second round: the request names the server's address; nothing of the
  // first round's kind remains afterwards.
  const Counts before2 = engine.settledCounts();
  req = dnsRequest("connect", kGoodURL, provider());
  JsonValue::Array ips;
  ips.push_back("::1");
  ips.push_back(kDohIP);
  req.set("ips", std::move(ips));
  reply = engine.request(req);
  EXPECT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
  EXPECT_EQ(reply.find("name"), nullptr);
  states = engine.statesUntilSettled(&status);
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << "\n" << engine.diagnostics();
  a = dig(dnsIP, "+qid=4663 a.test A");
  EXPECT_NE(a.find("status: NOERROR, id: 4663"), std::string::npos) << a;
  disconnect();
  EXPECT_EQ(engine.countsReaching(before2), before2) << engine.diagnostics();
}

// Each way a DNS-only connect can fail gives the user its message: at once in
// the "connect" reply when the request itself is refused (the state stays as
// it was), or as the "failed" state's error after "connecting". Nothing is
// left behind: no adapter, no rule, and the engine's threads and descriptors
// back where they were.
TEST_F(DnsModeTest, FailuresGiveTheirMessages) {
  SilentServer silent(kDohIP);
  ASSERT_TRUE(silent.ok());
  Engine engine("failures");
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();

  const Provider stranger;
  struct Case {
    const char* name;
    JsonValue request;
    bool atOnce;  // refused in the reply itself
    std::string message;
    std::string logLine;  // written once for this case; empty: none expected
  };
  auto withIPs = [](JsonValue req, std::vector<std::string> list) {
    JsonValue::Array ips;
    for (auto& ip : list) ips.push_back(std::move(ip));
    req.set("ips", std::move(ips));
    return req;
  };
  const Case cases[] = {
      {"http scheme", dnsRequest("connect", "http://doh.test/dns-query", provider()), true,
       kInvalid, ""},
      {"forged signature", dnsRequest("connect", kGoodURL, stranger), true, kForged,
       "dns: refused: " + kForged},
      {"expired signature", dnsRequest("connect", kGoodURL, provider(), unixNow() - 60), true,
       kExpired, "dns: refused: " + kExpired},
      {"unresolvable host", dnsRequest("connect", "https://nowhere.test/dns-query", provider()),
       false, "Couldn't find the DNS server nowhere.test.",
       "dns: connect failed: Couldn't find the DNS server nowhere.test."},
      {"403 at the check", dnsRequest("connect", "https://doh.test/r403", provider()), false,
       kRefused, "dns: connect failed: " + kRefused},
      {"410 at the check",
       withIPs(dnsRequest("connect", "https://doh.test/r410", provider()), {kDohIP}), false,
       kRefused, "dns: connect failed: " + kRefused},
      {"silent server", withIPs(dnsRequest("connect", silent.url(), provider()), {kDohIP}), false,
       kSilent, "DoH check failed: status 0, "},
  };

  // A failed bring-up first, so that what the engine starts once per process
  // (its deadline timer thread) is there before the counts are taken.
  JsonValue warmUp = engine.request(cases[3].request);
  ASSERT_EQ(str(warmUp, "state"), "connecting") << writeJson(warmUp);
  JsonValue status;
  engine.statesUntilSettled(&status);
  ASSERT_EQ(str(status, "state"), "failed") << writeJson(status);
  const Counts before = engine.settledCounts();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logBefore = engine.log();
    const JsonValue statusBefore = engine.command("status");
    JsonValue reply = engine.request(c.request);
    if (c.atOnce) {
      EXPECT_EQ(writeJson(reply), errorReply(c.message));
      EXPECT_EQ(writeJson(engine.command("status")), writeJson(statusBefore));
    } else {
      EXPECT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
      auto states = engine.statesUntilSettled(&status);
      EXPECT_EQ(str(status, "state"), "failed") << writeJson(status);
      EXPECT_EQ(str(status, "error"), c.message) << engine.diagnostics();
      EXPECT_EQ(str(status, "protocol"), "dns");
      EXPECT_EQ(status.find("since"), nullptr);
      EXPECT_EQ(countOf(engine.log(), "dns: connect failed: " + c.message),
                countOf(logBefore, "dns: connect failed: " + c.message) + 1)
          << engine.log();
    }
    if (!c.logLine.empty()) {
      EXPECT_EQ(countOf(engine.log(), c.logLine), countOf(logBefore, c.logLine) + 1)
          << engine.log();
    }
    // Only a pre-flight that got no HTTP answer is logged as a failed check.
    EXPECT_EQ(countOf(engine.log(), "DoH check failed:") - countOf(logBefore, "DoH check failed:"),
              c.message == kSilent ? 1u : 0u)
        << engine.log();
    for (const auto& name : kAdapterNames) EXPECT_EQ(adapterView(name).dev, "") << name;
    EXPECT_FALSE(ruleExists());
  }

  JsonValue down = engine.command("disconnect");
  EXPECT_EQ(str(down, "state"), "disconnected") << writeJson(down);
  EXPECT_EQ(down.find("error"), nullptr);
  EXPECT_EQ(engine.countsReaching(before), before) << engine.diagnostics();
}

// ---- the environment ----

std::string dnsdistConfig(const fs::path& d) {
  return format(
      "setSecurityPollSuffix('')\n"
      "setACL({'0.0.0.0/0'})\n"
      // The bootstrap resolver's server, and the system resolver's (resolv.conf).
      "setLocal('1.1.1.1:53')\n"
      "addDOHLocal('%s:443', '%s', '%s', {'/dns-query', '/picky', '/r403', '/r410'})\n"
      // Forwarded queries must carry ID 0: a DoH query with any other ID is refused.
      "%s"
      "addAction(HTTPPathRule('/r403'), HTTPStatusAction(403, 'refused', 'text/plain'))\n"
      "addAction(HTTPPathRule('/r410'), HTTPStatusAction(410, 'gone', 'text/plain'))\n"
      // Answers the engine's check, refuses everything else.
      "addAction(AndRule({HTTPPathRule('/picky'), NotRule(QNameRule('vantikvpn.com.'))}),\n"
      "          HTTPStatusAction(403, 'not this device', 'text/plain'))\n"
      "addAction(QNameRule('doh.test.'), SpoofAction('%s'))\n"
      "addAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n"
      // 12 + 14 (question) + 33 * (12 + 256) + (12 + 118) = 9,000 bytes.
      "local big = {}\n"
      "for i = 1, 33 do big[i] = string.char(255) .. string.rep('x', 255) end\n"
      "big[34] = string.char(117) .. string.rep('y', 117)\n"
      "addAction(QNameRule('big.test.'), SpoofRawAction(big))\n"
      "addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n",
      kDohIP, (d / "server.crt").string(), (d / "server.key").string(),
      dnsdistZeroIdRule("HTTPPathRegexRule('^/')"), kDohIP);
}

// Makes the namespaces and starts the DoH server; empty when all is ready,
// otherwise why the tests are skipped. Runs before any thread starts.
std::string setUpEnvironment(ChildProcess* dnsdist) {
  NamespaceOptions o;
  o.mounts = o.tmpfsRun = o.tmpfsRegistry = o.loopbackUp = o.needTun = true;
  o.tools = {"dnsdist", "dig", "openssl", "ip"};
  if (std::string why = enterTestNamespaces(o); !why.empty()) return why;
  std::error_code ec;
  fs::create_directories(g_dir, ec);
  if (ec) return "cannot make " + g_dir.string();
  const std::string d = g_dir.string();
  if (Ran r =
          run("ip addr add " + std::string(kDohIP) + "/32 dev lo && ip addr add 1.1.1.1/32 dev lo");
      r.status != 0) {
    return "setting the namespace up failed: " + r.out;
  }
  TestCA ca;
  if (std::string why = ca.make(d); !why.empty()) return why;
  if (std::string why = ca.issue({"doh.test"}, "server", nullptr); !why.empty()) return why;
  // The product trusts what the system's store holds: here only the test CA.
  if (std::string why = trustOnly(ca.certFile(), true); !why.empty()) return why;
  // The system resolver asks 1.1.1.1 as well.
  if (std::string why = resolveThrough("1.1.1.1", d); !why.empty()) return why;
  return startDnsdist(d, "dnsdist", dnsdistConfig(g_dir), {std::string(kDohIP) + ":443"}, dnsdist);
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vantik::testutil::ChildProcess dnsdist;
  vantik::g_skip = vantik::setUpEnvironment(&dnsdist);
  int rc = RUN_ALL_TESTS();
  dnsdist.kill();
  return rc;
}
