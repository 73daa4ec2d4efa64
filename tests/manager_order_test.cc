// The connection manager's ordering of overlapping requests: later connects
// supersede earlier ones, disconnects keep their place, and a core child that
// ends is reported only for the connection it belongs to.
#include "tests/manager_test.h"

namespace vantik::managertest {
namespace {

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

}  // namespace
}  // namespace vantik::managertest
