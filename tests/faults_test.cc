// Faults under the proxied tunnel, end to end: the product engine, driven over
// its control socket, connects through a real Shadowsocks server (Debian's
// ss-server) that sits behind a fault proxy in the test internet
// (tests/testutil/faultproxy.h, topology.h). The proxy cuts, resets, silences,
// delays or refuses the server's connections; the core child is killed at the
// steps of a bring-up; the engine itself goes; the machine's network changes.
// Each case checks the state and message the application sees and that
// nothing is left behind: no core child, no adapter, no route, no policy rule,
// no descriptor or thread of the engine.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "engine/nrpt.h"
#include "platform/registry.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/faultproxy.h"
#include "tests/testutil/internetmain.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/proxied.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/streampeer.h"
#include "tests/testutil/topology.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using T = TestInternet;

InternetRun gRun;

constexpr const char* kMethod = "aes-256-gcm";
constexpr uint16_t kServerPort = 8388;  // the proxy, where the key points
constexpr uint16_t kBackPort = 8389;    // ss-server behind it, on the internet's loopback
constexpr uint16_t kStreamPort = 9000;  // the streaming server on the web address
constexpr const char* kNotAnswering =
    "The VPN server isn't answering. Try another server or protocol.";
constexpr const char* kStoppedConnecting = "The VPN engine stopped while connecting.";
constexpr const char* kCrashed = "The VPN engine stopped. Reconnecting may help.";
constexpr const char* kNetworkChanged = "The network changed. Reconnecting\u2026";

std::string ssKey() {
  return format("ss://%s:%s@%s:%d#Test", kMethod, "correct%20horse", T::server4, kServerPort);
}

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

// The routes of both families in every table, one per line, sorted; left
// out are the kernel's own routes for link-local addresses, which come and go
// with the addresses' duplicate checks.
std::string allRoutes() {
  std::istringstream in(capture("ip -4 route show table all; ip -6 route show table all"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (l.find("fe80::") == std::string::npos) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// ss-server behind the fault proxy, and the streaming server on the web
// address; both live as long as the object.
class Internet {
 public:
  Internet()
      : proxy_(gRun.net->internetNamespace(), T::server4, kServerPort, "127.0.0.1", kBackPort),
        stream_(gRun.net->internetNamespace(), T::web4, kStreamPort) {
    // Bound to the server's address for what it connects to, as a VPN
    // server's traffic would leave it.
    ss_ = gRun.net->startInInternet(
        {"ss-server", "-s", "127.0.0.1", "-b", T::server4, "-p", std::to_string(kBackPort), "-k",
         "correct horse", "-m", kMethod, "-t", "30"},
        gRun.tmp / "ss-server.log");
    ready_ =
        proxy_.ok() && stream_.ok() &&
        eventually(
            [] { return run(gRun.net->inInternet("ss -Htln sport = :8389")).out.size() > 0; }, 5s);
  }
  bool ready() const { return ready_; }
  std::string why() const { return proxy_.why(); }
  FaultProxy& proxy() { return proxy_; }

 private:
  FaultProxy proxy_;
  StreamServer stream_;
  ChildProcess ss_;
  bool ready_ = false;
};

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gRun.skip.empty()) GTEST_SKIP() << gRun.skip;
    net_ = std::make_unique<Internet>();
    ASSERT_TRUE(net_->ready()) << net_->why();
    routesBefore_ = allRoutes();
    engine_ = startEngine("engine");
    ASSERT_TRUE(engine_->ready()) << engine_->diagnostics();
    countsBefore_ = engine_->settledCounts();
  }

  std::unique_ptr<EngineDriver> startEngine(const std::string& dir) {
    return std::make_unique<EngineDriver>(VANTIK_ENGINE, gRun.tmp / dir, provider());
  }

  FaultProxy& proxy() { return net_->proxy(); }
  EngineDriver& engine() { return *engine_; }
  std::string diagnostics() { return engine_->diagnostics(); }

  // A signed connect, not waited for.
  void startConnect(const std::vector<std::string>& bypass = {}) {
    JsonValue req = provider().connectRequest("shadowsocks", ssKey(), "Test", unixNow() + 600);
    if (!bypass.empty()) {
      JsonValue list = JsonValue::array();
      for (const auto& b : bypass) list.push(JsonValue(b));
      req.set("bypass", std::move(list));
    }
    engine_->request(req);
  }

  // "status" until the state is `state` (at most `limit`); the last reply.
  JsonValue waitForState(const std::string& state, Duration limit = 30s) {
    JsonValue status;
    eventually(
        [&] {
          status = engine_->command("status");
          return str(status, "state") == state;
        },
        limit, 20ms);
    return status;
  }

  // The one core child, once it is there (at most 10 s); -1 when none came.
  int64_t coreChild() {
    std::vector<int64_t> kids;
    eventually([&] { return (kids = coreChildren(engine_->pid())).size() == 1; }, 10s, 1ms);
    return kids.size() == 1 ? kids[0] : -1;
  }

  // What is left of the connection, one line each; empty when nothing.
  std::string leftovers() {
    std::string left;
    if (!eventually([&] { return coreChildren(engine_->pid()).empty(); }, 10s)) {
      left += "a core child\n";
    }
    // The adapter belongs to the child and goes with it.
    for (const char* alias : {"Vantik VPN", "Vantik VPN 2"}) {
      if (!eventually([&] { return devByAlias(alias).empty(); }, 5s)) {
        left += std::string("adapter ") + alias + "\n";
      }
    }
    if (ruleExists()) left += "the policy rule\n";
    if (std::string now = allRoutes(); now != routesBefore_) {
      left += "routes changed:\nbefore:\n" + routesBefore_ + "now:\n" + now;
    }
    const TaskCounts c = engine_->countsUntil([&](const TaskCounts& n) {
      return n.fds <= countsBefore_.fds && n.threads <= countsBefore_.threads;
    });
    if (c.fds > countsBefore_.fds || c.threads > countsBefore_.threads) {
      std::ostringstream os;
      os << "engine tasks " << c << ", before " << countsBefore_ << "\n";
      left += os.str();
    }
    return left;
  }

  std::unique_ptr<Internet> net_;
  std::unique_ptr<EngineDriver> engine_;
  std::string routesBefore_;
  TaskCounts countsBefore_;
};

// ---- the server's faults ----

// The server ends or silences the connections it carries: an application's
// connection through the tunnel ends with them (closed or reset, not hung),
// or, when the server only paused, carries on; the tunnel stays up and new
// connections work once the fault has cleared.
TEST_F(FaultsTest, ServerFaultsMidStream) {
  const JsonValue status = connectShadowsocks(engine(), ssKey());
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << diagnostics();
  const int64_t core = coreChild();
  struct Case {
    Fault fault;
    bool ends;  // the application's connection ends; otherwise it resumes
  } cases[] = {{Fault::Cut, true}, {Fault::Reset, true}, {Fault::Blackhole, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(faultName(c.fault));
    StreamClient app(T::web4, kStreamPort);
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(app.readFor(5s), StreamEnd::Data) << diagnostics();
    proxy().set(c.fault);
    if (c.ends) {
      const StreamEnd end = app.readUntilEnd(15s);
      EXPECT_TRUE(end == StreamEnd::Closed || end == StreamEnd::Reset) << streamEndName(end);
    } else {
      // Silence: whatever was on its way arrives, then nothing for a while.
      EXPECT_EQ(app.readUntilEnd(3s), StreamEnd::Silent);
    }
    proxy().set(Fault::None);
    if (!c.ends) {
      EXPECT_EQ(app.readFor(5s), StreamEnd::Data) << "the paused connection did not resume";
    }
    StreamClient next(T::web4, kStreamPort);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.readFor(5s), StreamEnd::Data) << diagnostics();
    EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4);
    EXPECT_EQ(str(engine().command("status"), "state"), "connected");
    EXPECT_EQ(coreChildren(engine().pid()), std::vector<int64_t>{core});
  }
  EXPECT_EQ(str(engine().command("disconnect"), "state"), "disconnected");
  EXPECT_EQ(leftovers(), "");
}

// The server's address fails at connect time in each way: the reachability
// probe fails, the connect ends "failed" with the not-answering message after
// the probe's log line, and the bring-up leaves nothing. A slow server still
// connects.
TEST_F(FaultsTest, ServerFaultsAtConnect) {
  struct Case {
    Fault fault;
    std::string state, error;
  } cases[] = {
      {Fault::Refuse, "failed", kNotAnswering},
      {Fault::Reset, "failed", kNotAnswering},
      {Fault::Cut, "failed", kNotAnswering},
      {Fault::Blackhole, "failed", kNotAnswering},  // both probe attempts run out: 20 s
      {Fault::Delay, "connected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(faultName(c.fault));
    proxy().set(c.fault, 1500ms);
    const size_t checks = countOf(engine().log(), "server check failed: ");
    const JsonValue status = connectShadowsocks(engine(), ssKey());
    EXPECT_EQ(str(status, "state"), c.state) << writeJson(status) << diagnostics();
    EXPECT_EQ(str(status, "error"), c.error);
    EXPECT_EQ(countOf(engine().log(), "server check failed: "), checks + (c.error.empty() ? 0 : 1));
    if (c.state == "connected") {
      EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::server4);
      engine().command("disconnect");
    }
    proxy().set(Fault::None);
    EXPECT_EQ(leftovers(), "");
  }
}

// ---- the core child killed ----

// The core child is killed at each step of the bring-up and while connected:
// "failed" with the message of that step, nothing left, and a new connect
// works.
TEST_F(FaultsTest, CoreKilledAtEachStep) {
  enum class Step { Started, Probing, Configuring, Connected };
  struct Case {
    const char* name;
    Step step;
    std::vector<std::string> errors;  // any of them
  } cases[] = {
      {"as soon as it runs", Step::Started, {kStoppedConnecting}},
      {"while it probes the server", Step::Probing, {kStoppedConnecting}},
      // Once the engine has begun to configure the adapter (its first
      // address is there): the adapter goes with the child, so the rest of
      // the configuration fails, or, when the bring-up has ended by then, the
      // loss is found once connected. Which one a run meets depends on timing.
      {"once its adapter has an address", Step::Configuring, {}},
      {"while connected", Step::Connected, {kCrashed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step == Step::Probing) proxy().set(Fault::Blackhole);
    const int dialed = proxy().accepted();  // the proxy counts across cases
    if (c.step == Step::Connected) {
      ASSERT_EQ(str(connectShadowsocks(engine(), ssKey()), "state"), "connected") << diagnostics();
    } else {
      startConnect();
    }
    const int64_t core = coreChild();
    ASSERT_GT(core, 0) << diagnostics();
    if (c.step == Step::Probing) {
      ASSERT_TRUE(eventually([&] { return proxy().accepted() > dialed; }, 10s));
    }
    if (c.step == Step::Configuring) {
      eventually(
          [&] {
            const std::string dev = devByAlias("Vantik VPN").empty() ? devByAlias("Vantik VPN 2")
                                                                     : devByAlias("Vantik VPN");
            return !dev.empty() && !addrs(dev, 4).empty();
          },
          20s, 1ms);
    }
    ::kill(pid_t(core), SIGKILL);
    const JsonValue status = waitForState("failed");
    EXPECT_EQ(str(status, "state"), "failed") << writeJson(status) << diagnostics();
    const std::string error = str(status, "error");
    if (c.errors.empty()) {
      // Either way the user is told, and the tunnel is gone.
      EXPECT_TRUE(error == kCrashed || error.rfind("Couldn't set up the VPN adapter: ", 0) == 0 ||
                  error == "The VPN adapter didn't appear.")
          << error;
    } else {
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << error;
    }
    EXPECT_EQ(status.find("since"), nullptr);
    proxy().set(Fault::None);
    EXPECT_EQ(leftovers(), "") << diagnostics();
    EXPECT_EQ(str(connectShadowsocks(engine(), ssKey()), "state"), "connected") << diagnostics();
    EXPECT_EQ(str(engine().command("disconnect"), "state"), "disconnected");
    EXPECT_EQ(leftovers(), "");
  }
}

// ---- the engine stopped ----

// A disconnect while the child still probes (as the engine does when it
// stops): "disconnected" at once after the bring-up has ended, the child
// gone, no failure reported.
TEST_F(FaultsTest, DisconnectDuringBringUp) {
  const size_t failures = countOf(engine().log(), "connect failed");
  proxy().set(Fault::Blackhole);
  const int dialed = proxy().accepted();  // the proxy counts across tests
  startConnect();
  ASSERT_GT(coreChild(), 0) << diagnostics();
  ASSERT_TRUE(eventually([&] { return proxy().accepted() > dialed; }, 10s));
  const auto t0 = Clock::now();
  const JsonValue after = engine().command("disconnect");
  EXPECT_EQ(str(after, "state"), "disconnected") << writeJson(after);
  EXPECT_EQ(str(after, "error"), "");
  // The child is not yet reading its input: it is killed after the grace.
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(countOf(engine().log(), "connect failed"), failures) << diagnostics();
  proxy().set(Fault::None);
  EXPECT_EQ(leftovers(), "");
}

// The engine process ends (without a tear-down) during a bring-up and while
// connected: the child follows it, its adapter and routes with it, and the
// next engine start removes the policy rule that was left.
TEST_F(FaultsTest, EngineEndsUnderTheChild) {
  const std::vector<std::string> childArgs = {(gRun.tmp / "engine" / "vantik-engine").string(),
                                              "core"};
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "during the bring-up");
    if (connected) {
      ASSERT_EQ(str(connectShadowsocks(engine(), ssKey()), "state"), "connected") << diagnostics();
      EXPECT_TRUE(ruleExists());
    } else {
      proxy().set(Fault::Blackhole);
      const int dialed = proxy().accepted();  // the proxy counts across tests
      startConnect();
      ASSERT_TRUE(eventually([&] { return proxy().accepted() > dialed; }, 10s)) << diagnostics();
    }
    ASSERT_EQ(processesWithArgs(childArgs).size(), 1u);
    ::kill(pid_t(engine().pid()), SIGKILL);
    // A child that has not reported ready reads no input: it ends once its
    // probe has its answer.
    proxy().set(Fault::None);
    EXPECT_TRUE(eventually([&] { return processesWithArgs(childArgs).empty(); }, 30s));
    EXPECT_TRUE(eventually([] { return devByAlias("Vantik VPN").empty(); }, 5s));
    EXPECT_EQ(allRoutes(), routesBefore_);
    EXPECT_EQ(ruleExists(), connected);

    engine_ = startEngine(connected ? "engine3" : "engine2");
    ASSERT_TRUE(engine_->ready()) << engine_->diagnostics();
    EXPECT_FALSE(ruleExists());
    EXPECT_EQ(str(engine().command("status"), "state"), "disconnected");
    // The first engine's folder is used again: its binary is no longer busy.
    engine_.reset();
    engine_ = startEngine("engine");
    ASSERT_TRUE(engine_->ready()) << engine_->diagnostics();
  }
}

// ---- the machine's network changes ----

// With a bypass list the default interface goes away and comes back under
// another name: the tunnel reports "The network changed. Reconnecting…" and
// stays up; a disconnect then removes everything.
TEST_F(FaultsTest, DefaultInterfaceRenamed) {
  const std::string up = gRun.net->uplink();
  const std::string renamed = "vtkphy9";
  const std::string bypass = (gRun.tmp / "bypassed").string();
  ASSERT_EQ(str(connectShadowsocks(engine(), ssKey(), {bypass}), "state"), "connected")
      << diagnostics();
  const int64_t core = coreChild();
  auto restore = [&](const std::string& from) {
    run(format("ip link set %s down && ip link set %s name %s && ip link set %s up", from, from, up,
               up));
    run(format("ip addr replace %s/24 dev %s", T::machine4, up));
    run(format("ip -6 addr replace %s/64 dev %s nodad", T::machine6, up));
    run(format("ip route replace default via %s dev %s", T::gateway4, up));
    run(format("ip -6 route replace default via %s dev %s", T::gateway6, up));
  };
  // Gone: the link is down, its default route with it, for longer than one
  // look of the watcher. No change is reported.
  ASSERT_EQ(run("ip link set " + up + " down").status, 0);
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(str(engine().command("status"), "state"), "connected");
  // Back under another name.
  const Ran r =
      run(format("ip link set %s name %s && ip link set %s up && ip route replace default via "
                 "%s dev %s",
                 up, renamed, renamed, T::gateway4, renamed));
  ASSERT_EQ(r.status, 0) << r.out;
  const JsonValue status = waitForState("failed", 15s);
  EXPECT_EQ(str(status, "error"), kNetworkChanged) << writeJson(status);
  EXPECT_EQ(countOf(engine().log(), format("network changed (\"%s\" -> \"%s\")", up, renamed)), 1u)
      << diagnostics();
  // Nothing was torn down.
  EXPECT_EQ(coreChildren(engine().pid()), std::vector<int64_t>{core});
  EXPECT_FALSE(devByAlias("Vantik VPN").empty() && devByAlias("Vantik VPN 2").empty());
  std::string tun = devByAlias("Vantik VPN");
  if (tun.empty()) tun = devByAlias("Vantik VPN 2");
  restore(renamed);
  EXPECT_EQ(str(engine().command("disconnect"), "state"), "disconnected");
  // The link's own routes were made again; the tunnel's must be gone.
  routesBefore_ = allRoutes();
  EXPECT_EQ(routesBefore_.find("dev " + tun + " "), std::string::npos) << routesBefore_;
  EXPECT_EQ(leftovers(), "");
}

// The machine's routes change under a connected tunnel without a bypass
// list: nothing watches them, so the state stays "connected" while traffic
// cannot reach the server; when the route is back, traffic flows again; the
// tunnel's own routes removed by someone else do not trouble the
// disconnect.
TEST_F(FaultsTest, MachineRoutesChangeUnderTheTunnel) {
  ASSERT_EQ(str(connectShadowsocks(engine(), ssKey()), "state"), "connected") << diagnostics();
  const std::string up = gRun.net->uplink();
  ASSERT_EQ(run(format("ip route del default via %s dev %s", T::gateway4, up)).status, 0);
  EXPECT_NE(seenAs(fetch(format("-m 5 http://%s/", T::web4))), T::server4);
  EXPECT_EQ(str(engine().command("status"), "state"), "connected");
  ASSERT_EQ(run(format("ip route add default via %s dev %s", T::gateway4, up)).status, 0);
  EXPECT_TRUE(eventually(
      [] { return seenAs(fetch(format("-m 5 http://%s/", T::web4))) == T::server4; }, 20s, 500ms))
      << diagnostics();

  std::string dev = devByAlias("Vantik VPN");
  if (dev.empty()) dev = devByAlias("Vantik VPN 2");
  ASSERT_FALSE(dev.empty());
  run("ip -4 route flush dev " + dev + "; ip -6 route flush dev " + dev);
  EXPECT_EQ(seenAs(fetch(format("http://%s/", T::web4))), T::machine4);
  EXPECT_EQ(str(engine().command("disconnect"), "state"), "disconnected");
  EXPECT_EQ(leftovers(), "") << diagnostics();
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  return vantik::testutil::runTestsInInternet(
      argc, argv, {"ip", "ss-server", "ss", "curl", "python3"}, "vantik-faults-", vantik::gRun);
}
