// The Windows TUN, UDP and TCP layers against the real system calls.
//
// wintun.dll: a stand-in built beside this test (wintun_standin.dll, which
// records the calls made to it) is copied as wintun.dll into the working
// directory, a folder on PATH, beside a copy of this executable or into the
// system directory, and the copy is started with only the WintunChild tests,
// which check where the library came from, or that it was not found, and drive
// a session through it.
//
// UDP and TCP: exchangeUDP4 and dialTCP4 against peers of this test on
// 127.0.0.1; the socket poller and the system's root certificates that the DoH
// client of DNS-only mode uses.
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

#include "platform/poller.h"
#include "platform/tcpdial.h"
#include "platform/truststore.h"
#include "platform/tun.h"
#include "platform/udp.h"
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

// ---- UDP and TCP against loopback peers --------------------------------------

struct Winsock {
  Winsock() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { ::WSACleanup(); }
};

// A socket of the test's own on 127.0.0.1, closed on destruction.
struct TestSocket {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  TestSocket(int type, int protocol) {
    s = ::socket(AF_INET, type, protocol);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ::ntohs(sa.sin_port);
  }
  ~TestSocket() { close(); }
  void close() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    s = INVALID_SOCKET;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A UDP peer that answers each datagram with the replies reply() makes.
class UdpPeer {
 public:
  explicit UdpPeer(std::function<std::vector<std::string>(const std::string&)> reply)
      : sock_(SOCK_DGRAM, IPPROTO_UDP), reply_(std::move(reply)) {
    thread_ = std::thread([this] { run(); });
  }
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return sock_.address(); }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(sock_.s, &r);
      timeval tv{0, 20000};
      if (::select(0, &r, nullptr, nullptr, &tv) != 1) continue;
      sockaddr_in from{};
      int len = sizeof from;
      int n = ::recvfrom(sock_.s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      for (const std::string& out : reply_(std::string(buf, n))) {
        ::sendto(sock_.s, out.data(), static_cast<int>(out.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Winsock winsock_;
  TestSocket sock_;
  std::function<std::vector<std::string>(const std::string&)> reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WinUdp, ExchangeTakesTheFirstAcceptedAnswer) {
  UdpPeer echo([](const std::string& q) { return std::vector<std::string>{q}; });
  auto r = exchangeUDP4(Context::background(), echo.address(), bytesOf("ping"), 10s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, bytesOf("ping"));

  // A datagram that accept turns down is passed over.
  UdpPeer decoy([](const std::string& q) { return std::vector<std::string>{"decoy", q}; });
  auto accept = [](std::span<const uint8_t> d) { return d.size() == 4; };
  r = exchangeUDP4(Context::background(), decoy.address(), bytesOf("pong"), 10s, accept);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, bytesOf("pong"));
}

TEST(WinUdp, EndsWithTheLimitOrTheContext) {
  UdpPeer silent([](const std::string&) { return std::vector<std::string>{}; });
  const std::string prefix = "udp " + silent.address() + ": ";
  const struct {
    const char* name;
    Duration limit;
    Duration deadline;     // of the context, none when zero
    Duration cancelAfter;  // the context is cancelled then, never when zero
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"limit", 100ms, {}, {}, ErrorKind::Timeout, "i/o timeout"},
      {"deadline", 60s, 100ms, {}, ErrorKind::DeadlineExceeded, "context deadline exceeded"},
      {"cancel", 60s, {}, 100ms, ErrorKind::Cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline > Duration::zero()
                             ? withTimeout(Context::background(), c.deadline)
                             : withCancel(Context::background());
    std::thread canceller;
    if (c.cancelAfter > Duration::zero()) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancelAfter);
        cancel();
      });
    }
    auto r = exchangeUDP4(ctx, silent.address(), bytesOf("q"), c.limit);
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
    EXPECT_EQ(r.error().message(), prefix + c.text);
  }
}

TEST(WinUdp, PortUnreachableIsAnError) {
  Winsock winsock;
  TestSocket closed(SOCK_DGRAM, IPPROTO_UDP);
  const std::string address = closed.address();
  closed.close();
  auto r = exchangeUDP4(Context::background(), address, bytesOf("q"), 5s);
  ASSERT_FALSE(r.ok());
  if (underWine() && r.error().is(ErrorKind::Timeout)) {
    GTEST_SKIP() << "Wine does not wake a wait on a socket for an ICMP error";
  }
  EXPECT_FALSE(r.error().is(ErrorKind::Timeout)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("udp " + address + ": recv: ", 0), 0u) << r.error().message();
}

TEST(WinNet, AddressesAreIPv4WithAPort) {
  const Signal never;
  const struct {
    const char* address;
    const char* reason;
  } cases[] = {
      {"localhost:53", "not an IPv4 address"}, {"[::1]:53", "not an IPv4 address"},
      {"127.0.0.1:0", "invalid port"},         {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:x", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string tail = std::string(": address ") + c.address + ": " + c.reason;
    auto u = exchangeUDP4(Context::background(), c.address, bytesOf("q"), 1s);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), "udp " + std::string(c.address) + tail);
    auto t = dialTCP4(c.address, 1s, never);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "dial tcp " + std::string(c.address) + tail);
  }
}

TEST(WinTcp, DialConnectsANonBlockingUninheritedNoDelaySocket) {
  Winsock winsock;
  TestSocket listener(SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::listen(listener.s, SOMAXCONN), 0);
  auto dialed = dialTCP4(listener.address(), 10s, Signal());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  const auto s = static_cast<SOCKET>(*dialed);
  SOCKET peer = ::accept(listener.s, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);

  BOOL noDelay = FALSE;
  int len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &len), 0);
  EXPECT_TRUE(noDelay);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  char c;
  EXPECT_EQ(::recv(s, &c, 1, 0), SOCKET_ERROR);  // nothing yet, and no blocking
  EXPECT_EQ(::WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(::send(s, "hi", 2, 0), 2);
  char buf[2];
  int got = 0;
  while (got < 2) {
    int n = ::recv(peer, buf + got, 2 - got, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 2), "hi");
  closeSocket(*dialed);
  EXPECT_EQ(::recv(peer, buf, 1, 0), 0);  // the peer sees the close
  ::closesocket(peer);
}

TEST(WinTcp, RefusedAndCancelled) {
  Winsock winsock;
  TestSocket closed(SOCK_STREAM, IPPROTO_TCP);
  const std::string address = closed.address();
  closed.close();
  auto refused = dialTCP4(address, 30s, Signal());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().nativeCode(), WSAECONNREFUSED);
  EXPECT_EQ(refused.error().message(),
            "dial tcp " + address + ": connect: " + win::systemMessage(WSAECONNREFUSED));

  Signal raised;
  raised.raise();
  auto early = dialTCP4(address, 30s, raised);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(early.error().message(), "dial tcp " + address + ": operation was canceled");
}

TEST(WinTcp, PendingConnectEndsWithTheLimitOrTheCancel) {
  // A listener whose backlog is full: further connects stay pending (where
  // the system drops the SYNs rather than refusing them, as Linux under Wine
  // does).
  Winsock winsock;
  TestSocket listener(SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::listen(listener.s, 0), 0);
  std::vector<std::unique_ptr<TestSocket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_unique<TestSocket>(SOCK_STREAM, IPPROTO_TCP);
    u_long one = 1;
    ::ioctlsocket(f->s, FIONBIO, &one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    sa.sin_port = ::htons(listener.port);
    ::connect(f->s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(std::move(f));
  }
  std::this_thread::sleep_for(100ms);

  auto timedOut = dialTCP4(listener.address(), 200ms, Signal());
  if (timedOut.ok() || !timedOut.error().is(ErrorKind::Timeout)) {
    if (timedOut.ok()) closeSocket(*timedOut);
    GTEST_SKIP() << "this system does not leave a connect to a full backlog pending";
  }
  EXPECT_EQ(timedOut.error().message(), "dial tcp " + listener.address() + ": i/o timeout");

  Signal cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.raise();
  });
  auto cancelled = dialTCP4(listener.address(), 60s, cancel);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().message();
  EXPECT_EQ(cancelled.error().message(),
            "dial tcp " + listener.address() + ": operation was canceled");
}

// ---- what the DoH client uses -------------------------------------------------

TEST(WinPoller, WakesAndReportsReadinessAndTheEnd) {
  Winsock winsock;
  auto made = newSocketPoller();
  ASSERT_TRUE(made.ok()) << made.error().message();
  SocketPoller& poller = **made;

  // A wake-up ends the wait in progress, or the next one when none is.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    poller.wake();
  });
  ASSERT_TRUE(poller.wait({}, 60s).ok());
  waker.join();
  poller.wake();
  poller.wake();
  ASSERT_TRUE(poller.wait({}, 60s).ok());

  TestSocket listener(SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::listen(listener.s, SOMAXCONN), 0);
  auto dialed = dialTCP4(listener.address(), 10s, Signal());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  SOCKET peer = ::accept(listener.s, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);

  // Nothing to read yet; room to write; a socket that is none is passed over.
  SocketPoller::Item items[2];
  items[0].socket = *dialed;
  items[0].read = items[0].write = true;
  ASSERT_TRUE(poller.wait(items, 60s).ok());
  EXPECT_FALSE(items[0].readable);
  EXPECT_TRUE(items[0].writable);
  EXPECT_FALSE(items[1].readable || items[1].writable);
  char buf[8];
  auto none = recvSome(*dialed, buf, sizeof buf);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  auto sent = sendSome(*dialed, "hi", 2);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 2u);
  ASSERT_EQ(::recv(peer, buf, 2, MSG_WAITALL), 2);

  // Data, then the end of the stream.
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  items[0].write = false;
  ASSERT_TRUE(poller.wait(std::span(items, 1), 60s).ok());
  EXPECT_TRUE(items[0].readable);
  auto got = recvSome(*dialed, buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "x");
  ::closesocket(peer);
  ASSERT_TRUE(poller.wait(std::span(items, 1), 60s).ok());
  EXPECT_TRUE(items[0].readable);
  auto end = recvSome(*dialed, buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is(ErrorKind::Eof));
  closeSocket(*dialed);
}

TEST(WinTrustStore, SystemRootsForServers) {
  auto roots = systemRootCertificates();
  ASSERT_TRUE(roots.ok()) << roots.error().message();
  ASSERT_FALSE(roots->empty());
  for (const auto& der : *roots) {
    // A DER SEQUENCE with a long-form length: the certificate's outer structure.
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1] & 0x80, 0x80);
  }
}

}  // namespace
}  // namespace vantik::platform
