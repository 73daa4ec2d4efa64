// The Windows TUN layer against the real system calls.
//
// wintun.dll: a stand-in built beside this test (wintun_standin.dll, which
// records the calls made to it) is copied as wintun.dll into the working
// directory, a folder on PATH, beside a copy of this executable or into the
// system directory, and the copy is started with only the WintunChild tests,
// which check where the library came from, or that it was not found, and drive
// a session through it.
//
// The UDP and TCP layers are tested in win_net_test.cc.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun.h"
#include "platform/win/wide.h"
#include "tests/testutil/paths.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik::platform {
namespace {

// What the child is to find, in its environment: "missing", "beside" or
// "system". Without it the WintunChild tests are skipped.
constexpr const wchar_t* kExpectVar = L"VANTIK_WINTUN_EXPECT";

fs::path executablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
}

fs::path systemDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n));
}

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring getEnv(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buf, n);
}

// Sets an environment variable for the life of the object (this process and
// the children it starts meanwhile).
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    had_ = ::GetEnvironmentVariableW(name, nullptr, 0) != 0;
    old_ = getEnv(name);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_;
  std::wstring old_;
};

// ---- wintun.dll: where it is looked for ------------------------------------

struct ChildRun {
  DWORD exitCode = 1;
  std::string output;
};

// Starts exe with only the WintunChild tests, in cwd, with pathDir first on
// PATH, and waits for it.
ChildRun runChild(const fs::path& exe, const fs::path& cwd, const fs::path& pathDir,
                  const std::wstring& expect) {
  ChildRun run;
  fs::path outFile = cwd.parent_path() / (cwd.filename().wstring() + L".out");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::Handle out(::CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) {
    run.output = "cannot create " + outFile.string();
    return run;
  }
  ScopedEnv expectVar(kExpectVar, expect);
  ScopedEnv path(L"PATH", pathDir.wstring() + L";" + getEnv(L"PATH"));
  std::wstring cmd = L"\"" + exe.wstring() + L"\" --gtest_filter=WintunChild.*";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        cwd.c_str(), &si, &pi)) {
    run.output = "CreateProcess failed: " + win::systemMessage(::GetLastError());
    return run;
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 99);
    ::WaitForSingleObject(pi.hProcess, 10000);
    run.output = "child timed out\n";
  }
  ::GetExitCodeProcess(pi.hProcess, &run.exitCode);
  out.reset();
  std::ifstream in(outFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.output += text.str();
  return run;
}

// A scenario's folders below a fresh temporary directory: app (a copy of this
// executable), work (the child's working directory) and onpath (first on its
// PATH). The stand-in is copied as wintun.dll into those named.
class WintunLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testutil::makeTempDir("vantik-wintun-");
    ASSERT_FALSE(root_.empty());
    for (const char* d : {"app", "work", "onpath"}) fs::create_directory(root_ / d);
    standIn_ = executablePath().parent_path() / "wintun_standin.dll";
    ASSERT_TRUE(fs::exists(standIn_)) << standIn_;
    fs::copy_file(executablePath(), app(), fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path app() const { return root_ / "app" / "win_tun_test.exe"; }
  void plant(const fs::path& dir) {
    fs::copy_file(standIn_, dir / "wintun.dll", fs::copy_options::overwrite_existing);
  }
  void plantInWorkAndPath() {
    plant(root_ / "work");
    plant(root_ / "onpath");
  }
  // Runs the child, which must pass the named WintunChild tests.
  void expectChild(const std::wstring& expect, std::vector<std::string> passing) {
    ChildRun r = runChild(app(), root_ / "work", root_ / "onpath", expect);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    for (const std::string& name : passing) {
      EXPECT_NE(r.output.find("[       OK ] WintunChild." + name), std::string::npos)
          << name << " did not pass:\n"
          << r.output;
    }
  }

  fs::path root_;
  fs::path standIn_;
};

TEST_F(WintunLoading, NotFoundAnywhere) { expectChild(L"missing", {"WhereTheLibraryComesFrom"}); }

TEST_F(WintunLoading, WorkingDirectoryAndPathAreNotSearched) {
  plantInWorkAndPath();
  expectChild(L"missing", {"WhereTheLibraryComesFrom"});
}

TEST_F(WintunLoading, BesideTheExecutable) {
  plantInWorkAndPath();
  plant(root_ / "app");
  expectChild(L"beside", {"WhereTheLibraryComesFrom", "SessionCallsGoThroughTheLibrary"});
}

TEST_F(WintunLoading, SystemDirectory) {
  // Writing into the system directory is for Wine's private prefix only.
  if (!underWine()) GTEST_SKIP() << "plants a DLL in the system directory: under Wine only";
  fs::path planted = systemDirectory() / "wintun.dll";
  if (fs::exists(planted)) GTEST_SKIP() << planted << " exists already";
  plantInWorkAndPath();
  plant(systemDirectory());
  expectChild(L"system", {"WhereTheLibraryComesFrom"});
  std::error_code ec;
  fs::remove(planted, ec);
}

// ---- the child's side -------------------------------------------------------

std::wstring expectation() { return getEnv(kExpectVar); }

template <class F>
F standInFunction(const char* name) {
  HMODULE m = ::GetModuleHandleW(L"wintun.dll");
  if (m == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(m, name)));
}

// The calls the stand-in recorded since the last take, one per line.
std::string takeCalls() {
  auto take = standInFunction<void (*)(char*, size_t)>("StandInTakeCalls");
  if (take == nullptr) return "<no stand-in>";
  std::string buf(16384, '\0');
  take(buf.data(), buf.size());
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

TEST(WintunChild, WhereTheLibraryComesFrom) {
  const std::wstring expect = expectation();
  if (expect.empty()) GTEST_SKIP() << "run by the WintunLoading tests";
  const Guid guid;
  if (expect == L"missing") {
    const std::string folder = win::fromWide(executablePath().parent_path().wstring());
    const std::string system = win::fromWide(systemDirectory().wstring());
    const std::string text = "wintun.dll was not found beside the executable (" + folder +
                             ") or in the system directory (" + system + ")";
    auto opened = openTunAdapter("Vantik VPN");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), text);
    EXPECT_EQ(opened.error().nativeCode(), ERROR_MOD_NOT_FOUND);
    auto created = createTunAdapter("Vantik VPN", "Vantik", guid);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), text);
    EXPECT_EQ(::GetModuleHandleW(L"wintun.dll"), nullptr);
    return;
  }
  // The stand-in knows no adapter yet: opening finds none.
  auto none = openTunAdapter("Vantik VPN");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorKind::NotFound)) << none.error().message();
  EXPECT_EQ(none.error().nativeCode(), ERROR_FILE_NOT_FOUND);

  HMODULE m = ::GetModuleHandleW(L"wintun.dll");
  ASSERT_NE(m, nullptr);
  wchar_t loaded[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(m, loaded, MAX_PATH);
  fs::path want =
      (expect == L"beside" ? executablePath().parent_path() : systemDirectory()) / "wintun.dll";
  EXPECT_TRUE(fs::equivalent(fs::path(std::wstring(loaded, n)), want))
      << win::fromWide(std::wstring(loaded, n)) << " is not " << want;
}

TEST(WintunChild, SessionCallsGoThroughTheLibrary) {
  if (expectation() != L"beside") GTEST_SKIP() << "run by WintunLoading.BesideTheExecutable";
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xa0 + i);
  const Guid guid = Guid::fromBytes(bytes);

  auto adapter = createTunAdapter("Vantik VPN", "Vantik", guid);
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  takeCalls();  // anything of the test before
  TunAdapter& a = **adapter;
  EXPECT_EQ(a.name(), "Vantik VPN");
  EXPECT_EQ(a.luid().Value, 0x0006001122334455u);

  // Created and opened by name; the GUID reaches the library in its layout.
  auto again = createTunAdapter("Vantik VPN 2", "Vantik", guid);
  ASSERT_TRUE(again.ok());
  auto opened = openTunAdapter("Vantik VPN 2");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  (*opened)->close();
  (*opened)->close();
  opened->reset();
  again->reset();  // the destructor closes
  EXPECT_EQ(takeCalls(), "create Vantik VPN 2 Vantik " + guid.toString() +
                             "\nopen Vantik VPN 2\nclose Vantik VPN 2\n"
                             "close Vantik VPN 2 deleted\n");
  // The all-zero GUID is no GUID: a null pointer.
  auto noGuid = createTunAdapter("Vantik VPN 3", "Vantik", Guid{});
  ASSERT_TRUE(noGuid.ok());
  noGuid->reset();
  EXPECT_EQ(takeCalls(), "create Vantik VPN 3 Vantik (no GUID)\nclose Vantik VPN 3 deleted\n");

  // A refusal carries the system's code and text.
  auto refused = createTunAdapter("refused", "Vantik", guid);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().nativeCode(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(refused.error().message(), win::systemMessage(ERROR_ACCESS_DENIED));
  // Bad names, types and ring sizes never reach the library.
  EXPECT_EQ(createTunAdapter("", "Vantik", guid).error().nativeCode(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(createTunAdapter("x", "", guid).error().nativeCode(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(createTunAdapter(std::string(128, 'n'), "Vantik", guid).error().nativeCode(),
            ERROR_INVALID_PARAMETER);
  for (size_t capacity :
       {size_t{1000}, tunMinRingCapacity / 2, tunMinRingCapacity + 1, tunMaxRingCapacity * 2}) {
    auto bad = a.startSession(capacity);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().nativeCode(), ERROR_INVALID_PARAMETER);
  }
  takeCalls();

  auto started = a.startSession(tunMinRingCapacity);
  ASSERT_TRUE(started.ok()) << started.error().message();
  TunSession& s = **started;

  // An empty ring: "no more items", and a wait that finds nothing.
  auto empty = s.receivePacket();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().nativeCode(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(empty.error().is(ErrorKind::Empty));
  EXPECT_EQ(empty.error().message(), win::systemMessage(ERROR_NO_MORE_ITEMS));
  EXPECT_FALSE(s.waitReadable(Context::background(), 20ms));

  // A packet arrives: the wait wakes, the packet is received and released.
  auto queue = standInFunction<int (*)(const BYTE*, DWORD)>("StandInQueuePacket");
  ASSERT_NE(queue, nullptr);
  const std::vector<uint8_t> in = {0x45, 0, 0, 5, 9};
  ASSERT_EQ(queue(in.data(), static_cast<DWORD>(in.size())), 1);
  EXPECT_TRUE(s.waitReadable(Context::background(), 60s));
  auto got = s.receivePacket();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), in);
  s.releaseReceivePacket(*got);

  // A wait ends with its context.
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(s.waitReadable(ctx, 1h));
  canceller.join();

  // Sending: the bytes reach the library; a full ring is ERROR_BUFFER_OVERFLOW.
  auto room = s.allocateSendPacket(28);
  ASSERT_TRUE(room.ok()) << room.error().message();
  for (size_t i = 0; i < room->size(); ++i) (*room)[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> sent(room->begin(), room->end());
  s.sendPacket(*room);
  auto last = standInFunction<const BYTE* (*)(DWORD*)>("StandInLastSent");
  ASSERT_NE(last, nullptr);
  DWORD lastSize = 0;
  const BYTE* lastBytes = last(&lastSize);
  EXPECT_EQ(std::vector<uint8_t>(lastBytes, lastBytes + lastSize), sent);
  auto first = s.allocateSendPacket(tunMaxPacketSize);
  auto second = s.allocateSendPacket(tunMaxPacketSize);
  ASSERT_TRUE(first.ok() && second.ok());
  auto full = s.allocateSendPacket(tunMaxPacketSize);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().nativeCode(), ERROR_BUFFER_OVERFLOW);
  EXPECT_TRUE(full.error().is(ErrorKind::Full));
  s.sendPacket(*first);
  s.sendPacket(*second);
  for (size_t size : {size_t{0}, tunMaxPacketSize + 1}) {
    auto bad = s.allocateSendPacket(size);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().nativeCode(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(takeCalls(),
            "start 131072\nreceive none\nreceive 5\nrelease 5\n"
            "allocate 28\nsend 28\nallocate 65535\nallocate 65535\nallocate 65535 full\n"
            "send 65535\nsend 65535\n");

  // After the end nothing reaches the library.
  s.end();
  EXPECT_TRUE(s.receivePacket().error().is(ErrorKind::Closed));
  EXPECT_TRUE(s.allocateSendPacket(20).error().is(ErrorKind::Closed));
  EXPECT_FALSE(s.waitReadable(Context::background(), 1h));
  started->reset();  // the destructor ends nothing twice
  a.close();
  adapter->reset();
  EXPECT_EQ(takeCalls(), "end\nclose Vantik VPN deleted\n");
}

}  // namespace
}  // namespace vantik::platform
