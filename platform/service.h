// The service manager, both sides.
//
// Service side: a dispatcher hands a handler the queue of control requests
// (stop, shutdown, interrogate, ...) and a way to report the service's status;
// the handler is the service's control loop and returns its exit code.
//
// Configuration side: a connection to the manager of the local machine opens,
// creates and deletes services, reads and changes their configuration, sends
// them controls and reads their status. Handles close when destroyed.
//
// On Windows these are the Service Control Manager's calls. On Linux a systemd
// stand-in keeps the same model: a service is the unit file <name>.service in a
// unit directory (/etc/systemd/system by default), automatic start is its
// enable link in multi-user.target.wants, and systemctl is asked about it only
// when systemd runs the machine and the unit directory is the system's own.
// Numbers (states, controls, types) are Win32's values on every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/threadsafety.h"

namespace vantik::platform {

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class ServiceCmd : uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
  PreShutdown = 15,
};

// Bits of ServiceStatus::accepts.
inline constexpr uint32_t acceptStop = 0x1;
inline constexpr uint32_t acceptPauseContinue = 0x2;
inline constexpr uint32_t acceptShutdown = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;   // acceptStop | acceptShutdown | ...
  uint32_t exitCode = 0;  // the Win32 exit code
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// One control request, with the status the service had reported when it came.
struct ChangeRequest {
  ServiceCmd cmd = ServiceCmd::Interrogate;
  uint32_t eventType = 0;
  ServiceStatus currentStatus;
};

// Control requests on their way from the dispatcher to the handler. Any thread
// may push; pushing never blocks.
class ControlQueue {
 public:
  void push(ChangeRequest r) {
    MutexLock lock(mu_);
    q_.push_back(r);
    cv_.notify_all();
  }

  // The next request, waiting for one; none when `interrupt` is raised while
  // no request is waiting.
  std::optional<ChangeRequest> pop(const Signal& interrupt) {
    uint64_t token = interrupt.subscribe([this] {
      MutexLock lock(mu_);
      cv_.notify_all();
    });
    std::optional<ChangeRequest> out;
    {
      MutexLock lock(mu_);
      while (q_.empty() && !interrupt.raised()) lock.wait(cv_);
      if (!q_.empty()) {
        out = q_.front();
        q_.pop_front();
      }
    }
    interrupt.unsubscribe(token);
    return out;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_ GUARDED_BY(mu_);
};

// Sends one status report to the manager.
using StatusReporter = std::function<void(const ServiceStatus&)>;

// What a handler returns: with serviceSpecific the code is reported as the
// service-specific exit code, otherwise as the Win32 exit code.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

// The final report of a service whose control loop returned exit: stopped,
// with exit.code as the exit code or, for a service-specific one, behind the
// system's ERROR_SERVICE_SPECIFIC_ERROR (1066).
ServiceStatus stoppedStatus(const ServiceExit& exit);

// The service's control loop. The dispatcher reports SERVICE_STOPPED with the
// returned exit code once Execute has returned. While a stop is pending the
// loop reports a wait hint and advances the check point.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ServiceExit Execute(const std::vector<std::string>& args, ControlQueue& requests,
                              const StatusReporter& status) = 0;
};

// Runs the dispatcher for the one service `name` until the service has
// stopped. Returns the exit code the process should end with: 0 on Windows
// (the service's own code went to the SCM); on Linux the service's exit code,
// which is how systemd learns it. On Linux SIGTERM arrives as a STOP request
// and SIGINT as SHUTDOWN. On Windows the dispatcher runs on a thread of its
// own: when the service's control handler cannot be registered, nothing can
// report it stopped, and the error returns at once while that thread stays
// blocked; the caller then ends the process.
Result<int> runServiceDispatcher(std::string_view name, ServiceHandler& handler);

// Whether the service manager started this process: on Windows the parent is
// services.exe and the process runs in session 0; on Linux systemd started it
// (the parent is PID 1 and INVOCATION_ID is set). False when undeterminable.
bool startedByServiceManager();

// Configuration values (Win32's).
inline constexpr uint32_t serviceWin32OwnProcess = 0x10;
enum class StartType : uint32_t { Boot = 0, System = 1, Automatic = 2, Manual = 3, Disabled = 4 };
enum class ErrorControl : uint32_t { Ignore = 0, Normal = 1, Severe = 2, Critical = 3 };

struct ServiceConfig {
  uint32_t serviceType = 0;  // 0 on change: left as it is
  StartType startType = StartType::Manual;
  ErrorControl errorControl = ErrorControl::Ignore;
  // The command line the manager starts: the executable (in double quotes by
  // the Windows command-line rules when it needs them) and any arguments.
  std::string binaryPath;
  std::string loadOrderGroup;             // empty on change: left as it is
  uint32_t tagId = 0;                     // read only
  std::vector<std::string> dependencies;  // empty on change: left as they are
  std::string account;                    // empty: LocalSystem on create, left as it is on change
  std::string password;                   // write only; empty: none, or left as it is
  std::string displayName;
  // Written by changeConfig (not by createService: see setDescription).
  std::string description;
  uint32_t sidType = 0;  // SERVICE_SID_TYPE_*
  bool delayedAutoStart = false;
  bool operator==(const ServiceConfig&) const = default;
};

enum class RecoveryType : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct RecoveryAction {
  RecoveryType type = RecoveryType::None;
  std::chrono::milliseconds delay{0};
  bool operator==(const RecoveryAction&) const = default;
};

struct FailureActions {
  std::chrono::seconds resetPeriod{0};  // failure count reset after this long without failure
  std::string rebootMessage;            // empty: none
  std::string command;                  // empty: none
  std::vector<RecoveryAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// An open service; the handle closes when the object is destroyed.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual Result<ServiceConfig> queryConfig() = 0;
  // Writes every field of config (see ServiceConfig for the ones left alone).
  virtual Result<void> changeConfig(const ServiceConfig& config) = 0;
  virtual Result<void> setDescription(std::string_view text) = 0;
  virtual Result<void> setFailureActions(const FailureActions& actions) = 0;
  // Sends a control; the status is the one the service had then.
  virtual Result<ServiceStatus> control(ServiceCmd cmd) = 0;
  virtual Result<ServiceStatus> queryStatus() = 0;
  // Deletes the service (on Windows once the last handle to it is closed).
  virtual Result<void> remove() = 0;
};

// A connection to the service manager of the local machine, with full access;
// closes when destroyed.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> openService(std::string_view name) = 0;
  // Creates the service with everything in config but description, SID type
  // and delayed start.
  virtual Result<std::unique_ptr<ServiceHandle>> createService(std::string_view name,
                                                               const ServiceConfig& config) = 0;
};

Result<std::unique_ptr<ServiceControlManager>> connectServiceManager();

// Linux: the unit directory (default /etc/systemd/system). Tests point it at a
// directory of their own; systemctl is never run for any other directory than
// the default. No effect on Windows.
void setServiceUnitDir(std::string path);

}  // namespace vantik::platform
