#include "engine/service.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/threadsafety.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/nrpt.h"
#include "platform/cmdline.h"
#include "platform/fs.h"

namespace vantik {

namespace {

using platform::ServiceCmd;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;

// The engine task's result: room for one, so the task never waits on it.
struct EngineResult {
  Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);
  Signal done;

  void put(const Result<void>& r) {
    {
      MutexLock lock(mu);
      err = r.err();
    }
    done.raise();
  }
  std::optional<Error> get() {
    MutexLock lock(mu);
    return err;
  }
};

ServiceStatus statusOf(ServiceState state, uint32_t accepts = 0) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

// Registers the event-log source unless its key is there already. A value that
// cannot be written takes the new key away again, so that a later install
// writes it whole.
void registerEventSource(const servicedetail::System& sys) {
  auto created = sys.createKey(eventSourceKey);
  if (!created.ok() || created->existed) return;
  platform::RegistryKey& key = *created->key;
  Result<void> r = key.setDword("CustomSource", 1);
  if (r.ok())
    r = key.setExpandString("EventMessageFile", "%SystemRoot%\\System32\\EventCreate.exe");
  if (r.ok()) r = key.setDword("TypesSupported", 7);
  if (!r.ok()) {
    created->key.reset();
    (void)sys.deleteKey(eventSourceKey);
  }
}

}  // namespace

service::service(EngineFn engine, Duration stopWait, Duration progressEvery)
    : engine_(std::move(engine)),
      stopWait_(stopWait),
      progressEvery_(progressEvery > Duration::zero() ? progressEvery : std::chrono::seconds(1)) {}

ServiceExit service::Execute(const std::vector<std::string>& /*args*/,
                             platform::ControlQueue& requests,
                             const platform::StatusReporter& status) {
  status(statusOf(ServiceState::StartPending));

  Signal stop;
  auto result = std::make_shared<EngineResult>();
  std::thread task([engine = engine_, stop, result] { result->put(engine(stop)); });

  status(statusOf(ServiceState::Running, platform::acceptStop | platform::acceptShutdown));

  for (;;) {
    std::optional<platform::ChangeRequest> req = requests.pop(result->done);
    if (!req) {  // the engine ended before any stop: it could not start
      task.join();
      if (auto err = result->get()) {
        logf("engine stopped: %v", *err);
        return {false, 1};
      }
      return {false, 0};
    }
    switch (req->cmd) {
      case ServiceCmd::Stop:
      case ServiceCmd::Shutdown: {
        // Stop pending with a wait hint of two progress periods, and the
        // check point advanced every period, so the manager sees the stop
        // make progress.
        ServiceStatus pending = statusOf(ServiceState::StopPending);
        pending.waitHint = static_cast<uint32_t>(std::max<int64_t>(
            1, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(progressEvery_).count()));
        pending.checkPoint = 1;
        status(pending);
        stop.raise();
        const TimePoint deadline = Clock::now() + stopWait_;
        bool ended = false;
        for (;;) {
          const TimePoint next = std::min(deadline, Clock::now() + progressEvery_);
          if ((ended = result->done.waitUntil(next)) || Clock::now() >= deadline) break;
          ++pending.checkPoint;
          status(pending);
        }
        if (ended) {
          task.join();
        } else {
          task.detach();  // ends with the process
        }
        return {false, 0};
      }
      case ServiceCmd::Interrogate:
        status(req->currentStatus);
        break;
      default:
        break;
    }
  }
}

int runService(const ServiceDispatcher& dispatch, EngineFn engine) {
  service handler(std::move(engine));
  auto r = dispatch(serviceName, handler);
  if (!r.ok()) {
    logf("service failed: %v", r.error());
    return 1;
  }
  return *r;
}

namespace servicedetail {

std::string quoteArgument(std::string_view arg) { return platform::quoteArgument(arg); }

System systemFacilities() {
  System s;
  s.executablePath = [] { return platform::executablePath(); };
  s.connect = [] { return platform::connectServiceManager(); };
  s.createKey = [](std::string_view path) {
    return platform::createKey(path, platform::RegAccess::SetValue);
  };
  s.deleteKey = [](std::string_view path) { return platform::deleteKey(path); };
  s.removeNRPT = [] { removeNRPT(); };
  return s;
}

Result<void> installService(const System& sys) {
  auto exe = sys.executablePath();
  if (!exe.ok()) return exe.error();
  auto scm = sys.connect();
  if (!scm.ok()) return scm.error();

  auto existing = (*scm)->openService(serviceName);
  if (!existing.ok()) {
    platform::ServiceConfig c;
    c.serviceType = platform::serviceWin32OwnProcess;
    c.startType = platform::StartType::Automatic;
    c.errorControl = platform::ErrorControl::Ignore;
    c.binaryPath = quoteArgument(*exe);
    c.dependencies = {"Nsi", "TcpIp"};
    c.displayName = serviceDisplayName;
    auto created = (*scm)->createService(serviceName, c);
    if (!created.ok()) return created.error();
    if (auto d = (*created)->setDescription(serviceDescription); !d.ok()) return d.error();

    platform::FailureActions fa;
    fa.resetPeriod = std::chrono::seconds(86400);
    for (int secs : {2, 5, 30}) {
      fa.actions.push_back({platform::RecoveryType::Restart, std::chrono::seconds(secs)});
    }
    (void)(*created)->setFailureActions(fa);
    registerEventSource(sys);
    return success();
  }

  // Update: only the image path (now always quoted), start type, display name
  // and description change; everything else is written back as read.
  auto read = (*existing)->queryConfig();
  platform::ServiceConfig c = read.ok() ? *read : platform::ServiceConfig{};
  c.binaryPath = "\"" + *exe + "\"";
  c.startType = platform::StartType::Automatic;
  c.displayName = serviceDisplayName;
  c.description = serviceDescription;
  c.password.clear();
  auto r = (*existing)->changeConfig(c);
  existing->reset();
  return r;
}

Result<void> uninstallService(const System& sys, Duration poll) {
  auto scm = sys.connect();
  if (!scm.ok()) return scm.error();
  auto svc = (*scm)->openService(serviceName);
  if (!svc.ok()) return success();  // not installed

  (void)(*svc)->control(ServiceCmd::Stop);
  for (int i = 0; i < 50; ++i) {
    auto st = (*svc)->queryStatus();
    if (!st.ok() || st->state == ServiceState::Stopped) break;
    std::this_thread::sleep_for(poll);
  }
  (void)sys.deleteKey(eventSourceKey);
  sys.removeNRPT();
  auto r = (*svc)->remove();
  svc->reset();
  scm->reset();
  return r;
}

}  // namespace servicedetail

Result<void> installService() {
  return servicedetail::installService(servicedetail::systemFacilities());
}

Result<void> uninstallService() {
  return servicedetail::uninstallService(servicedetail::systemFacilities());
}

}  // namespace vantik
