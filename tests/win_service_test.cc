// The service against the system's real service manager: "install" and
// "uninstall" of the built vantik-engine.exe, read back with the Win32 calls
// themselves, and the dispatcher with the engine's control loop started,
// interrogated and stopped by the SCM (win_service_host.exe, the loop around
// a stand-in engine, since a service started by Wine's SCM does not run in
// session 0).
//
// Wine 8 keeps less than Windows: it reads no dependencies back (they are
// checked in the service's registry key right after creation, and are lost
// when Wine rewrites the key on a change), keeps no failure actions, and
// fails to stop a service that does not run (1062). What it does not keep is
// checked against a recording service manager in service_test.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <winsvc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/nrpt.h"
#include "engine/service.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/testutil/paths.h"

namespace vantik {
namespace {

namespace fs = std::filesystem;

const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VantikVPN";

// The build's tree: this test is in tests\ below it.
fs::path buildRoot() {
  auto self = platform::executablePath();
  if (!self.ok()) return {};
  return fs::path(*self).parent_path().parent_path();
}

struct Outcome {
  int code = -1;
  std::string err;
};

Outcome run(const fs::path& exe, const std::vector<std::string>& args) {
  Outcome r;
  platform::ProcessSpec spec;
  spec.path = exe.string();
  spec.args = args;
  spec.stderrSink = [&r](std::string_view chunk) { r.err.append(chunk); };
  auto p = platform::startProcess(spec);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return r;
  }
  auto code = (*p)->wait();
  if (code.ok()) r.code = *code;
  return r;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Sc {
 public:
  explicit Sc(SC_HANDLE h = nullptr) : h_(h) {}
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  ~Sc() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

SC_HANDLE manager() { return ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// The service as the SCM reports it.
struct Info {
  DWORD openError = 0;  // when it could not be opened
  DWORD type = 0, start = 0, errorControl = 0;
  std::wstring path, display, account, description;
};

Info info(const wchar_t* name) {
  Info out;
  Sc scm(manager());
  Sc s(::OpenServiceW(scm.get(), name, SERVICE_QUERY_CONFIG));
  if (!s) {
    out.openError = ::GetLastError();
    return out;
  }
  std::vector<BYTE> buf(8192);
  DWORD need = 0;
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(s.get(), q, static_cast<DWORD>(buf.size()), &need)) {
    ADD_FAILURE() << "QueryServiceConfigW: " << ::GetLastError();
    return out;
  }
  out.type = q->dwServiceType;
  out.start = q->dwStartType;
  out.errorControl = q->dwErrorControl;
  out.path = q->lpBinaryPathName ? q->lpBinaryPathName : L"";
  out.display = q->lpDisplayName ? q->lpDisplayName : L"";
  out.account = q->lpServiceStartName ? q->lpServiceStartName : L"";
  std::vector<BYTE> d(8192);
  if (::QueryServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, d.data(),
                             static_cast<DWORD>(d.size()), &need)) {
    const wchar_t* text = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription;
    out.description = text ? text : L"";
  }
  return out;
}

void deleteService(const wchar_t* name) {
  Sc scm(manager());
  Sc s(::OpenServiceW(scm.get(), name, SERVICE_ALL_ACCESS));
  if (!s) return;
  SERVICE_STATUS st;
  ::ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
  ::DeleteService(s.get());
}

// Creates an own-process service on demand start that runs commandLine.
bool createService(const wchar_t* name, const std::wstring& commandLine) {
  Sc scm(manager());
  Sc s(::CreateServiceW(scm.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                        SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, commandLine.c_str(), nullptr,
                        nullptr, nullptr, nullptr, nullptr));
  if (!s) ADD_FAILURE() << "CreateServiceW: " << ::GetLastError();
  return static_cast<bool>(s);
}

// Polls the service until it is in state `want` (or stopped), for up to 30 s.
SERVICE_STATUS waitFor(SC_HANDLE s, DWORD want) {
  SERVICE_STATUS st = {};
  for (int i = 0; i < 300; ++i) {
    if (!::QueryServiceStatus(s, &st)) {
      ADD_FAILURE() << "QueryServiceStatus: " << ::GetLastError();
      break;
    }
    if (st.dwCurrentState == want || st.dwCurrentState == SERVICE_STOPPED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return st;
}

class WinServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deleteService(L"VantikVPN");
    (void)platform::deleteKey(eventSourceKey);
    dir_ = testutil::makeTempDir("vantik-svc-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    deleteService(L"VantikVPN");
    (void)platform::deleteKey(eventSourceKey);
    (void)platform::deleteKey(nrptKey);
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {  // a service process lets go of its files shortly
      fs::remove_all(dir_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // A copy of a built executable at dir_/sub/name.
  fs::path place(const fs::path& built, const std::string& sub) {
    fs::path to = dir_ / sub / built.filename();
    fs::create_directories(to.parent_path());
    fs::copy_file(built, to);
    return to;
  }

  fs::path dir_;
};

TEST_F(WinServiceTest, InstallUpdateUninstall) {
  const fs::path built = buildRoot() / "engine" / "vantik-engine.exe";
  ASSERT_TRUE(fs::exists(built)) << built;
  const fs::path spaced = place(built, "with space");

  // Not installed: success, and neither the source nor the rule is removed.
  ASSERT_TRUE(platform::createKey(eventSourceKey, platform::RegAccess::All).ok());
  ASSERT_TRUE(setNRPT({"1.1.1.1"}).ok());
  Outcome r = run(spaced, {"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(platform::openKey(eventSourceKey, platform::RegAccess::Read).ok());
  EXPECT_TRUE(platform::openKey(nrptKey, platform::RegAccess::Read).ok());
  ASSERT_TRUE(platform::deleteKey(eventSourceKey).ok());

  r = run(spaced, {"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Info i = info(L"VantikVPN");
  ASSERT_EQ(i.openError, 0u);
  EXPECT_EQ(i.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(i.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(i.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(i.path, L"\"" + spaced.wstring() + L"\"");
  EXPECT_EQ(i.display, L"Vantik VPN");
  EXPECT_EQ(i.account, L"LocalSystem");
  EXPECT_EQ(i.description, L"Connects Vantik VPN (VLESS, Shadowsocks and DNS only).");
  {
    auto key = platform::openKey(kServiceKey, platform::RegAccess::Read);
    ASSERT_TRUE(key.ok());
    auto deps = (*key)->value("DependOnService");
    ASSERT_TRUE(deps.ok());
    EXPECT_EQ(deps->list, (std::vector<std::string>{"Nsi", "TcpIp"}));
  }
  {
    auto key = platform::openKey(eventSourceKey, platform::RegAccess::All);
    ASSERT_TRUE(key.ok());
    auto values = (*key)->values();
    ASSERT_TRUE(values.ok());
    ASSERT_EQ(values->size(), 3u);
    auto custom = (*key)->value("CustomSource");
    auto file = (*key)->value("EventMessageFile");
    auto types = (*key)->value("TypesSupported");
    ASSERT_TRUE(custom.ok() && file.ok() && types.ok());
    EXPECT_EQ(custom->type, platform::RegType::Dword);
    EXPECT_EQ(custom->number, 1u);
    EXPECT_EQ(file->type, platform::RegType::ExpandString);
    EXPECT_EQ(file->text, "%SystemRoot%\\System32\\EventCreate.exe");
    EXPECT_EQ(types->type, platform::RegType::Dword);
    EXPECT_EQ(types->number, 7u);
    ASSERT_TRUE((*key)->setDword("TypesSupported", 1).ok());  // must survive the update
  }

  // Changed by hand, then installed again from a path without a blank.
  {
    Sc scm(manager());
    Sc s(::OpenServiceW(scm.get(), L"VantikVPN", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(s);
    ASSERT_TRUE(::ChangeServiceConfigW(s.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, L"Renamed"));
    wchar_t text[] = L"By hand.";
    SERVICE_DESCRIPTIONW d = {text};
    ASSERT_TRUE(::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d));
  }
  const fs::path plain = place(built, "plain");
  r = run(plain, {"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  i = info(L"VantikVPN");
  EXPECT_EQ(i.path, L"\"" + plain.wstring() + L"\"");  // quoted now, blank or not
  EXPECT_EQ(i.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(i.display, L"Vantik VPN");
  EXPECT_EQ(i.description, L"Connects Vantik VPN (VLESS, Shadowsocks and DNS only).");
  EXPECT_EQ(i.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));  // as it was
  EXPECT_EQ(i.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(i.account, L"LocalSystem");
  {
    auto key = platform::openKey(eventSourceKey, platform::RegAccess::Read);
    ASSERT_TRUE(key.ok());
    auto types = (*key)->value("TypesSupported");
    ASSERT_TRUE(types.ok());
    EXPECT_EQ(types->number, 1u);
  }

  // Removed with its event-log source and the policy rule.
  r = run(plain, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(info(L"VantikVPN").openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  auto gone = platform::openKey(eventSourceKey, platform::RegAccess::Read);
  EXPECT_FALSE(gone.ok());
  EXPECT_FALSE(platform::openKey(nrptKey, platform::RegAccess::Read).ok());
  r = run(plain, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(WinServiceTest, DispatcherUnderTheScm) {
  const fs::path built = buildRoot() / "tests" / "win_service_host.exe";
  ASSERT_TRUE(fs::exists(built)) << built;
  struct Case {
    const wchar_t* name;
    const wchar_t* args;
    DWORD exitCode;
    std::string logTail;
  } cases[] = {
      {L"VantikTestHost0", L"", 0, " engine stopped\r\n"},
      {L"VantikTestHost1", L" fail", 1, " engine stopped: pipe: stand-in failure\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const fs::path host = place(built, "host" + std::to_string(n++));
    const std::wstring quoted = L"\"" + host.wstring() + L"\"";
    ASSERT_TRUE(createService(c.name, quoted + c.args));
    Sc scm(manager());
    Sc s(::OpenServiceW(scm.get(), c.name, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(s);
    ASSERT_TRUE(::StartServiceW(s.get(), 0, nullptr)) << ::GetLastError();
    // Running is reported before the engine has started, so a failing engine
    // may be seen running for a moment before it stops.
    SERVICE_STATUS st = waitFor(s.get(), c.exitCode == 0 ? SERVICE_RUNNING : SERVICE_STOPPED);
    if (c.exitCode == 0) {
      ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_EQ(st.dwControlsAccepted,
                static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
      EXPECT_TRUE(::ControlService(s.get(), SERVICE_CONTROL_INTERROGATE, &st)) << ::GetLastError();
      EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
      ASSERT_TRUE(::ControlService(s.get(), SERVICE_CONTROL_STOP, &st)) << ::GetLastError();
      st = waitFor(s.get(), SERVICE_STOPPED);
    }
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(st.dwWin32ExitCode, c.exitCode);
    const std::string log = readFile(host.parent_path() / "logs" / "engine.log");
    EXPECT_TRUE(log.ends_with(c.logTail)) << log;
    ASSERT_TRUE(::DeleteService(s.get())) << ::GetLastError();
  }
}

TEST_F(WinServiceTest, UninstallStopsTheRunningService) {
  const fs::path engine = place(buildRoot() / "engine" / "vantik-engine.exe", "engine");
  const fs::path host = place(buildRoot() / "tests" / "win_service_host.exe", "host");
  ASSERT_TRUE(createService(L"VantikVPN", L"\"" + host.wstring() + L"\""));
  {
    Sc scm(manager());
    Sc s(::OpenServiceW(scm.get(), L"VantikVPN", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(s);
    ASSERT_TRUE(::StartServiceW(s.get(), 0, nullptr)) << ::GetLastError();
    ASSERT_EQ(waitFor(s.get(), SERVICE_RUNNING).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
  }
  Outcome r = run(engine, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(info(L"VantikVPN").openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // It was stopped through its control loop before it was deleted.
  const std::string log = readFile(host.parent_path() / "logs" / "engine.log");
  EXPECT_TRUE(log.ends_with(" engine stopped\r\n")) << log;
}

}  // namespace
}  // namespace vantik
