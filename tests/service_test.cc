// The service control loop, driven through a recording service manager: every
// call the engine makes, with its arguments.
#include "tests/service_test.h"

namespace vantik::servicetest {
namespace {

// An engine that runs until its stop signal, or fails at once, or holds on
// past its stop until the test lets it go.
struct FakeEngine {
  enum Mode { UntilStop, FailAtStart, EndAtStart, IgnoreStop } mode = UntilStop;
  Signal sawStop, release, finished;

  EngineFn fn() {
    return [this](Signal stop) -> Result<void> {
      Result<void> r = success();
      switch (mode) {
        case UntilStop:
          stop.wait();
          sawStop.raise();
          break;
        case FailAtStart:
          r = errorf("pipe: %w", Error("Access is denied.", ErrorKind::None, 5));
          break;
        case EndAtStart:
          break;
        case IgnoreStop:
          stop.wait();
          sawStop.raise();
          release.wait();
          break;
      }
      finished.raise();
      return r;
    };
  }
};

class ControlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::makeTempDir("vantik-svc-");
    ASSERT_FALSE(dir_.empty());
    logdetail::openLogIn(dir_.string());
  }
  void TearDown() override {
    logdetail::closeLog();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string log() { return readFile(dir_ / "engine.log"); }

  // Runs the loop with the requests queued up front; returns the exit code.
  platform::ServiceExit run(FakeEngine& engine, const std::vector<ChangeRequest>& requests,
                            Duration stopWait = std::chrono::seconds(10),
                            Duration progressEvery = std::chrono::seconds(1)) {
    platform::ControlQueue q;
    for (const auto& r : requests) q.push(r);
    service svc(engine.fn(), stopWait, progressEvery);
    return svc.Execute({"VantikVPN"}, q, [this](const ServiceStatus& s) { reports_.push_back(s); });
  }

  fs::path dir_;
  std::vector<ServiceStatus> reports_;
};

ChangeRequest req(ServiceCmd cmd, ServiceStatus current = kRunning) {
  ChangeRequest r;
  r.cmd = cmd;
  r.currentStatus = current;
  return r;
}

TEST_F(ControlLoopTest, StopsOnStopOrShutdown) {
  // An interrogation comes with a status the loop never reported itself, so
  // an answer from anything but the request shows.
  const ServiceStatus asked = st(ServiceState::Running, 0x1, 7);
  struct Case {
    const char* name;
    std::vector<ChangeRequest> requests;
    std::vector<ServiceStatus> reports;
  } cases[] = {
      {"stop", {req(ServiceCmd::Stop)}, {kStartPending, kRunning, kStopPending}},
      {"shutdown", {req(ServiceCmd::Shutdown)}, {kStartPending, kRunning, kStopPending}},
      {"interrogate",
       {req(ServiceCmd::Interrogate, asked), req(ServiceCmd::Stop)},
       {kStartPending, kRunning, asked, kStopPending}},
      {"others ignored",
       {req(ServiceCmd::Pause), req(ServiceCmd::Continue), req(ServiceCmd::ParamChange),
        req(ServiceCmd::PreShutdown), req(ServiceCmd::Shutdown)},
       {kStartPending, kRunning, kStopPending}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    FakeEngine engine;
    auto exit = run(engine, c.requests);
    EXPECT_FALSE(exit.serviceSpecific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_EQ(reports_, c.reports);
    EXPECT_TRUE(engine.sawStop.raised());
    EXPECT_TRUE(engine.finished.raised());  // waited for, not left behind
  }
  EXPECT_EQ(log(), "");
}

TEST_F(ControlLoopTest, EngineThatEndsBeforeAnyStop) {
  struct Case {
    FakeEngine::Mode mode;
    uint32_t code;
    std::string logTail;
  } cases[] = {
      {FakeEngine::FailAtStart, 1, "engine stopped: pipe: Access is denied.\r\n"},
      {FakeEngine::EndAtStart, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    reports_.clear();
    logdetail::closeLog();
    fs::remove(dir_ / "engine.log");
    logdetail::openLogIn(dir_.string());
    FakeEngine engine;
    engine.mode = c.mode;
    auto exit = run(engine, {});
    EXPECT_EQ(exit.code, c.code);
    EXPECT_FALSE(exit.serviceSpecific);
    // No stop pending: straight from running to the dispatcher's stopped report.
    EXPECT_EQ(reports_, (std::vector<ServiceStatus>{kStartPending, kRunning}));
    const std::string text = log();
    EXPECT_TRUE(text.ends_with(c.logTail)) << text;
    if (c.logTail.empty()) {
      EXPECT_EQ(text, "");
    }
  }
}

// While the engine stops, stop pending is reported again every progress
// period with the next check point, until the stop wait ends.
TEST_F(ControlLoopTest, EngineSlowerThanTheStopWait) {
  FakeEngine engine;
  engine.mode = FakeEngine::IgnoreStop;
  auto exit = run(engine, {req(ServiceCmd::Stop)}, std::chrono::milliseconds(300),
                  std::chrono::milliseconds(10));
  EXPECT_EQ(exit.code, 0u);
  ASSERT_GE(reports_.size(), 5u);
  EXPECT_EQ(reports_[0], kStartPending);
  EXPECT_EQ(reports_[1], kRunning);
  for (size_t i = 2; i < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i], stopPending(static_cast<uint32_t>(i - 1), 20)) << i;
  }
  EXPECT_TRUE(engine.sawStop.raised());
  EXPECT_FALSE(engine.finished.raised());  // reported stopped while the engine still ran
  engine.release.raise();
  EXPECT_TRUE(engine.finished.waitFor(std::chrono::seconds(10)));
}

TEST_F(ControlLoopTest, RequestsWhileTheEngineRuns) {
  // Requests that arrive one by one while the engine is up.
  FakeEngine engine;
  platform::ControlQueue q;
  service svc(engine.fn());
  std::mutex mu;
  Signal running;
  std::thread scm([&] {
    running.wait();
    q.push(req(ServiceCmd::Interrogate, kRunning));
    q.push(req(ServiceCmd::Stop));
  });
  auto exit = svc.Execute({}, q, [&](const ServiceStatus& s) {
    std::lock_guard lock(mu);
    reports_.push_back(s);
    if (s.state == ServiceState::Running) running.raise();
  });
  scm.join();
  EXPECT_EQ(exit.code, 0u);
  EXPECT_EQ(reports_,
            (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kStopPending}));
}

TEST_F(ControlLoopTest, RunService) {
  // The dispatcher gets the service name and a handler that is the loop.
  std::string name;
  std::vector<ServiceStatus> seen;
  FakeEngine engine;
  int code = runService(
      [&](std::string_view n, platform::ServiceHandler& h) -> Result<int> {
        name = n;
        platform::ControlQueue q;
        q.push(req(ServiceCmd::Stop));
        auto exit =
            h.Execute({std::string(n)}, q, [&](const ServiceStatus& s) { seen.push_back(s); });
        return static_cast<int>(exit.code);
      },
      engine.fn());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(name, "VantikVPN");
  EXPECT_EQ(seen, (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));

  // A dispatcher that fails: its error in the log, exit code 1, no engine.
  FakeEngine unused;
  code = runService(
      [](std::string_view, platform::ServiceHandler&) -> Result<int> {
        return Error("The service process could not connect to the service controller.",
                     ErrorKind::None, 1063);
      },
      unused.fn());
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(log().ends_with(
      " service failed: The service process could not connect to the service controller.\r\n"))
      << log();
  EXPECT_FALSE(unused.finished.raised());
}

}  // namespace
}  // namespace vantik::servicetest
