// The Service Control Manager: the dispatcher with its control handler and
// status reports, and the configuration calls. Errors carry the system's text
// for the code as their whole message.
#include "platform/service.h"

#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>
#include <winsvc.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/threadsafety.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

using win::fromWide;
using win::systemMessage;
using win::toWide;

Error sysError(DWORD code) {
  ErrorKind kind = code == ERROR_SERVICE_DOES_NOT_EXIST ? ErrorKind::NotFound : win::kindOf(code);
  return Error(systemMessage(code), kind, code);
}
Error lastError() { return sysError(::GetLastError()); }

Error badText(std::string_view what) {
  return Error(format("invalid %s", what), ErrorKind::None, ERROR_INVALID_PARAMETER);
}

// UTF-8 to UTF-16 for a text that must not hold a NUL.
Result<std::wstring> wide(std::string_view what, std::string_view text) {
  auto w = toWide(text);
  if (!w.ok() || w->find(L'\0') != std::wstring::npos) return badText(what);
  return w;
}

// A REG_MULTI_SZ-style list: each text and a NUL, then one more NUL.
Result<std::wstring> multiString(const std::vector<std::string>& list) {
  std::wstring out;
  for (const auto& s : list) {
    if (s.empty()) return badText("dependency");
    auto w = wide("dependency", s);
    if (!w.ok()) return w.error();
    out += *w;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

std::vector<std::string> listOf(const wchar_t* p) {
  std::vector<std::string> out;
  if (p == nullptr) return out;
  while (*p != L'\0') {
    std::wstring_view s(p);
    out.push_back(fromWide(s));
    p += s.size() + 1;
  }
  return out;
}

std::string textOf(const wchar_t* p) { return p == nullptr ? std::string() : fromWide(p); }

const wchar_t* orNull(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

ServiceStatus statusFrom(const SERVICE_STATUS& s) {
  ServiceStatus out;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.accepts = s.dwControlsAccepted;
  out.exitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHint = s.dwWaitHint;
  return out;
}

SERVICE_STATUS statusTo(const ServiceStatus& s) {
  SERVICE_STATUS out = {};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = static_cast<DWORD>(s.state);
  out.dwControlsAccepted = s.accepts;
  out.dwWin32ExitCode = s.exitCode;
  out.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  out.dwCheckPoint = s.checkPoint;
  out.dwWaitHint = s.waitHint;
  return out;
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The QueryServiceConfig2W information of one level, in a buffer of its size.
Result<std::vector<BYTE>> queryConfig2(SC_HANDLE h, DWORD level) {
  DWORD need = 0;
  std::vector<BYTE> buf(256);
  for (int i = 0; i < 4; ++i) {
    if (::QueryServiceConfig2W(h, level, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
      return buf;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return sysError(err);
    buf.resize(need > buf.size() ? need : buf.size() * 2);
  }
  return sysError(ERROR_INSUFFICIENT_BUFFER);
}

class WinService : public ServiceHandle {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  Result<ServiceConfig> queryConfig() override {
    std::vector<BYTE> buf(1024);
    DWORD need = 0;
    for (int i = 0;; ++i) {
      if (::QueryServiceConfigW(h_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                static_cast<DWORD>(buf.size()), &need)) {
        break;
      }
      DWORD err = ::GetLastError();
      if (err != ERROR_INSUFFICIENT_BUFFER || i == 3) return sysError(err);
      buf.resize(need > buf.size() ? need : buf.size() * 2);
    }
    const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    ServiceConfig c;
    c.serviceType = q->dwServiceType;
    c.startType = static_cast<StartType>(q->dwStartType);
    c.errorControl = static_cast<ErrorControl>(q->dwErrorControl);
    c.binaryPath = textOf(q->lpBinaryPathName);
    c.loadOrderGroup = textOf(q->lpLoadOrderGroup);
    c.tagId = q->dwTagId;
    c.dependencies = listOf(q->lpDependencies);
    c.account = textOf(q->lpServiceStartName);
    c.displayName = textOf(q->lpDisplayName);

    auto d = queryConfig2(h_.get(), SERVICE_CONFIG_DESCRIPTION);
    if (!d.ok()) return d.error();
    c.description = textOf(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(d->data())->lpDescription);
    // A system without SID types or delayed start (ERROR_INVALID_LEVEL) has
    // their defaults: no SID, no delay.
    auto sid = queryConfig2(h_.get(), SERVICE_CONFIG_SERVICE_SID_INFO);
    if (sid.ok()) {
      c.sidType = reinterpret_cast<const SERVICE_SID_INFO*>(sid->data())->dwServiceSidType;
    } else if (sid.error().code() != ERROR_INVALID_LEVEL) {
      return sid.error();
    }
    auto delayed = queryConfig2(h_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    if (delayed.ok()) {
      c.delayedAutoStart = reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(delayed->data())
                               ->fDelayedAutostart != FALSE;
    } else if (delayed.error().code() != ERROR_INVALID_LEVEL) {
      return delayed.error();
    }
    return c;
  }

  Result<void> changeConfig(const ServiceConfig& c) override {
    auto path = wide("image path", c.binaryPath);
    auto group = wide("load order group", c.loadOrderGroup);
    auto account = wide("account", c.account);
    auto password = wide("password", c.password);
    auto display = wide("display name", c.displayName);
    for (const auto* r : {&path, &group, &account, &password, &display}) {
      if (!r->ok()) return r->error();
    }
    std::wstring deps;
    if (!c.dependencies.empty()) {
      auto m = multiString(c.dependencies);
      if (!m.ok()) return m.error();
      deps = std::move(*m);
    }
    if (!::ChangeServiceConfigW(h_.get(), c.serviceType == 0 ? SERVICE_NO_CHANGE : c.serviceType,
                                static_cast<DWORD>(c.startType), static_cast<DWORD>(c.errorControl),
                                orNull(*path), orNull(*group), nullptr,
                                deps.empty() ? nullptr : deps.c_str(), orNull(*account),
                                orNull(*password), orNull(*display))) {
      return lastError();
    }
    if (auto r = setDescription(c.description); !r.ok()) return r;
    // The default of a setting the system does not have is already in force.
    SERVICE_SID_INFO sid = {c.sidType};
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_INVALID_LEVEL || c.sidType != SERVICE_SID_TYPE_NONE) return sysError(err);
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed = {c.delayedAutoStart ? TRUE : FALSE};
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_INVALID_LEVEL || c.delayedAutoStart) return sysError(err);
    }
    return success();
  }

  Result<void> setDescription(std::string_view text) override {
    auto w = wide("description", text);
    if (!w.ok()) return w.error();
    SERVICE_DESCRIPTIONW d = {w->data()};  // an empty text removes the description
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
    return success();
  }

  Result<void> setFailureActions(const FailureActions& fa) override {
    auto reboot = wide("reboot message", fa.rebootMessage);
    auto command = wide("command", fa.command);
    if (!reboot.ok()) return reboot.error();
    if (!command.ok()) return command.error();
    std::vector<SC_ACTION> actions;
    for (const auto& a : fa.actions) {
      actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), static_cast<DWORD>(a.delay.count())});
    }
    SERVICE_FAILURE_ACTIONSW f = {};
    f.dwResetPeriod = static_cast<DWORD>(fa.resetPeriod.count());
    f.lpRebootMsg = reboot->empty() ? nullptr : reboot->data();
    f.lpCommand = command->empty() ? nullptr : command->data();
    f.cActions = static_cast<DWORD>(actions.size());
    f.lpsaActions = actions.empty() ? nullptr : actions.data();
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &f)) return lastError();
    return success();
  }

  Result<ServiceStatus> control(ServiceCmd cmd) override {
    SERVICE_STATUS s = {};
    if (!::ControlService(h_.get(), static_cast<DWORD>(cmd), &s)) return lastError();
    return statusFrom(s);
  }

  Result<ServiceStatus> queryStatus() override {
    SERVICE_STATUS s = {};
    if (!::QueryServiceStatus(h_.get(), &s)) return lastError();
    return statusFrom(s);
  }

  Result<void> remove() override {
    if (!::DeleteService(h_.get())) return lastError();
    return success();
  }

 private:
  ScHandle h_;
};

class WinManager : public ServiceControlManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}

  Result<std::unique_ptr<ServiceHandle>> openService(std::string_view name) override {
    auto n = wide("service name", name);
    if (!n.ok()) return n.error();
    SC_HANDLE s = ::OpenServiceW(h_.get(), n->c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return lastError();
    return std::unique_ptr<ServiceHandle>(new WinService(s));
  }

  Result<std::unique_ptr<ServiceHandle>> createService(std::string_view name,
                                                       const ServiceConfig& c) override {
    auto n = wide("service name", name);
    auto path = wide("image path", c.binaryPath);
    auto group = wide("load order group", c.loadOrderGroup);
    auto account = wide("account", c.account);
    auto password = wide("password", c.password);
    auto display = wide("display name", c.displayName);
    for (const auto* r : {&n, &path, &group, &account, &password, &display}) {
      if (!r->ok()) return r->error();
    }
    std::wstring deps;
    if (!c.dependencies.empty()) {
      auto m = multiString(c.dependencies);
      if (!m.ok()) return m.error();
      deps = std::move(*m);
    }
    SC_HANDLE s = ::CreateServiceW(h_.get(), n->c_str(), orNull(*display), SERVICE_ALL_ACCESS,
                                   c.serviceType, static_cast<DWORD>(c.startType),
                                   static_cast<DWORD>(c.errorControl), path->c_str(),
                                   orNull(*group), nullptr, deps.empty() ? nullptr : deps.c_str(),
                                   orNull(*account), orNull(*password));
    if (s == nullptr) return lastError();
    return std::unique_ptr<ServiceHandle>(new WinService(s));
  }

 private:
  ScHandle h_;
};

// --- Dispatcher ---------------------------------------------------------------

// The one service this process runs; lives while StartServiceCtrlDispatcherW runs.
struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  ControlQueue queue;
  Mutex mu;
  SERVICE_STATUS_HANDLE statusHandle GUARDED_BY(mu) = nullptr;
  ServiceStatus current GUARDED_BY(mu);
  DWORD registerError GUARDED_BY(mu) = 0;
  // Raised when the control handler could not be registered: with no status
  // handle nothing can report the service stopped, so the dispatcher would
  // never return.
  Signal registerFailed;

  void report(const ServiceStatus& s) {
    MutexLock lock(mu);
    current = s;
    if (statusHandle != nullptr) {
      SERVICE_STATUS st = statusTo(s);
      ::SetServiceStatus(statusHandle, &st);
    }
  }
  ServiceStatus status() {
    MutexLock lock(mu);
    return current;
  }
};

std::atomic<Dispatch*> activeDispatch{nullptr};

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID /*eventData*/, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest r;
  r.cmd = static_cast<ServiceCmd>(control);
  r.eventType = eventType;
  r.currentStatus = d->status();
  d->queue.push(r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d = activeDispatch.load();
  if (d == nullptr) return;
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(d->name.c_str(), controlHandler, d);
  if (h == nullptr) {
    {
      MutexLock lock(d->mu);
      d->registerError = ::GetLastError();
    }
    d->registerFailed.raise();
    return;
  }
  {
    MutexLock lock(d->mu);
    d->statusHandle = h;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(textOf(argv[i]));
  StatusReporter report = [d](const ServiceStatus& s) { d->report(s); };
  ServiceExit exit = d->handler->Execute(args, d->queue, report);
  const ServiceStatus stopped = stoppedStatus(exit);
  {
    MutexLock lock(d->mu);
    d->current = stopped;
  }
  // Once the SCM has the stopped report the dispatcher may return and d end:
  // nothing of d is touched after this call.
  SERVICE_STATUS st = statusTo(stopped);
  ::SetServiceStatus(h, &st);
}

}  // namespace

Result<int> runServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  auto n = wide("service name", name);
  if (!n.ok()) return n.error();
  // Shared with the dispatcher thread, which outlives this call when the
  // control handler cannot be registered.
  auto d = std::make_shared<Dispatch>();
  d->name = std::move(*n);
  d->handler = &handler;
  Dispatch* none = nullptr;
  if (!activeDispatch.compare_exchange_strong(none, d.get())) {
    return Error("a service dispatcher runs already", ErrorKind::None,
                 ERROR_SERVICE_ALREADY_RUNNING);
  }
  struct Outcome {
    BOOL ok = FALSE;
    DWORD err = 0;
    Signal done;
  };
  auto out = std::make_shared<Outcome>();
  std::thread dispatcher;
  try {
    dispatcher = std::thread([d, out] {
      SERVICE_TABLE_ENTRYW table[] = {{d->name.data(), serviceMain}, {nullptr, nullptr}};
      out->ok = ::StartServiceCtrlDispatcherW(table);
      out->err = out->ok ? 0 : ::GetLastError();
      out->done.raise();
    });
  } catch (const std::system_error& e) {
    activeDispatch.store(nullptr);
    return Error(format("dispatcher thread: %s", e.what()));
  }
  if (waitAny({out->done, d->registerFailed}) != 0) {
    // The service can never report itself stopped: give its error to the
    // caller, which ends the process (and the dispatcher with it).
    dispatcher.detach();
    MutexLock lock(d->mu);
    return sysError(d->registerError);
  }
  dispatcher.join();
  activeDispatch.store(nullptr);
  if (!out->ok) return sysError(out->err);
  MutexLock lock(d->mu);
  if (d->registerError != 0) return sysError(d->registerError);
  return 0;
}

bool startedByServiceManager() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e = {};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more;
       more = ::Process32NextW(snap.get(), &e)) {
    all.push_back(e);
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
    }
  }
  if (!found) return false;
  bool parentIsScm = false;
  for (const auto& p : all) {
    if (p.th32ProcessID == parent) {
      parentIsScm =
          ::CompareStringOrdinal(p.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
      break;
    }
  }
  DWORD session = 1;
  return parentIsScm && ::ProcessIdToSessionId(self, &session) && session == 0;
}

Result<std::unique_ptr<ServiceControlManager>> connectServiceManager() {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return lastError();
  return std::unique_ptr<ServiceControlManager>(new WinManager(h));
}

void setServiceUnitDir(std::string /*path*/) {}

}  // namespace vantik::platform
