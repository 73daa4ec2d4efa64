// The Windows UDP and TCP layers against the real system calls:
// exchangeUDP4 and dialTCP4 against peers of this test on 127.0.0.1; the
// socket poller and the system's root certificates that the DoH client of
// DNS-only mode uses.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/poller.h"
#include "platform/tcpdial.h"
#include "platform/truststore.h"
#include "platform/udp.h"
#include "platform/win/wide.h"

using namespace std::chrono_literals;

namespace vantik::platform {
namespace {

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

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
