// The DoH forwarder against a real DoH server (dnsdist on loopback, see
// dnsonly_test.h): queries read from an in-memory packet session or a real
// TUN adapter, answers, failures, load shedding and shared connections.
#include "tests/dnsonly_test.h"
#include "tests/testutil/faultproxy.h"

namespace vantik::dnsonlytest {
namespace {

// ---- the forwarder ----

TEST(Forwarder, AnswersWithTheClientsIDOverBothHTTPVersions) {
  NEED_DOH();
  for (const auto& [url, addrs] : {std::pair{kH2, kH2Addrs}, std::pair{kH1, kH1Addrs}}) {
    SCOPED_TRACE(url);
    Rig rig(url, addrs);
    rig.send(makeQuery(0x1234, "a.test", 1), 40001);
    auto sent = rig.session->waitSent(1);
    ASSERT_EQ(sent.size(), 1u);
    ReplyPacket p = openReply(sent[0]);
    EXPECT_EQ(p.ipID, 1);  // the first reply carries identification 1
    EXPECT_EQ(p.dstPort, 40001);
    Reply a = parseReply(p.payload);
    EXPECT_EQ(a.id, 0x1234);
    EXPECT_EQ(a.rcode, 0);  // the server refuses any ID but 0
    EXPECT_EQ(a.firstA, (IPv4Bytes{192, 0, 2, 1}));

    rig.send(makeQuery(0xFFFF, "b.test", 1), 40002);  // through to the responder
    sent = rig.session->waitSent(2);
    ASSERT_EQ(sent.size(), 2u);
    p = openReply(sent[1]);
    EXPECT_EQ(p.ipID, 2);
    a = parseReply(p.payload);
    EXPECT_EQ(a.id, 0xFFFF);
    EXPECT_EQ(a.firstA, (IPv4Bytes{192, 0, 2, 2}));
  }
}

TEST(Forwarder, CutsLongAnswersTo8192BytesWithTC) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  rig.send(makeQuery(0x4242, "big.test", 16));
  auto sent = rig.session->waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  ReplyPacket p = openReply(sent[0]);
  ASSERT_EQ(p.payload.size(), 8192u);
  Reply a = parseReply(p.payload);
  EXPECT_EQ(a.id, 0x4242);
  EXPECT_EQ(a.flags & 0x02, 0x02);  // TC
  EXPECT_EQ(a.qname, "big.test");
}

TEST(Forwarder, ServfailOrSilence) {
  NEED_DOH();
  const Bytes compressed = {0xAB, 0xCD, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  struct Case {
    const char* name;
    std::string url;
    Bytes query;
    bool replies;
  } cases[] = {
      {"11-byte answer", h2Path("/short"), makeQuery(0x0101, "x.test", 1), true},
      {"status 500", h2Path("/r500"), makeQuery(0x0202, "y.test", 28), true},
      {"no SERVFAIL for a compressed question", h2Path("/r500"), compressed, false},
      {"query under 12 bytes", kH2, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.url, kH2Addrs);
    rig.send(c.query);
    // Packets that are not queries to the DNS address are passed over.
    rig.session->inject(buildUDPPacket(40000, 5353, c.query, 0, kClientIP, kDnsIP));
    rig.session->inject(buildUDPPacket(40000, 53, c.query, 0, kClientIP, {10, 111, 222, 54}));
    ASSERT_TRUE(rig.session->waitReleased(3));
    auto sent = rig.session->waitSent(1, c.replies ? 10s : 1s);
    if (!c.replies) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    ReplyPacket p = openReply(sent[0]);
    EXPECT_EQ(p.payload, servfail(c.query));
    EXPECT_EQ(p.payload[3] & 0x0F, 2);
  }
}

TEST(Forwarder, RefusalSetsTheFlagAndLogsOnce) {
  NEED_DOH();
  const std::string line403 = "DoH server refused this device's address (HTTP 403)";
  const std::string line410 = "DoH server refused this device's address (HTTP 410)";
  size_t before403 = countOf(g_env->log(), line403);
  size_t before410 = countOf(g_env->log(), line410);

  Rig rig(h2Path("/r403"), kH2Addrs);
  EXPECT_FALSE(rig.fwd->refused());
  for (int i = 1; i <= 2; ++i) {
    rig.send(makeQuery(static_cast<uint16_t>(i), "a.test", 1));
    auto sent = rig.session->waitSent(i);
    ASSERT_EQ(sent.size(), size_t(i));
    EXPECT_EQ(parseReply(openReply(sent.back()).payload).rcode, 2);
  }
  EXPECT_TRUE(rig.fwd->refused());
  EXPECT_EQ(countOf(g_env->log(), line403), before403 + 1);

  rig.fwd->setURL(kH2);
  EXPECT_FALSE(rig.fwd->refused());
  rig.send(makeQuery(3, "a.test", 1));
  auto sent = rig.session->waitSent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(parseReply(openReply(sent.back()).payload).rcode, 0);
  EXPECT_FALSE(rig.fwd->refused());

  rig.fwd->setURL(h2Path("/r410"));
  rig.send(makeQuery(4, "a.test", 1));
  sent = rig.session->waitSent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(rig.fwd->refused());
  EXPECT_EQ(countOf(g_env->log(), line410), before410 + 1);
  EXPECT_EQ(countOf(g_env->log(), line403), before403 + 1);
}

TEST(Forwarder, ShedsQueriesBeyond32InFlight) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  for (uint16_t id = 1; id <= 32; ++id) rig.send(makeQuery(id, "hold.test", 1));
  ASSERT_TRUE(rig.session->waitReleased(32));
  rig.send(makeQuery(999, "a.test", 1));  // the 33rd
  ASSERT_TRUE(rig.session->waitReleased(33));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.session->sentCount(), 0u);

  // Let the held answers through (dnsdist may pass some queries on late).
  std::vector<Bytes> sent;
  for (auto until = Clock::now() + 15s; sent.size() < 32 && Clock::now() < until;) {
    g_env->responder().release();
    sent = rig.session->waitSent(32, 100ms);
  }
  ASSERT_EQ(sent.size(), 32u);
  std::set<uint16_t> ids;
  for (const auto& p : sent) ids.insert(parseReply(openReply(p).payload).id);
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.count(999), 0u);

  // The tokens are back: the next query is answered.
  rig.send(makeQuery(1000, "a.test", 1));
  sent = rig.session->waitSent(33);
  ASSERT_EQ(sent.size(), 33u);
  EXPECT_EQ(parseReply(openReply(sent.back()).payload).id, 1000);
}

// A client that sends its next query as soon as a reply arrives, with 32
// outstanding, is not shed: the answer's token is back before its reply leaves.
TEST(Forwarder, ATokenIsBackBeforeTheReplyLeaves) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  for (uint16_t id = 1; id <= 31; ++id) rig.send(makeQuery(id, "hold.test", 1));
  ASSERT_TRUE(rig.session->waitReleased(31));
  // While the first reply is being sent, the next query comes (and the
  // reader has time to take it).
  rig.session->afterFirstSend = [&] {
    rig.send(makeQuery(777, "b.test", 1));
    rig.session->waitReleased(33);
    std::this_thread::sleep_for(100ms);
  };
  rig.send(makeQuery(32, "a.test", 1));
  auto sent = rig.session->waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parseReply(openReply(sent[0]).payload).id, 32);
  EXPECT_EQ(parseReply(openReply(sent[1]).payload).id, 777);
  for (auto until = Clock::now() + 15s; sent.size() < 33 && Clock::now() < until;) {
    g_env->responder().release();
    sent = rig.session->waitSent(33, 100ms);
  }
}

TEST(Forwarder, SilentServerGivesServfailAfterSixSeconds) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  auto t0 = Clock::now();
  Bytes q = makeQuery(0x5151, "hold.test", 1);
  rig.send(q);
  auto sent = rig.session->waitSent(1, 15s);
  auto took = Clock::now() - t0;
  g_env->responder().release();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(openReply(sent[0]).payload, servfail(q));
  EXPECT_GE(took, 5900ms);
}

// The DoH server's connection, kept for reuse, is cut, reset or silenced
// under the forwarder (a fault proxy in front of the server): the query
// then in flight gets an answer or a SERVFAIL, never silence (a silenced
// one gets its SERVFAIL at the 6 s limit), nothing is logged, and once the
// fault has cleared the next query is answered.
TEST(Forwarder, ServerConnectionFaults) {
  NEED_DOH();
  const uint16_t proxyPort = 18443;
  const std::string refused = "DoH server refused";
  for (const auto& [url, port] : {std::pair{kH2, kH2Port}, std::pair{kH1, kH1Port}}) {
    for (testutil::Fault fault :
         {testutil::Fault::Cut, testutil::Fault::Reset, testutil::Fault::Blackhole}) {
      SCOPED_TRACE(url + " " + testutil::faultName(fault));
      testutil::FaultProxy proxy("", "127.0.0.1", proxyPort, "127.0.0.1", port);
      ASSERT_TRUE(proxy.ok()) << proxy.why();
      const size_t logged = countOf(g_env->log(), refused);
      Rig rig(url, {"127.0.0.1:" + std::to_string(proxyPort)});
      uint16_t id = 0x4000;
      rig.send(makeQuery(++id, "a.test", 1));
      auto sent = rig.session->waitSent(1);
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_EQ(parseReply(openReply(sent[0]).payload).rcode, 0);
      ASSERT_EQ(proxy.open(), 1);

      proxy.set(fault);
      const Bytes q = makeQuery(++id, "a.test", 1);
      rig.send(q);
      sent = rig.session->waitSent(2, 10s);
      ASSERT_EQ(sent.size(), 2u) << "no reply while the server's connection is down";
      const Bytes second = openReply(sent[1]).payload;
      if (fault == testutil::Fault::Blackhole) {
        EXPECT_EQ(second, servfail(q));
      } else {
        const int rcode = parseReply(second).rcode;
        EXPECT_TRUE(rcode == 0 || second == servfail(q)) << rcode;
      }

      proxy.set(testutil::Fault::None);
      rig.send(makeQuery(++id, "a.test", 1));
      sent = rig.session->waitSent(3, 10s);
      ASSERT_EQ(sent.size(), 3u);
      const Reply third = parseReply(openReply(sent[2]).payload);
      EXPECT_EQ(third.rcode, 0);
      EXPECT_EQ(third.firstA, (IPv4Bytes{192, 0, 2, 1}));
      EXPECT_EQ(countOf(g_env->log(), refused), logged);
      EXPECT_FALSE(rig.fwd->refused());
    }
  }
}

TEST(Forwarder, CloseWritesNothingOnceItBegins) {
  NEED_DOH();
  auto rig = std::make_unique<Rig>(kH2, kH2Addrs);
  for (uint16_t id = 1; id <= 5; ++id) rig->send(makeQuery(id, "hold.test", 1));
  ASSERT_TRUE(rig->session->waitReleased(5));
  // The answers arrive while the forwarder closes.
  std::thread releaser([] {
    for (int i = 0; i < 20; ++i) {
      g_env->responder().release();
      std::this_thread::sleep_for(5ms);
    }
  });
  auto t0 = Clock::now();
  rig->fwd->close();
  auto took = Clock::now() - t0;
  releaser.join();
  EXPECT_LT(took, 3s);  // the exchanges in flight end at once, not after 6 s
  EXPECT_EQ(rig->session->sentCount(), 0u);
  EXPECT_TRUE(rig->session->ended());
  EXPECT_EQ(rig->session->afterEnd(), 0);
  EXPECT_TRUE(rig->adapterClosed->load());
  rig->fwd->close();  // again: nothing
  g_env->responder().release();
}

// Sends n queries for name with at most inflight unanswered; returns the
// number of replies (bounded by limit). An answer task gives its token back
// just after its reply is written, so a client that refills at once may still
// find 32 taken: keep inflight well below 32 to count every reply.
size_t runLoad(Rig& rig, size_t n, size_t inflight, const std::string& name, Duration limit) {
  size_t sent = 0, got = rig.session->sentCount();
  const size_t base = got;
  for (auto until = Clock::now() + limit; got - base < n && Clock::now() < until;) {
    while (sent < n && sent - (got - base) < inflight) {
      rig.send(makeQuery(static_cast<uint16_t>(sent), name, 1));
      ++sent;
    }
    got = rig.session->waitSentCount(got + 1, 1s);
  }
  return got - base;
}

// Established connections from this namespace to a local port.
int connectionsTo(uint16_t port) {
  std::string cmd = "ss -Htn state established '( dport = :" + std::to_string(port) + " )'";
  FILE* f = ::popen(cmd.c_str(), "r");
  int lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  ::pclose(f);
  return lines;
}

TEST(Forwarder, SharesConnections) {
  NEED_DOH();
  if (!have("ss")) GTEST_SKIP() << "ss is not installed (iproute2)";
  {
    // HTTP/2: every exchange is a stream on one connection.
    Rig rig(kH2, kH2Addrs);
    EXPECT_EQ(runLoad(rig, 1000, 16, "a.test", 60s), 1000u);
    EXPECT_EQ(connectionsTo(kH2Port), 1);
    rig.fwd->close();
    EXPECT_EQ(connectionsTo(kH2Port), 0);
  }
  {
    // HTTP/1.1: one connection per exchange in flight, at most 4 kept idle.
    Rig rig(kH1, kH1Addrs);
    EXPECT_EQ(runLoad(rig, 300, 16, "a.test", 60s), 300u);
    int idle = connectionsTo(kH1Port);
    EXPECT_GE(idle, 1);
    EXPECT_LE(idle, 4);
    rig.fwd->close();
    EXPECT_EQ(connectionsTo(kH1Port), 0);
  }
}

// ---- through a real TUN adapter, with dig as the client ----

TEST(ForwarderTun, DigGetsAnswersThroughTheAdapter) {
  NEED_DOH();
  if (!have("dig")) GTEST_SKIP() << "dig is not installed (dnsutils)";
  auto adapter = platform::createTunAdapter("Vantik DNS test", "Vantik", platform::Guid{});
  if (!adapter) GTEST_SKIP() << "no TUN adapter here: " << adapter.error().message();
  auto session = (*adapter)->startSession(0x400000);
  ASSERT_TRUE(session.ok()) << session.error().message();
  char ifname[IF_NAMESIZE] = {};
  ASSERT_NE(::if_indextoname(static_cast<unsigned>((*adapter)->luid().Value), ifname), nullptr);
  ASSERT_EQ(std::system(("ip addr add 10.111.222.1/24 dev " + std::string(ifname) +
                         " && ip link set " + ifname + " up")
                            .c_str()),
            0);

  auto fwd = std::make_shared<dohForwarderImpl>(kH2, kH2Addrs);
  fwd->adapter = std::move(*adapter);
  fwd->session = std::move(*session);
  fwd->dnsIP = kDnsIP;
  ASSERT_TRUE(fwd->startReading().ok());

  auto dig = [](const std::string& args) {
    std::string out;
    FILE* f = ::popen(("dig @10.111.222.53 +tries=1 +time=5 " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
  };
  // dig checks that the reply's ID is its own; the kernel checks both checksums.
  std::string a = dig("a.test A");
  EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
  EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
  std::string big = dig("big.test TXT +ignore +bufsize=65000");
  EXPECT_NE(big.find(" tc"), std::string::npos) << big;
  EXPECT_NE(big.find("MSG SIZE  rcvd: 8192"), std::string::npos) << big;

  fwd->close();  // ends the session and deletes the adapter this test created
  EXPECT_NE(std::system(("ip link show " + std::string(ifname) + " >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace vantik::dnsonlytest
