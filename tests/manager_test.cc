// The connection manager's state machine, driven through controllable fakes of
// the bring-up steps, the core child, the DoH forwarder and the system hooks.
#include "tests/manager_test.h"

namespace vantik::managertest {
namespace {

TEST_F(ManagerTest, StatusBeforeAnyConnect) {
  auto st = m->Status();
  EXPECT_TRUE(st.OK);
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(st.Version, "1.0.0");
  EXPECT_EQ(st.Protocol, "");
  EXPECT_EQ(st.Name, "");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Since, 0);
  EXPECT_FALSE(st.DNSRefused);
}

// Refused connects leave a running connection and the state alone; only a
// refused signature is logged.
TEST_F(ManagerTest, RefusedConnects) {
  auto a = connectNow(vless("Home"));
  const size_t attemptsBefore = attemptCount();

  struct Case {
    std::string protocol, key, doh;
    std::optional<std::string> verifyErr;
    std::string wantErr;
    std::string wantLog;                                            // empty: nothing logged
    std::optional<std::pair<std::string, std::string>> wantVerify;  // kind, value
  } cases[] = {
      {"VLESS", kVless, "", {}, "unsupported protocol \"VLESS\"", "", {}},
      {"", kVless, "", {}, "unsupported protocol \"\"", "", {}},
      {"Shadowsocks", kSS, "", {}, "unsupported protocol \"Shadowsocks\"", "", {}},
      {"ss", kSS, "", {}, "unsupported protocol \"ss\"", "", {}},
      {"dns", "", "http://dns.example/dns-query", {}, "The DNS server address is invalid.", "", {}},
      {"dns", "", "https:/dns.example", {}, "The DNS server address is invalid.", "", {}},
      {"dns", "", "", {}, "The DNS server address is invalid.", "", {}},
      {"dns", "", " https://dns.example", {}, "The DNS server address is invalid.", "", {}},
      {"dns", "", "https://dns.example/q", kNotOurs, kNotOurs,
       std::string("dns: refused: ") + kNotOurs,
       std::pair<std::string, std::string>{"doh", "https://dns.example/q"}},
      {"vless", std::string(" \t") + kVless + "\r\n", "", kOutOfDate, kOutOfDate,
       std::string("vless: refused: ") + kOutOfDate,
       std::pair<std::string, std::string>{"vless", kVless}},
      {"shadowsocks", kSS, "", kNotOurs, kNotOurs, std::string("shadowsocks: refused: ") + kNotOurs,
       std::pair<std::string, std::string>{"shadowsocks", kSS}},
      {"shadowsocks",
       "ss://nonsense",
       "",
       {},
       "The Shadowsocks key is invalid.",
       "",
       std::pair<std::string, std::string>{"shadowsocks", "ss://nonsense"}},
      {"vless",
       "vless://id@203.0.113.7:443?security=tls&sni=a&pbk=b",
       "",
       {},
       "The VLESS link uses an unsupported setting: security=tls.",
       "",
       std::pair<std::string, std::string>{"vless",
                                           "vless://id@203.0.113.7:443?security=tls&sni=a&pbk=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.key + c.doh);
    {
      std::lock_guard<std::mutex> lock(mu);
      verifyErr = c.verifyErr;
      verifyCalls.clear();
    }
    const std::string logBefore = logText();
    request req = vless("Other");
    req.Protocol = c.protocol;
    req.Key = c.key;
    req.DoH = c.doh;
    req.Expires = 1'700'003'600;
    auto r = m->Connect(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.wantErr);

    const std::string added = logText().substr(logBefore.size());
    if (c.wantLog.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.wantLog + "\r\n"), std::string::npos) << added;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (c.wantVerify) {
        ASSERT_EQ(verifyCalls.size(), 1u);
        EXPECT_EQ(verifyCalls[0].kind, c.wantVerify->first);
        EXPECT_EQ(verifyCalls[0].value, c.wantVerify->second);
        EXPECT_EQ(verifyCalls[0].sig, "c2ln");
        EXPECT_EQ(verifyCalls[0].expires, 1'700'003'600);
        EXPECT_EQ(verifyCalls[0].now, now.load());
      } else {
        EXPECT_TRUE(verifyCalls.empty());
      }
    }
    auto st = m->Status();
    EXPECT_EQ(st.State, "connected");
    EXPECT_EQ(st.Name, "Home");
    EXPECT_EQ(st.Protocol, "vless");
    EXPECT_EQ(st.Error, "");
  }
  EXPECT_EQ(attemptCount(), attemptsBefore);
  EXPECT_EQ(count("stop:" + a->id), 0);
  EXPECT_EQ(m->currentCore(), a->core);
}

// What reaches the verifier and the bring-up step, and the reply of acceptance.
TEST_F(ManagerTest, AcceptedConnectsPassTheRequestOn) {
  block = true;
  // DoH URL with its scheme in capitals: verified and used as sent.
  request d = dns("HTTPS://Resolver.Example/Dns-Query", "Family");
  ASSERT_TRUE(m->Connect(d).ok());
  auto st = m->Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Protocol, "dns");
  EXPECT_EQ(st.Name, "Family");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Since, 0);
  auto a = attempt(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->doh, "HTTPS://Resolver.Example/Dns-Query");
  EXPECT_EQ(a->ips, std::vector<std::string>{"9.9.9.9"});
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(verifyCalls.size(), 1u);
    EXPECT_EQ(verifyCalls[0].kind, "doh");
    EXPECT_EQ(verifyCalls[0].value, "HTTPS://Resolver.Example/Dns-Query");
    verifyCalls.clear();
  }
  releaseAttempt(1);
  ASSERT_TRUE(waitState("connected"));

  // A key with surrounding white space: verified without it; the bring-up gets
  // the parsed key and the bypass list through bypassMatchers.
  request v = vless("Home", {"game.exe", "C:\\Apps\\tool.exe"});
  v.Key = std::string(" \xC2\xA0") + kVless + "\n";  // a no-break space too
  ASSERT_TRUE(m->Connect(v).ok());
  auto b = attempt(2);
  ASSERT_TRUE(b);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(verifyCalls.size(), 1u);
    EXPECT_EQ(verifyCalls[0].kind, "vless");
    EXPECT_EQ(verifyCalls[0].value, kVless);
  }
  EXPECT_EQ(b->host, "203.0.113.7");
  EXPECT_EQ(b->matchers, (std::vector<std::string>{"m:game.exe", "m:C:\\Apps\\tool.exe"}));
  // The DNS-only forwarder of the first connection was closed by the tear-down.
  EXPECT_EQ(count("close:1"), 1);
  releaseAttempt(2);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(m->Status().Protocol, "vless");
}

TEST_F(ManagerTest, NameIsCutTo100Bytes) {
  block = true;
  struct Case {
    std::string name, want;
  } cases[] = {
      {std::string(99, 'a') + "\xC3\xA9" + std::string(49, 'b'), std::string(99, 'a') + "\xC3"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'y'), std::string(100, 'y')},
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m->Connect(vless(c.name)).ok());
    EXPECT_EQ(m->Status().Name, c.want);
  }
}

// "since" is the time the state became "connected", and shows only then.
TEST_F(ManagerTest, SinceOnlyWhileConnected) {
  now = 1'700'000'100;
  connectNow(vless("Home"));
  now = 1'700'000'500;  // a later clock reading must not move it
  auto st = m->Status();
  EXPECT_EQ(st.Since, 1'700'000'100);

  block = true;
  ASSERT_TRUE(m->Connect(vless("Office")).ok());
  EXPECT_EQ(m->Status().Since, 0);
  releaseAttempt(2, "Couldn't find the server x. Check your internet connection.");
  ASSERT_TRUE(waitState("failed"));
  EXPECT_EQ(m->Status().Since, 0);

  ASSERT_TRUE(m->Connect(vless("Office")).ok());
  releaseAttempt(3);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(m->Status().Since, 1'700'000'500);

  m->Disconnect();
  st = m->Status();
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(st.Since, 0);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Protocol, "vless");  // the last connect's words stay
  EXPECT_EQ(st.Name, "Office");
}

// A failed bring-up is logged, torn down and reported with its message; a new
// connect leaves "failed".
TEST_F(ManagerTest, FailedBringUp) {
  struct Case {
    request req;
    std::string message, log, released;
  } cases[] = {
      {vless("Home"), "Couldn't find the server 203.0.113.7. Check your internet connection.",
       "vless: connect failed: Couldn't find the server 203.0.113.7. Check your internet "
       "connection.",
       "stop:"},
      {dns("https://dns.example/q"), "The DNS server didn't answer.",
       "dns: connect failed: The DNS server didn't answer.", "close:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.Protocol);
    {
      std::lock_guard<std::mutex> lock(mu);
      autoFail = c.message;
    }
    const size_t n = attemptCount() + 1;
    ASSERT_TRUE(m->Connect(c.req).ok());
    ASSERT_TRUE(waitState("failed"));
    auto a = attempt(n);
    auto st = m->Status();
    EXPECT_EQ(st.Error, c.message);
    EXPECT_EQ(st.Since, 0);
    EXPECT_NE(logText().find(c.log + "\r\n"), std::string::npos);
    // What the attempt set up has been removed.
    EXPECT_EQ(count(c.released + a->id), 1);
    EXPECT_GE(indexOf("clearAdapter:" + a->adapter), indexOf("return:" + a->id));
    EXPECT_EQ(m->currentCore(), nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    autoFail.reset();
  }
  block = true;
  ASSERT_TRUE(m->Connect(vless("Again")).ok());
  auto st = m->Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Error, "");
}

// Of two connects a moment apart only the second one brings a connection up,
// whether the first one notices its cancellation or finishes regardless.

TEST_F(ManagerTest, NetworkChangeWhileConnected) {
  setIface("Wi-Fi");
  auto a = connectNow(vless("Home", {"game.exe"}));
  for (const char* name : {"", "Wi-Fi"}) {
    setIface(name);
    const int calls = ifaceCallCount();
    ASSERT_TRUE(eventually([&] { return ifaceCallCount() >= calls + 3; }));
    EXPECT_EQ(m->Status().State, "connected");
  }
  const int nrptBefore = count("removeNRPT");
  setIface("Ethernet 2");
  ASSERT_TRUE(waitState("failed"));
  EXPECT_EQ(m->Status().Error, kNetworkChanged);
  EXPECT_NE(logText().find("network changed (\"Wi-Fi\" -> \"Ethernet 2\"): reconnect needed for "
                           "the bypassed apps\r\n"),
            std::string::npos);
  EXPECT_EQ(count("stop:" + a->id), 0);
  EXPECT_EQ(count("removeNRPT"), nrptBefore);
  EXPECT_EQ(m->currentCore(), a->core);
  // The watch has ended: a second change is not watched.
  EXPECT_TRUE(tasksAtMost(1));  // watchCore only
}

// A change seen while the connection is not "connected" does not count, and it
// ends the watch all the same.
TEST_F(ManagerTest, NetworkChangeCountsOnlyWhenConnected) {
  setIface("Wi-Fi");
  block = true;
  ASSERT_TRUE(m->Connect(vless("Home", {"game.exe"})).ok());
  auto a = attempt(1);
  ASSERT_TRUE(a);
  setIface("Ethernet");
  const int calls = ifaceCallCount();
  ASSERT_TRUE(eventually([&] { return ifaceCallCount() > calls; }));
  EXPECT_TRUE(tasksAtMost(2));  // the bring-up and watchCore: the network watch has ended
  EXPECT_EQ(m->Status().State, "connecting");
  releaseAttempt(1);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(m->Status().Error, "");
}

// DNS-only mode: "dns_refused" only while connected; dns_update reaches the
// running forwarder only.
TEST_F(ManagerTest, DnsOnlyModeAndUpdates) {
  // No forwarder: accepted without effect.
  EXPECT_TRUE(m->UpdateDoH("https://dns.example/a", "c2ln", 1'700'003'600).ok());
  auto a = connectNow(dns("https://dns.example/q"));
  ASSERT_TRUE(a->dns);
  EXPECT_FALSE(m->Status().DNSRefused);
  a->dns->refusedFlag = true;
  EXPECT_TRUE(m->Status().DNSRefused);

  struct Case {
    std::string url;
    std::optional<std::string> verifyErr;
    std::string wantErr;  // empty: accepted
    bool verified;
  } cases[] = {
      {"http://dns.example/q", {}, "The DNS server address is invalid.", false},
      {"dns.example", {}, "The DNS server address is invalid.", false},
      {"https://dns.example/new", kOutOfDate, kOutOfDate, true},
      {"HTTPS://Dns.Example/New", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard<std::mutex> lock(mu);
      verifyErr = c.verifyErr;
      verifyCalls.clear();
    }
    const std::string logBefore = logText();
    auto r = m->UpdateDoH(c.url, "c2ln", 1'700'003'600);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.wantErr);
    EXPECT_EQ(count("setURL:" + a->id + ":" + c.url), c.wantErr.empty() ? 1 : 0);
    EXPECT_EQ(logText(), logBefore);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(verifyCalls.size(), c.verified ? 1u : 0u);
    if (c.verified) {
      EXPECT_EQ(verifyCalls[0].kind, "doh");
      EXPECT_EQ(verifyCalls[0].value, c.url);
      EXPECT_EQ(verifyCalls[0].expires, 1'700'003'600);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    verifyErr.reset();
  }
  // Reconnecting: while the new attempt is being brought up the old forwarder
  // still runs, and no "dns_refused" is reported.
  nrptArmed = true;
  block = true;
  ASSERT_TRUE(m->Connect(vless("Home")).ok());
  ASSERT_TRUE(gateBlocked.waitFor(10s));
  auto st = m->Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_FALSE(st.DNSRefused);
  gateRelease.raise();
  releaseAttempt(2);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(count("close:" + a->id), 1);
  // A proxied tunnel: dns_update accepted, no effect.
  const auto before = eventList();
  EXPECT_TRUE(m->UpdateDoH("https://dns.example/b", "c2ln", 1'700'003'600).ok());
  EXPECT_EQ(eventList(), before);
}

// Adapter names alternate as long as the other one is free.
TEST_F(ManagerTest, NextAdapter) {
  const std::string one = "Vantik VPN", two = "Vantik VPN 2";
  struct Step {
    std::set<std::string> existing;
    std::string want;
  } steps[] = {
      {{}, one},         {{}, two},
      {{}, one},         {{one}, two},
      {{one}, two},                          // the last one is the only free one
      {{two}, one},      {{one, two}, two},  // neither free: the other of the last
      {{one, two}, one}, {{"Vantik VPN 3"}, two},
      {{two}, one},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard<std::mutex> lock(mu);
      existing = steps[i].existing;
    }
    EXPECT_EQ(m->nextAdapter(), steps[i].want);
  }
  // The choice is the connection's adapter: the next tear-down clears it.
  m->Disconnect();
  EXPECT_EQ(count("clearAdapter:" + one), 1);
  m->Disconnect();
  EXPECT_EQ(count("clearAdapter:" + one), 1);
}

// Finished task threads are joined as new ones start: repeated connects do not
// pile threads up.
TEST_F(ManagerTest, TaskThreadsAreReaped) {
  setIface("Wi-Fi");
  for (int i = 0; i < 40; ++i) {
    connectNow(vless("Home", {"game.exe"}));
    // A few tasks of this and the previous connection may not be joined
    // yet; without reaping there would be three more per connection.
    EXPECT_LE(m->taskCount(), 10u);
  }
  m->Disconnect();
  m->joinTasks();
  EXPECT_EQ(m->taskCount(), 0u);
}

// Destroying the Manager ends a bring-up in progress and the watchers, and
// releases what is still running.
TEST_F(ManagerTest, DestructorEndsTasksAndTearsDown) {
  setIface("Wi-Fi");
  auto a = connectNow(vless("Home", {"game.exe"}));
  block = true;
  ASSERT_TRUE(m->Connect(vless("Office", {"game.exe"})).ok());
  auto b = attempt(2);
  ASSERT_TRUE(b);
  m.reset();
  EXPECT_TRUE(b->ctx.cancelled());
  EXPECT_EQ(count("stop:" + a->id), 1);
  EXPECT_EQ(count("stop:" + b->id), 1);
  EXPECT_EQ(count("clearAdapter:" + b->adapter), 1);
}

// Empty hooks fall back to the production wiring, whose later-subsystem steps
// fail honestly.
TEST(ManagerDefaults, PlaceholdersFailWithAMessage) {
  ManagerHooks h;
  h.verifySigned = [](std::string_view, std::string_view, int64_t, std::string_view,
                      int64_t) -> Result<void> { return success(); };
  Manager m(h);
  struct Case {
    request req;
    std::string want;
  } cases[] = {
      {{.Cmd = "connect", .Protocol = "dns", .DoH = "https://dns.example/q"},
       "DNS-only mode isn't available in this build."},
      {{.Cmd = "connect", .Protocol = "vless", .Key = kVless},
       "Proxied connections aren't available in this build."},
      {{.Cmd = "connect", .Protocol = "shadowsocks", .Key = kSS},
       "Proxied connections aren't available in this build."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m.Connect(c.req).ok());
    ASSERT_TRUE(eventually([&] { return m.Status().State == "failed"; }));
    EXPECT_EQ(m.Status().Error, c.want);
  }
  m.Disconnect();

  auto d = defaultManagerHooks();
  EXPECT_EQ(d.defaultInterface(), "");
  EXPECT_FALSE(d.adapterExists("Vantik VPN"));
  EXPECT_EQ(d.bypassMatchers({"a.exe", "b"}), (std::vector<std::string>{"a.exe", "b"}));
  EXPECT_EQ(d.networkPollInterval, Duration(5s));
  const int64_t t = d.nowUnix();
  EXPECT_GT(t, 1'600'000'000);
}

}  // namespace
}  // namespace vantik::managertest
