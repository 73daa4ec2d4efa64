// The connection manager's test fixture: controllable fakes of the bring-up
// steps, the core child, the DoH forwarder and the system hooks, recording
// what the manager asks of them.
#pragma once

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
#include "engine/manager.h"

namespace vantik::managertest {

using namespace std::chrono_literals;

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

}  // namespace vantik::managertest
