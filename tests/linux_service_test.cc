// The service on Linux: unit files written and removed by install and
// uninstall in a unit directory of the test's own, the dispatcher turning
// signals into control requests, and the built engine run as systemd would
// run it (child of PID 1 in a PID namespace of the test's own, with
// INVOCATION_ID set), stopped by SIGTERM or SIGINT.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/service.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/testutil/paths.h"

namespace fs = std::filesystem;

namespace vantik {
namespace {

using platform::ServiceCmd;
using platform::ServiceState;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::makeTempDir("vantik-units-");
    ASSERT_FALSE(dir_.empty());
    units_ = dir_ / "units";
    platform::setServiceUnitDir(units_.string());
    platform::setRegistryRoot((dir_ / "registry").string());
    sys_ = servicedetail::systemFacilities();
    sys_.executablePath = [this]() -> Result<std::string> { return exe_; };
  }
  void TearDown() override {
    platform::setServiceUnitDir("");
    platform::setRegistryRoot("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path unit() const { return units_ / "VantikVPN.service"; }
  fs::path link() const { return units_ / "multi-user.target.wants" / "VantikVPN.service"; }
  bool eventSource() { return platform::openKey(eventSourceKey, platform::RegAccess::Read).ok(); }

  fs::path dir_, units_;
  std::string exe_ = "/opt/Vantik VPN/vantik-engine";
  servicedetail::System sys_;
};

TEST_F(UnitFileTest, InstallUpdateUninstall) {
  // Not installed: nothing to do, nothing removed.
  ASSERT_TRUE(platform::createKey(eventSourceKey, platform::RegAccess::All).ok());
  ASSERT_TRUE(servicedetail::uninstallService(sys_, Duration::zero()).ok());
  EXPECT_TRUE(eventSource());
  ASSERT_TRUE(platform::deleteKey(eventSourceKey).ok());

  ASSERT_TRUE(servicedetail::installService(sys_).ok());
  EXPECT_EQ(readFile(unit()),
            "[Unit]\n"
            "Description=Connects Vantik VPN (VLESS, Shadowsocks and DNS only).\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Vantik VPN/vantik-engine\"\n"
            "Restart=on-failure\n"
            "RestartSec=2s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), unit());
  auto source = platform::openKey(eventSourceKey, platform::RegAccess::Read);
  ASSERT_TRUE(source.ok());
  auto values = (*source)->values();
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0].name, "CustomSource");
  EXPECT_EQ((*values)[1].text, "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ((*values)[2].number, 7u);

  // An administrator disables it, renames it and adds a line of their own;
  // install again from elsewhere.
  fs::remove(link());
  std::string text = readFile(unit());
  text.replace(text.find("Description=Connects"), 20, "Description=Renamed ");
  text.replace(text.find("Type=simple\n"), 12, "Type=simple\nEnvironment=A=1\n");
  writeFile(unit(), text);
  {
    auto k = platform::openKey(eventSourceKey, platform::RegAccess::All);
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE((*k)->setDword("TypesSupported", 1).ok());
  }
  exe_ = "/usr/lib/vantik/vantik-engine";
  ASSERT_TRUE(servicedetail::installService(sys_).ok());
  EXPECT_EQ(readFile(unit()),
            "[Unit]\n"
            "Description=Connects Vantik VPN (VLESS, Shadowsocks and DNS only).\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Environment=A=1\n"
            "ExecStart=\"/usr/lib/vantik/vantik-engine\"\n"
            "Restart=on-failure\n"
            "RestartSec=2s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_TRUE(fs::is_symlink(link()));
  auto types = (*source)->value("TypesSupported");  // the source is left as it was
  ASSERT_TRUE(types.ok());
  EXPECT_EQ(types->number, 1u);

  ASSERT_TRUE(servicedetail::uninstallService(sys_, Duration::zero()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_FALSE(eventSource());
  ASSERT_TRUE(servicedetail::uninstallService(sys_, Duration::zero()).ok());
}

TEST_F(UnitFileTest, CommandLinesRoundTrip) {
  struct Case {
    std::string path;
    std::string execStart;  // empty: refused
  } cases[] = {
      {"/opt/a b/e", "\"/opt/a b/e\""},
      {"/opt/50%/e", "\"/opt/50%%/e\""},      // no specifier
      {"/opt/$HOME/e", "\"/opt/$$HOME/e\""},  // no variable
      {"/opt/back\\slash/e", "\"/opt/back\\\\slash/e\""},
      {"/opt/new\nline/e", ""},
      {"relative/e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto scm = platform::connectServiceManager();
    ASSERT_TRUE(scm.ok());
    platform::ServiceConfig cfg;
    cfg.binaryPath = servicedetail::quoteArgument(c.path);
    cfg.startType = platform::StartType::Manual;
    cfg.displayName = "Test";
    auto s = (*scm)->createService("VantikTest", cfg);
    if (c.execStart.empty()) {
      EXPECT_FALSE(s.ok());
      EXPECT_FALSE(fs::exists(units_ / "VantikTest.service"));
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_NE(readFile(units_ / "VantikTest.service").find("\nExecStart=" + c.execStart + "\n"),
              std::string::npos);
    EXPECT_FALSE(
        fs::exists(fs::symlink_status(units_ / "multi-user.target.wants" / "VantikTest.service")));
    auto read = (*s)->queryConfig();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->binaryPath, cfg.binaryPath);
    EXPECT_EQ(read->startType, platform::StartType::Manual);
    // Without systemd nothing runs it and nothing can stop it.
    auto status = (*s)->queryStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->state, ServiceState::Stopped);
    EXPECT_FALSE((*s)->control(ServiceCmd::Stop).ok());
    // A second one of the same name is refused.
    EXPECT_FALSE((*scm)->createService("VantikTest", cfg).ok());
    ASSERT_TRUE((*s)->remove().ok());
  }
}

// --- The dispatcher -----------------------------------------------------------

// Sends itself the signals once running and records what arrives.
class SignalledHandler : public platform::ServiceHandler {
 public:
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ControlQueue& requests,
                                const platform::StatusReporter& status) override {
    this->args = args;
    running.state = ServiceState::Running;
    running.accepts = platform::acceptStop | platform::acceptShutdown;
    status(running);
    Signal done, timeout;  // a signal that never arrives fails the test, not hangs it
    std::thread timer([&] {
      if (!done.waitFor(std::chrono::seconds(10))) timeout.raise();
    });
    for (int sig : {SIGINT, SIGTERM}) {
      ::kill(::getpid(), sig);  // to the process, as systemd sends it
      auto r = requests.pop(timeout);
      if (r) got.push_back(*r);
    }
    done.raise();
    timer.join();
    return {false, 3};
  }
  std::vector<std::string> args;
  platform::ServiceStatus running;
  std::vector<platform::ChangeRequest> got;
};

TEST(LinuxDispatcher, SignalsBecomeControls) {
  // SIGINT ignored beforehand (as in a background job) must still arrive.
  struct sigaction ign = {}, oldInt = {}, oldTerm = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &oldInt);
  ::sigaction(SIGTERM, nullptr, &oldTerm);

  SignalledHandler h;
  auto code = platform::runServiceDispatcher("VantikVPN", h);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);  // the service's exit code is the process's
  EXPECT_EQ(h.args, std::vector<std::string>{"VantikVPN"});
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.got[0].cmd, ServiceCmd::Shutdown);
  EXPECT_EQ(h.got[1].cmd, ServiceCmd::Stop);
  EXPECT_EQ(h.got[1].currentStatus, h.running);

  // Dispositions and mask are as they were.
  struct sigaction now = {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, oldTerm.sa_handler);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  ::sigaction(SIGINT, &oldInt, nullptr);
}

// --- The engine as systemd runs it ----------------------------------------------

constexpr int kSkip = 77;

// The exit status of a child, or -1.
int exitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for pid up to the deadline; kills it then.
int waitBounded(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// In a new PID and mount namespace (a private /run), the calling process's
// child becomes PID 1 and starts the engine as systemd would; once the engine
// serves its control socket (or ends by itself), PID 1 sends it sig. Returns
// the engine's exit code, kSkip when namespaces are not available, or -1.
int runAsSystemdWould(const std::string& engine, const std::string& errFile, bool invocationId,
                      int sig) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "INVOCATION_ID=", 14) != 0) env.emplace_back(*e);
  }
  if (invocationId) env.emplace_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = engine;
  char* argv[] = {exe.data(), nullptr};

  pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kSkip);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkip);
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(kSkip);
    pid_t init = ::fork();
    if (init < 0) ::_exit(100);
    if (init == 0) {  // PID 1
      pid_t child = ::fork();
      if (child < 0) ::_exit(101);
      if (child == 0) {
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
      }
      int status = 0;
      for (int i = 0; i < 1000; ++i) {  // up to 20 s
        struct stat st;
        if (::stat("/run/vantik/VantikVPN.sock", &st) == 0) break;
        if (::waitpid(child, &status, WNOHANG) == child) ::_exit(exitOf(status) & 0xff);
        ::usleep(20000);
      }
      ::kill(child, sig);
      if (::waitpid(child, &status, 0) != child) ::_exit(102);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 103);
    }
    int status = 0;
    if (::waitpid(init, &status, 0) != init) ::_exit(104);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 105);
  }
  int status = waitBounded(outer, std::chrono::seconds(60));
  return status < 0 ? -1 : exitOf(status);
}

TEST(LinuxServiceMode, EngineStartedBySystemdStopsOnSignal) {
#ifndef VANTIK_ENGINE
  GTEST_SKIP() << "no engine executable in this build";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  const fs::path dir = testutil::makeTempDir("vantik-svcmode-");
  ASSERT_FALSE(dir.empty());
  const fs::path engine = dir / "vantik-engine";  // its log goes beside it
  fs::copy_file(VANTIK_ENGINE, engine);

  struct Case {
    const char* name;
    bool invocationId;
    int sig;
    int code;
    bool logged;
  } cases[] = {
      {"SIGTERM is STOP", true, SIGTERM, 0, true},
      {"SIGINT is SHUTDOWN", true, SIGINT, 0, true},
      {"not from systemd: usage", false, SIGTERM, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir / "logs", ec);
    int code = runAsSystemdWould(engine.string(), (dir / "stderr").string(), c.invocationId, c.sig);
    if (code == kSkip) GTEST_SKIP() << "no PID or mount namespaces here";
    EXPECT_EQ(code, c.code);
    const std::string log = readFile(dir / "logs" / "engine.log");
    if (c.logged) {
      EXPECT_NE(log.find(" Vantik VPN engine 1.0.0 starting\r\n"), std::string::npos) << log;
      EXPECT_TRUE(log.ends_with(" engine stopped\r\n")) << log;
      EXPECT_EQ(readFile(dir / "stderr"), "");
    } else {
      EXPECT_EQ(log, "");
      EXPECT_EQ(readFile(dir / "stderr"),
                "Run by the Windows service manager, or use: vantik-engine.exe debug\n");
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
#endif
}

}  // namespace
}  // namespace vantik
