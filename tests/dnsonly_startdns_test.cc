// The bring-up of DNS-only mode against a real DoH server (dnsdist on
// loopback, see dnsonly_test.h): its parts, the bootstrap resolver, its
// failures and their messages, and the whole mode from connect to disconnect.
#include "tests/dnsonly_test.h"
#include "tests/testutil/dnsdist.h"

namespace vantik::dnsonlytest {
namespace {

// ---- bring-up of DNS-only mode ----

TEST(StartDNSParts, DialListAndTarget) {
  // Only IPv4 texts in dotted form count, each with the URL's port.
  EXPECT_EQ(dialListFromIPs({"10.0.0.1", "::1", "::ffff:10.0.0.2", "", "10.0.0.03", "x"}, "8443"),
            (std::vector<std::string>{"10.0.0.1:8443"}));
  struct Case {
    std::string url;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"https://doh.test:8443/dns-query", true, "doh.test", "8443"},
      {"HTTPS://Doh.Test/dns-query", true, "Doh.Test", "443"},
      {"https://10.0.0.1/q", true, "10.0.0.1", "443"},
      {"http://doh.test/dns-query", false, "", ""},
      {"https:///dns-query", false, "", ""},
      {"https://:443/dns-query", false, "", ""},
      {"doh.test/dns-query", false, "", ""},
      {"https://doh.test:44x/", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parseDoHTarget(c.url);
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().message(), "The DNS server address is invalid.");
      continue;
    }
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(StartDNSParts, AdapterGuidIsTheMD5LaidOverTheGuid) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e (RFC 1321).
  platform::Guid g = adapterGuid("");
  EXPECT_EQ(g.Data1, 0xd98c1dd4u);
  EXPECT_EQ(g.Data2, 0x008f);
  EXPECT_EQ(g.Data3, 0x04b2);
  EXPECT_EQ(g.Data4, (std::array<uint8_t, 8>{0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}));
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  g = adapterGuid("abc");
  EXPECT_EQ(g.Data1, 0x98500190u);
  EXPECT_EQ(g.Data4, (std::array<uint8_t, 8>{0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}));
  EXPECT_EQ(adapterGuid("Vantik VPN"), adapterGuid("Vantik VPN"));
  EXPECT_NE(adapterGuid("Vantik VPN"), adapterGuid("Vantik VPN 2"));
}

TEST(StartDNSParts, PreflightMessage) {
  Bytes want = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes q = makeQuery(0, std::string(dohCheckName), 1);
  EXPECT_EQ(preflightMessage(), q);
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 12), want);
}

TEST(StartDNSParts, ParseAnswerA) {
  Bytes q = makeQuery(0x2222, "www.doh.test", 1);
  auto answer = [&](uint8_t rcode, std::initializer_list<Bytes> rrs, uint16_t id = 0x2222) {
    Bytes a = q;
    a[0] = static_cast<uint8_t>(id >> 8);
    a[1] = static_cast<uint8_t>(id);
    a[2] = 0x81;
    a[3] = static_cast<uint8_t>(0x80 | rcode);
    a[7] = static_cast<uint8_t>(rrs.size());
    for (const auto& r : rrs) a.insert(a.end(), r.begin(), r.end());
    return a;
  };
  // www.doh.test CNAME doh.test (a pointer into the question), then two A records.
  const Bytes cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 16};
  const Bytes a1 = {0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
  const Bytes a2 = {0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 8};
  auto ok = parseAnswerA(answer(0, {cname, a1, a2}), 0x2222);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<IPAddr>{mustParseAddr("192.0.2.7"), mustParseAddr("192.0.2.8")}));
  EXPECT_FALSE(parseAnswerA(answer(0, {a1}, 0x2223), 0x2222).ok());
  EXPECT_TRUE(parseAnswerA(answer(3, {}), 0x2222).error().is(ErrorKind::NotFound));
  EXPECT_FALSE(parseAnswerA(answer(2, {a1}), 0x2222).ok());
  EXPECT_FALSE(parseAnswerA(answer(0, {cname}), 0x2222).ok());
  Bytes cut = answer(0, {a1, a2});
  cut.resize(cut.size() - 3);  // the second record cut short: the first still counts
  EXPECT_EQ(parseAnswerA(cut, 0x2222)->size(), 1u);
  EXPECT_FALSE(parseAnswerA(Bytes(q.begin(), q.begin() + 11), 0x2222).ok());
}

// A DNS server on 1.1.1.1:53 inside the test's namespace, where the bootstrap
// resolver sends its queries: answers doh.test with A 127.0.0.1 (after one
// datagram with a wrong ID), any other name with NXDOMAIN; silent() holds
// every answer back.
class BootstrapServer {
 public:
  BootstrapServer() {
    std::system("ip addr add 1.1.1.1/32 dev lo >/dev/null 2>&1");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(0x01010101);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~BootstrapServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_.load(); }
  std::atomic<bool> silent{false};

 private:
  void serve() {
    uint8_t buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      ++queries_;
      if (silent) continue;
      Bytes a(buf, buf + n);
      a[2] = 0x81;
      a[3] = 0x80;
      if (parseReply(a).qname == "doh.test") {
        Bytes wrong = a;
        wrong[0] ^= 0xFF;
        ::sendto(fd_, wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        a[7] = 1;
        a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
      } else {
        a[3] = 0x83;
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(StartDNSParts, BootstrapResolverAsksOnlyItsServer) {
  NEED_DOH();
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(bootstrapResolver().server(), "1.1.1.1:53");
  auto r = bootstrapResolver().lookupIPv4(Context::background(), "doh.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::vector<IPAddr>{mustParseAddr("127.0.0.1")});
  auto none = bootstrapResolver().lookupIPv4(Context::background(), "nowhere.test");
  EXPECT_FALSE(none.ok());

  server.silent = true;
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto silent = bootstrapResolver().lookupIPv4(ctx, "doh.test");
  cancel();
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().is(ErrorKind::DeadlineExceeded)) << silent.error().message();
}

using testutil::SilentServer;

TEST(StartDNS, FailuresGiveTheirMessages) {
  NEED_DOH();
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  SilentServer silent;
  const std::string notAnswering = "The DNS server isn't answering. Try another one.";
  const std::string refused = "The DNS server refused this device. Refresh the list and try again.";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> ips;
    std::string message;
    std::string logLine;  // expected once in the log; empty: no check line
  } cases[] = {
      {"http scheme",
       "http://doh.test:8443/dns-query",
       {"127.0.0.1"},
       "The DNS server address is invalid.",
       ""},
      {"unresolvable host",
       "https://nowhere.test/dns-query",
       {"::1", "bad"},
       "Couldn't find the DNS server nowhere.test.",
       ""},
      {"403", h2Path("/r403"), {"127.0.0.1"}, refused, ""},
      {"410", "https://doh.test:8443/r410", {}, refused, ""},
      {"500", h2Path("/r500"), {"127.0.0.1"}, notAnswering, "DoH check failed: status 500, <nil>"},
      {"silent server", silent.url(), {"127.0.0.1"}, notAnswering, "DoH check failed: status 0, "},
      // An IP literal needs no lookup: dialed as it is (the certificate names
      // doh.test only, so the check fails), or, for IPv6, nothing to dial.
      {"IPv4 literal host",
       "https://127.0.0.1:8443/dns-query",
       {},
       notAnswering,
       "DoH check failed: status 0, "},
      {"IPv6 literal host", "https://[::1]/dns-query", {}, "Couldn't find the DNS server ::1.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(ManagerHooks{});
    int asked = server.queries();
    size_t checks = countOf(g_env->log(), "DoH check failed:");
    size_t line = c.logLine.empty() ? 0 : countOf(g_env->log(), c.logLine);
    auto r = startDNS(m, Context::background(), c.url, c.ips);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    if (c.logLine.empty()) {
      EXPECT_EQ(countOf(g_env->log(), "DoH check failed:"), checks);
    } else {
      EXPECT_EQ(countOf(g_env->log(), c.logLine), line + 1) << g_env->log();
    }
    // The bootstrap resolver is asked only when the request names no address.
    const bool literal = std::string(c.name).find("literal") != std::string::npos;
    if ((c.ips.empty() && !literal) || std::string(c.name) == "unresolvable host") {
      EXPECT_GT(server.queries(), asked);
    } else {
      EXPECT_EQ(server.queries(), asked);
    }
    EXPECT_FALSE(adapterExists("Vantik VPN"));
  }
}

std::string runDig(const std::string& args) {
  std::string out;
  FILE* f = ::popen(("dig +tries=1 +time=5 " + args + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The whole mode as the engine runs it: a connect request, the bring-up with
// the bootstrap resolver finding the server, dig through the adapter, and a
// disconnect that takes everything down again.
TEST(StartDNS, ConnectAnswerDisconnect) {
  NEED_DOH();
  if (!have("dig")) GTEST_SKIP() << "dig is not installed (dnsutils)";
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  char tmpl[] = "/tmp/vantik-startdns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  platform::setRegistryRoot(std::string(tmpl) + "/registry");
  auto ruleExists = [] { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); };

  ManagerHooks h;
  h.verifySigned = [](std::string_view, std::string_view, int64_t, std::string_view, int64_t) {
    return success();
  };
  h.startDNS = startDNS;
  h.removeNRPT = [] { removeNRPT(); };
  h.clearAdapter = [](const std::string& a) { clearAdapter(a); };
  h.adapterExists = [](const std::string& a) { return adapterExists(a); };
  auto entries = [](const char* dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
  };
  // Twice: what the first round starts once per process (and keeps) is not
  // counted against the second.
  long fdsBefore = 0, threadsBefore = 0;
  size_t backendBefore = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fdsBefore = entries("/proc/self/fd");
    threadsBefore = entries("/proc/self/task");
    backendBefore = g_env->responder().connections();
    Manager m(h);
    request req;
    req.Cmd = "connect";
    req.Protocol = "dns";
    req.DoH = kH2;  // no addresses: the bootstrap resolver finds doh.test
    req.Sig = "sig";
    req.Expires = 1;
    ASSERT_TRUE(m.Connect(req).ok());
    Status st = m.Status();
    EXPECT_EQ(st.State, "connecting");
    for (auto until = Clock::now() + 30s; st.State == "connecting" && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      st = m.Status();
    }
    ASSERT_EQ(st.State, "connected") << st.Error << "\n" << g_env->log();
    EXPECT_GT(server.queries(), 0);
    EXPECT_TRUE(adapterExists("Vantik VPN"));
    EXPECT_TRUE(ruleExists());

    // dig checks that the reply's ID is its own.
    std::string a = runDig("@10.111.222.53 a.test A");
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
    std::string b = runDig("@10.111.222.53 b.test A");  // through to the responder
    EXPECT_NE(b.find("192.0.2.2"), std::string::npos) << b;

    m.Disconnect();
    m.joinTasks();
    EXPECT_EQ(m.Status().State, "disconnected");
    EXPECT_FALSE(adapterExists("Vantik VPN"));
    EXPECT_FALSE(ruleExists());
    std::string gone = runDig("@10.111.222.53 +time=1 a.test A");
    EXPECT_EQ(gone.find("status: NOERROR"), std::string::npos) << gone;
  }
  // No thread or descriptor is left behind (but those of the test's own DNS
  // backend, one of each per connection that dnsdist opened to it).
  const auto backend = static_cast<long>(g_env->responder().connections() - backendBefore);
  EXPECT_EQ(entries("/proc/self/task"), threadsBefore + backend);
  EXPECT_EQ(entries("/proc/self/fd"), fdsBefore + backend);
  platform::setRegistryRoot("");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// Brings the loopback interface of the new network namespace up.

}  // namespace
}  // namespace vantik::dnsonlytest
