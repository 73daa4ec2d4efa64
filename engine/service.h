// The engine as a service: the control loop the service manager drives, and
// installing and removing the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace vantik {

// The event-log source of the service below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view eventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VantikVPN";

// The engine as the service runs it: hosts the engine until the signal is raised.
using EngineFn = std::function<Result<void>(Signal stop)>;

// The handler the dispatcher calls: START_PENDING, then RUNNING (accepting STOP
// and SHUTDOWN) while the engine task runs; STOP or SHUTDOWN give STOP_PENDING
// (wait hint two progressEvery periods, check point 1, advanced every period
// while the engine stops), raise the stop signal and wait up to stopWait for
// the engine, then exit code 0. An engine that ends by itself first ends the
// service: exit code 1 after the log line "engine stopped: <error>" when it
// failed, otherwise 0.
class service : public platform::ServiceHandler {
 public:
  explicit service(EngineFn engine, Duration stopWait = std::chrono::seconds(10),
                   Duration progressEvery = std::chrono::seconds(1));
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ControlQueue& requests,
                                const platform::StatusReporter& status) override;

 private:
  EngineFn engine_;
  Duration stopWait_;
  Duration progressEvery_;
};

// Starts the dispatcher for serviceName with a `service` around engine;
// returns the process exit code. A dispatcher that fails gives the log line
// "service failed: <error>" and 1.
using ServiceDispatcher =
    std::function<Result<int>(std::string_view name, platform::ServiceHandler& handler)>;
int runService(const ServiceDispatcher& dispatch, EngineFn engine);

// Installs the running executable as the service, or updates the installed one.
Result<void> installService();
// Stops and deletes the service; success when it is not installed.
Result<void> uninstallService();

namespace servicedetail {

// The system facilities that install and uninstall use, replaceable in tests.
struct System {
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::unique_ptr<platform::ServiceControlManager>>()> connect;
  std::function<Result<platform::CreatedKey>(std::string_view path)> createKey;
  std::function<Result<void>(std::string_view path)> deleteKey;
  std::function<void()> removeNRPT;
};

// The real executable path, service manager, registry and removeNRPT.
System systemFacilities();

Result<void> installService(const System& sys);
// poll is the pause between two status queries while the service stops.
Result<void> uninstallService(const System& sys, Duration poll = std::chrono::milliseconds(200));

// One command-line argument by the Windows rules: in double quotes when it is
// empty or holds a space, a tab or a double quote; inside them a quote, and the
// backslashes before a quote or before the closing quote, are escaped.
std::string quoteArgument(std::string_view arg);

}  // namespace servicedetail

}  // namespace vantik
