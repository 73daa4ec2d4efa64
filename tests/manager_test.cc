// The connection manager's state machine, driven through controllable fakes of
// the bring-up steps, the core child, the DoH forwarder and the system hooks.
#include "engine/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/log.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

constexpr const char* kVless =
    "vless://0b7e1c52-8a4a-4f3e-9d1e-2f6a7c3b9e10@203.0.113.7:443"
    "?security=reality&sni=example.com&pbk=cHVibGljLWtleQ&fp=chrome#Home";
constexpr const char* kSS = "ss://aes-256-gcm:secret@198.51.100.2:8388#Office";
constexpr const char* kNotOurs =
    "This server isn't from Vantik. Refresh the server list and try again.";
constexpr const char* kOutOfDate = "The server list is out of date. Refresh it and try again.";
constexpr const char* kCoreStopped = "The VPN engine stopped. Reconnecting may help.";
constexpr const char* kNetworkChanged = "The network changed. Reconnecting\xE2\x80\xA6";

// Polls cond until it holds or a generous limit passes.
template <class F>
bool eventually(F cond, Duration limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ManagerTest : public ::testing::Test {
 protected:
  using Events = std::vector<std::string>;

  struct FakeCore : coreProc {
    std::function<void()> onStop;
    Signal exited;
    void stop() override {
      onStop();
      exited.raise();
    }
    const Signal& done() const override { return exited; }
  };

  struct FakeDoH : dohForwarder {
    std::function<void(const std::string&)> record;
    std::string id;
    std::atomic<bool> refusedFlag{false};
    void close() override { record("close:" + id); }
    void setURL(const std::string& url) override { record("setURL:" + id + ":" + url); }
    bool refused() const override { return refusedFlag.load(); }
  };

  // One call of the fake startCore or startDNS.
  struct Attempt {
    std::string id;
    Context ctx = Context::background();
    std::string adapter, host, doh;
    std::vector<std::string> matchers, ips;
    std::shared_ptr<FakeCore> core;
    std::shared_ptr<FakeDoH> dns;
    Signal release;
    std::optional<std::string> failWith;  // written before release
  };

  struct VerifyCall {
    std::string kind, value, sig;
    int64_t expires, now;
  };

  void SetUp() override {
    std::random_device rd;
    logDir = std::filesystem::temp_directory_path() /
             ("vantik-manager-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(logDir);
    logdetail::openLogIn(logDir.string());
    m = std::make_unique<Manager>(hooks());
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& a : attempts) a->release.raise();
    }
    gateRelease.raise();
    m.reset();
    logdetail::closeLog();
    std::error_code ec;
    std::filesystem::remove_all(logDir, ec);
  }

  ManagerHooks hooks() {
    ManagerHooks h;
    h.startCore = [this](Manager& mgr, const Context& ctx, serverKey& key,
                         const std::vector<std::string>& matchers) -> Result<void> {
      auto a = newAttempt(ctx);
      a->host = key.Host;
      a->matchers = matchers;
      a->adapter = mgr.nextAdapter();
      a->core = std::make_shared<FakeCore>();
      a->core->onStop = [this, id = a->id] { record("stop:" + id); };
      std::string bypassIface;
      if (!matchers.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        bypassIface = iface;
      }
      mgr.setCore(a->core);
      mgr.startWatchers(a->core, bypassIface);
      return finish(a);
    };
    h.startDNS = [this](Manager& mgr, const Context& ctx, const std::string& doh,
                        const std::vector<std::string>& ips) -> Result<void> {
      auto a = newAttempt(ctx);
      a->doh = doh;
      a->ips = ips;
      a->adapter = mgr.nextAdapter();
      a->dns = std::make_shared<FakeDoH>();
      a->dns->id = a->id;
      a->dns->record = [this](const std::string& e) { record(e); };
      mgr.setDNS(a->dns);
      return finish(a);
    };
    h.bypassMatchers = [](const std::vector<std::string>& bypass) {
      std::vector<std::string> out;
      for (const auto& b : bypass) out.push_back("m:" + b);
      return out;
    };
    h.removeNRPT = [this] {
      record("removeNRPT");
      if (nrptArmed.exchange(false)) holdAtGate();
    };
    h.clearAdapter = [this](const std::string& name) {
      record("clearAdapter:" + name);
      if (clearArmed.exchange(false)) holdAtGate();
    };
    h.defaultInterface = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++ifaceCalls;
      return iface;
    };
    h.adapterExists = [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(mu);
      return existing.count(name) > 0;
    };
    h.verifySigned = [this](std::string_view kind, std::string_view value, int64_t expires,
                            std::string_view sig, int64_t nowUnix) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      verifyCalls.push_back(
          {std::string(kind), std::string(value), std::string(sig), expires, nowUnix});
      if (verifyErr) return Error(*verifyErr);
      return success();
    };
    h.nowUnix = [this] { return now.load(); };
    h.networkPollInterval = 2ms;
    return h;
  }

  // An armed removeNRPT or clearAdapter reports that it has been reached and
  // waits for its release.
  void holdAtGate() {
    Signal blocked, release;
    {
      std::lock_guard<std::mutex> lock(mu);
      blocked = gateBlocked;
      release = gateRelease;
    }
    blocked.raise();
    release.wait();
  }

  std::shared_ptr<Attempt> newAttempt(const Context& ctx) {
    auto a = std::make_shared<Attempt>();
    a->ctx = ctx;
    std::lock_guard<std::mutex> lock(mu);
    a->id = std::to_string(attempts.size() + 1);
    attempts.push_back(a);
    return a;
  }

  // Blocks (when asked) until released or cancelled, then reports the outcome.
  Result<void> finish(const std::shared_ptr<Attempt>& a) {
    record("start:" + a->id);
    const bool deaf = ignoreCancel.load();
    if (block.load()) {
      if (deaf) {
        a->release.wait();
      } else {
        waitAny({a->release, a->ctx.done()});
      }
    }
    Result<void> r = success();
    if (!deaf && a->ctx.cancelled()) {
      r = *a->ctx.err();
    } else {
      std::lock_guard<std::mutex> lock(mu);
      if (a->failWith) {
        r = Error(*a->failWith);
      } else if (autoFail) {
        r = Error(*autoFail);
      }
    }
    record("return:" + a->id);
    return r;
  }

  void record(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  Events eventList() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  int count(const std::string& e) {
    auto ev = eventList();
    return static_cast<int>(std::count(ev.begin(), ev.end(), e));
  }
  // Position of the first occurrence, or -1.
  int indexOf(const std::string& e) {
    auto ev = eventList();
    auto it = std::find(ev.begin(), ev.end(), e);
    return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
  }
  bool waitEvent(const std::string& e) {
    return eventually([&] { return count(e) > 0; });
  }

  // The n-th attempt (1-based) once it has started.
  std::shared_ptr<Attempt> attempt(size_t n) {
    std::shared_ptr<Attempt> a;
    eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      if (attempts.size() < n) return false;
      a = attempts[n - 1];
      return true;
    });
    if (a) waitEvent("start:" + a->id);
    return a;
  }
  size_t attemptCount() {
    std::lock_guard<std::mutex> lock(mu);
    return attempts.size();
  }
  void releaseAttempt(size_t n, std::optional<std::string> failWith = std::nullopt) {
    auto a = attempt(n);
    ASSERT_TRUE(a);
    {
      std::lock_guard<std::mutex> lock(mu);
      a->failWith = std::move(failWith);
    }
    a->release.raise();
  }

  void setIface(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    iface = name;
  }
  int ifaceCallCount() {
    std::lock_guard<std::mutex> lock(mu);
    return ifaceCalls;
  }

  request vless(const std::string& name, std::vector<std::string> bypass = {}) {
    request r;
    r.Cmd = "connect";
    r.Protocol = "vless";
    r.Key = kVless;
    r.Name = name;
    r.Bypass = std::move(bypass);
    r.Sig = "c2ln";
    r.Expires = now.load() + 3600;
    return r;
  }
  request dns(const std::string& url, const std::string& name = "Family DNS") {
    request r;
    r.Cmd = "connect";
    r.Protocol = "dns";
    r.DoH = url;
    r.IPs = {"9.9.9.9"};
    r.Name = name;
    r.Sig = "c2ln";
    r.Expires = now.load() + 3600;
    return r;
  }

  bool waitState(const std::string& s) {
    return eventually([&] { return m->Status().State == s; });
  }
  // Connects and waits for "connected"; returns the attempt.
  std::shared_ptr<Attempt> connectNow(const request& req) {
    const size_t n = attemptCount() + 1;
    auto r = m->Connect(req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    auto a = attempt(n);
    if (block.load()) releaseAttempt(n);
    EXPECT_TRUE(waitState("connected"));
    return a;
  }

  std::string logText() { return recentLog(1 << 20); }

  // Waits until at most n Manager tasks remain unjoined. Finished tasks are
  // joined when a new one starts, so each poll starts a watcher that ends at
  // once (its child has ended and is not the current one) and counts it.
  bool tasksAtMost(size_t n) {
    return eventually([&] {
      auto ended = std::make_shared<FakeCore>();
      ended->exited.raise();
      m->startWatchers(ended, "");
      return m->taskCount() <= n + 1;
    });
  }

  std::filesystem::path logDir;
  std::mutex mu;
  std::vector<std::shared_ptr<Attempt>> attempts;
  Events events;
  std::atomic<bool> block{false};
  std::atomic<bool> ignoreCancel{false};
  std::optional<std::string> autoFail;
  std::optional<std::string> verifyErr;
  std::vector<VerifyCall> verifyCalls;
  std::atomic<int64_t> now{1'700'000'000};
  std::string iface;
  int ifaceCalls = 0;
  std::set<std::string> existing;
  std::atomic<bool> nrptArmed{false}, clearArmed{false};
  Signal gateBlocked, gateRelease;  // replaced only while no gate is armed
  std::unique_ptr<Manager> m;       // last: destroyed before the fakes it reaches
};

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
TEST_F(ManagerTest, LaterConnectSupersedesEarlier) {
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "first attempt ignores cancellation" : "first attempt cancelled");
    m->Disconnect();
    block = true;
    ignoreCancel = deaf;
    const size_t first = attemptCount() + 1;
    ASSERT_TRUE(m->Connect(vless("First")).ok());
    auto a = attempt(first);
    ASSERT_TRUE(a);
    ignoreCancel = false;
    ASSERT_TRUE(m->Connect(vless("Second")).ok());
    EXPECT_TRUE(a->ctx.cancelled());
    EXPECT_EQ(m->Status().Name, "Second");
    if (deaf) releaseAttempt(first);  // finishes with success after being cancelled
    auto b = attempt(first + 1);
    ASSERT_TRUE(b);
    // The first attempt's core was stopped before the second one started.
    EXPECT_EQ(count("stop:" + a->id), 1);
    EXPECT_LT(indexOf("stop:" + a->id), indexOf("start:" + b->id));
    auto st = m->Status();
    EXPECT_EQ(st.State, "connecting");
    EXPECT_EQ(st.Error, "");
    releaseAttempt(first + 1);
    ASSERT_TRUE(waitState("connected"));
    st = m->Status();
    EXPECT_EQ(st.Name, "Second");
    EXPECT_EQ(m->currentCore(), b->core);
  }
  // The cancelled attempts never reported a result.
  const std::string log = logText();
  EXPECT_EQ(log.find("connect failed"), std::string::npos);
  size_t connected = 0;
  for (size_t p = log.find("vless: connected"); p != std::string::npos;
       p = log.find("vless: connected", p + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 2u);
}

// Connects queued behind a running bring-up: only the last one brings up.
TEST_F(ManagerTest, OnlyTheLastOfSeveralConnectsBringsUp) {
  block = true;
  ignoreCancel = true;
  ASSERT_TRUE(m->Connect(vless("A")).ok());
  auto a = attempt(1);
  ASSERT_TRUE(a);
  ignoreCancel = false;
  ASSERT_TRUE(m->Connect(vless("B")).ok());
  ASSERT_TRUE(m->Connect(vless("C")).ok());
  releaseAttempt(1);
  auto c = attempt(2);
  ASSERT_TRUE(c);
  releaseAttempt(2);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(m->Status().Name, "C");
  m->Disconnect();
  m->joinTasks();
  EXPECT_EQ(attemptCount(), 2u);  // B's task found itself cancelled and did nothing
}

// While a new connect's tear-down has not run yet, the old connection is up and
// the state reads "connecting" with the new name.
TEST_F(ManagerTest, ConnectWhileConnectedKeepsOldUntilTearDown) {
  auto a = connectNow(vless("Old"));
  nrptArmed = true;  // the new task's tear-down blocks at its first step
  block = true;
  ASSERT_TRUE(m->Connect(vless("New")).ok());
  ASSERT_TRUE(gateBlocked.waitFor(10s));
  auto st = m->Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Name, "New");
  EXPECT_EQ(st.Since, 0);
  EXPECT_EQ(count("stop:" + a->id), 0);
  EXPECT_EQ(m->currentCore(), a->core);
  gateRelease.raise();
  auto b = attempt(2);
  ASSERT_TRUE(b);
  EXPECT_EQ(count("stop:" + a->id), 1);
  EXPECT_GE(count("clearAdapter:" + a->adapter), 1);
}

// Disconnect cancels a bring-up in progress, waits until it has ended, tears
// down what it set up and leaves "disconnected".
TEST_F(ManagerTest, DisconnectDuringBringUp) {
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "bring-up ignores cancellation" : "bring-up cancelled");
    block = true;
    ignoreCancel = deaf;
    const size_t n = attemptCount() + 1;
    ASSERT_TRUE(m->Connect(vless("Home")).ok());
    auto a = attempt(n);
    ASSERT_TRUE(a);
    std::thread t([&] {
      m->Disconnect();
      record("disconnected:" + a->id);
    });
    if (deaf) {
      ASSERT_TRUE(eventually([&] { return a->ctx.cancelled(); }));
      releaseAttempt(n);
    }
    t.join();
    ignoreCancel = false;
    EXPECT_LT(indexOf("return:" + a->id), indexOf("disconnected:" + a->id));
    EXPECT_EQ(count("stop:" + a->id), 1);
    EXPECT_EQ(count("clearAdapter:" + a->adapter), 1);
    auto st = m->Status();
    EXPECT_EQ(st.State, "disconnected");
    EXPECT_EQ(st.Error, "");
    EXPECT_EQ(st.Name, "Home");
    EXPECT_EQ(m->currentCore(), nullptr);
  }
  EXPECT_EQ(logText().find("connect failed"), std::string::npos);
  EXPECT_EQ(logText().find("vless: connected"), std::string::npos);
}

// A disconnect and a connect accepted while an earlier bring-up still runs
// take their turns in the order they were accepted: the disconnect tears down
// before the later connect's bring-up starts, and leaves its "connecting"
// alone; the later connection is not torn down.
TEST_F(ManagerTest, DisconnectThenConnectKeepTheirOrder) {
  block = true;
  ignoreCancel = true;  // the first bring-up holds on until released
  ASSERT_TRUE(m->Connect(vless("First")).ok());
  auto a = attempt(1);
  ASSERT_TRUE(a);
  Signal disconnected;
  std::thread t([&] {
    m->Disconnect();
    record("disconnected");
    disconnected.raise();
  });
  ASSERT_TRUE(eventually([&] { return a->ctx.cancelled(); }));  // the disconnect is accepted
  ignoreCancel = false;
  ASSERT_TRUE(m->Connect(vless("Second")).ok());
  releaseAttempt(1);
  // The disconnect returns while the second bring-up is still held.
  const bool returned = disconnected.waitFor(10s);
  auto b = attempt(2);
  ASSERT_TRUE(b);
  if (!returned) releaseAttempt(2);
  t.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(count("return:2"), 0);
  EXPECT_EQ(m->Status().State, "connecting");
  EXPECT_EQ(m->Status().Name, "Second");
  EXPECT_EQ(count("stop:1"), 1);
  releaseAttempt(2);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(m->currentCore(), b->core);
  EXPECT_EQ(count("stop:" + b->id), 0);
  // And with the later connect accepted before the disconnect: disconnected.
  ignoreCancel = true;
  ASSERT_TRUE(m->Connect(vless("Third")).ok());
  auto c = attempt(3);
  ASSERT_TRUE(c);
  std::thread t2([&] { m->Disconnect(); });
  ASSERT_TRUE(eventually([&] { return c->ctx.cancelled(); }));
  ignoreCancel = false;
  releaseAttempt(3);
  t2.join();
  EXPECT_EQ(m->Status().State, "disconnected");
  EXPECT_EQ(m->currentCore(), nullptr);
  EXPECT_EQ(count("stop:" + c->id), 1);
}

TEST_F(ManagerTest, DisconnectWhileIdle) {
  m->Disconnect();
  EXPECT_EQ(eventList(), Events{"removeNRPT"});
  EXPECT_EQ(m->Status().State, "disconnected");
}

// The core child ending by itself while connected: rule removed, adapter
// cleared, "failed"; a later tear-down clears the same adapter again.
TEST_F(ManagerTest, CoreEndsWhileConnected) {
  setIface("Wi-Fi");
  auto a = connectNow(vless("Home", {"game.exe"}));
  const int nrptBefore = count("removeNRPT");
  a->core->exited.raise();
  ASSERT_TRUE(waitState("failed"));
  auto st = m->Status();
  EXPECT_EQ(st.Error, kCoreStopped);
  EXPECT_EQ(st.Since, 0);
  EXPECT_EQ(count("removeNRPT"), nrptBefore + 1);
  EXPECT_EQ(count("clearAdapter:" + a->adapter), 1);
  EXPECT_EQ(m->currentCore(), nullptr);
  EXPECT_NE(logText().find("core: the VPN engine process ended unexpectedly\r\n"),
            std::string::npos);
  // Both watchers end with the child.
  m->joinTasks();
  EXPECT_EQ(m->taskCount(), 0u);

  m->Disconnect();
  EXPECT_EQ(count("clearAdapter:" + a->adapter), 2);
  EXPECT_EQ(count("stop:" + a->id), 0);  // it had ended already
}

// The current child ending during its bring-up changes no state word; the
// bring-up then fails with its own error or, when its remaining steps succeed,
// with the crash message: a tunnel without its child never reads "connected".
TEST_F(ManagerTest, CoreEndsWhileConnecting) {
  block = true;
  struct Case {
    std::optional<std::string> bringUpErr;
    bool watcherFirst;  // the watcher has cleared up before the bring-up returns
    std::string want;
  } cases[] = {
      {"The VPN adapter didn't appear.", true, "The VPN adapter didn't appear."},
      {std::nullopt, true, kCoreStopped},
      {std::nullopt, false, kCoreStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + (c.watcherFirst ? ", watcher first" : ", racing the watcher"));
    m->Disconnect();
    const size_t n = attemptCount() + 1;
    ASSERT_TRUE(m->Connect(vless("Home")).ok());
    auto a = attempt(n);
    ASSERT_TRUE(a);
    const int nrpt = count("removeNRPT");
    a->core->exited.raise();
    if (c.watcherFirst) {
      ASSERT_TRUE(waitEvent("clearAdapter:" + a->adapter));
      ASSERT_TRUE(eventually([&] { return m->currentCore() == nullptr; }));
      EXPECT_EQ(count("removeNRPT"), nrpt + 1);
      EXPECT_EQ(m->Status().State, "connecting");
    }
    releaseAttempt(n, c.bringUpErr);
    ASSERT_TRUE(waitState("failed"));
    EXPECT_EQ(m->Status().Error, c.want);
    EXPECT_NE(logText().find("vless: connect failed: " + c.want + "\r\n"), std::string::npos);
    EXPECT_EQ(m->currentCore(), nullptr);
    EXPECT_TRUE(tasksAtMost(0));
    EXPECT_EQ(m->Status().State, "failed");
  }
  EXPECT_EQ(logText().find("vless: connected"), std::string::npos);
}

// A child stopped by a tear-down is not reported; its watchers end with it.
TEST_F(ManagerTest, CoreStoppedByTearDownIsSilent) {
  setIface("Wi-Fi");
  auto a = connectNow(vless("Home", {"game.exe"}));
  m->Disconnect();
  m->joinTasks();
  EXPECT_EQ(count("stop:" + a->id), 1);
  EXPECT_EQ(count("removeNRPT"), 2);  // the bring-up's tear-down and the disconnect's
  EXPECT_EQ(count("clearAdapter:" + a->adapter), 1);
  EXPECT_EQ(m->Status().State, "disconnected");
  EXPECT_EQ(logText().find("ended unexpectedly"), std::string::npos);
}

// A disconnect or connect that lands while the watcher of a crashed child is
// still at work (removing the rule, or clearing the adapter) wins: the watcher
// touches nothing of the newer request and does not turn the state into
// "failed" afterwards.
TEST_F(ManagerTest, CoreEndRacingNewerRequest) {
  enum Gate { InRemoveNRPT, InClearAdapter };
  struct Case {
    Gate gate;
    bool reconnect;  // a connect, else a disconnect
  } cases[] = {{InRemoveNRPT, false}, {InClearAdapter, false}, {InRemoveNRPT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gate) + (c.reconnect ? " connect" : " disconnect"));
    block = false;
    auto a = connectNow(vless("Home"));
    {
      std::lock_guard<std::mutex> lock(mu);
      events.clear();
    }
    Signal blocked, release;
    {
      std::lock_guard<std::mutex> lock(mu);
      gateBlocked = blocked;
      gateRelease = release;
    }
    (c.gate == InClearAdapter ? clearArmed : nrptArmed) = true;
    a->core->exited.raise();
    ASSERT_TRUE(blocked.waitFor(10s));
    std::shared_ptr<Attempt> b;
    if (c.reconnect) {
      block = true;
      const size_t n = attemptCount() + 1;
      ASSERT_TRUE(m->Connect(vless("Office")).ok());
      b = attempt(n);
      ASSERT_TRUE(b);
    } else {
      m->Disconnect();
    }
    release.raise();
    ASSERT_TRUE(tasksAtMost(c.reconnect ? 2 : 0));  // the crashed child's watcher has ended
    auto st = m->Status();
    EXPECT_EQ(st.Error, "");
    if (c.reconnect) {
      EXPECT_EQ(st.State, "connecting");
      EXPECT_EQ(count("clearAdapter:" + b->adapter), 0);
      releaseAttempt(attemptCount());
      ASSERT_TRUE(waitState("connected"));
      m->Disconnect();
    } else {
      EXPECT_EQ(st.State, "disconnected");
      // The disconnect's clear, and the watcher's own when it was already under way.
      EXPECT_EQ(count("clearAdapter:" + a->adapter), c.gate == InClearAdapter ? 2 : 1);
    }
  }
}

// With a bypass list the default interface is polled: an empty name or the same
// name changes nothing; the first other name turns "connected" into "failed"
// and ends the watch, the tunnel staying up.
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
}  // namespace vantik
