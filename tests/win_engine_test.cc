// The Windows executable as people and the desktop application meet it: its
// command line, and in debug mode the control pipe \\.\pipe\VantikVPN with its
// security descriptor and a status reply. The engine under test is the build's
// engine\vantik-engine.exe, copied into a scratch folder so that its log lands
// there.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/testutil/paths.h"
#include "win_pipe_security.h"

namespace vantik::platform {
namespace {

namespace fs = std::filesystem;

// The built engine: engine\vantik-engine.exe beside this test's own folder.
fs::path builtEngine() {
  auto self = executablePath();
  if (!self.ok()) return {};
  return fs::path(*self).parent_path().parent_path() / "engine" / "vantik-engine.exe";
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// What a line break looks like once the C runtime has written it in text mode.
std::string unixLines(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

Outcome run(const fs::path& exe, const std::vector<std::string>& args) {
  Outcome r;
  auto out = createPipe();
  if (!out.ok()) {
    ADD_FAILURE() << out.error().message();
    return r;
  }
  ProcessSpec spec;
  spec.path = exe.string();
  spec.args = args;
  spec.stdoutTo = out->writer.get();
  spec.stderrSink = [&r](std::string_view chunk) { r.err.append(chunk); };
  auto p = startProcess(spec);
  out->writer->close();
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return r;
  }
  char buf[4096];
  for (;;) {
    auto n = out->reader->read(buf, sizeof buf);
    if (!n.ok()) break;
    r.out.append(buf, *n);
  }
  auto code = (*p)->wait();
  if (code.ok()) r.code = *code;
  r.out = unixLines(r.out);
  r.err = unixLines(r.err);
  return r;
}

class WinEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = builtEngine();
    ASSERT_TRUE(fs::exists(built)) << built;
    dir_ = testutil::makeTempDir("vantik-engine-");
    ASSERT_FALSE(dir_.empty());
    engine_ = dir_ / "vantik-engine.exe";
    fs::copy_file(built, engine_);
  }
  void TearDown() override {
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {  // the killed engine lets go of its files shortly
      fs::remove_all(dir_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  fs::path dir_;
  fs::path engine_;
};

TEST_F(WinEngineTest, CommandLine) {
  const std::string unknown = " (install, uninstall, debug, version)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"version"}, 0, "1.0.0\n", ""},
      {{"version", "debug"}, 0, "1.0.0\n", ""},
      {{"Debug"}, 1, "", "unknown command \"Debug\"" + unknown},
      {{"VERSION"}, 1, "", "unknown command \"VERSION\"" + unknown},
      {{"version2"}, 1, "", "unknown command \"version2\"" + unknown},
      {{}, 2, "", "Run by the Windows service manager, or use: vantik-engine.exe debug\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome r = run(engine_, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // None of these started the engine, so none opened its log.
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(WinEngineTest, DebugServesTheControlPipe) {
  ProcessSpec spec;
  spec.path = engine_.string();
  spec.args = {"debug"};
  auto engine = startProcess(spec);
  ASSERT_TRUE(engine.ok()) << engine.error().message();

  const wchar_t* name = L"\\\\.\\pipe\\VantikVPN";
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 300 && h == INVALID_HANDLE_VALUE; ++i) {
    h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                      0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (!::WaitNamedPipeW(name, 100)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();

  const std::string request = "{\"cmd\":\"status\"}\n";
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr));
  std::string reply;
  char c;
  while (reply.empty() || reply.back() != '\n') {
    if (!::ReadFile(h, &c, 1, &n, nullptr) || n == 0) break;
    reply.push_back(c);
  }
  EXPECT_EQ(reply, "{\"ok\":true,\"state\":\"disconnected\",\"version\":\"1.0.0\"}\n");
  testutil::expectControlPipeSecurity(h);
  ::CloseHandle(h);

  ASSERT_TRUE((*engine)->kill().ok());
  (void)(*engine)->wait();

  std::ifstream log(dir_ / "logs" / "engine.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Vantik VPN engine 1.0.0 starting"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vantik::platform
