// The event loop, sockets and dialers of the networking layer, against real
// loopback peers run by the test on an Asio acceptor of its own.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/dialer.h"
#include "net/loop.h"
#include "net/socket.h"

namespace vantik::net {
namespace {

using namespace std::chrono_literals;

// A loopback TCP peer on a thread of its own: accepts connections and echoes
// what it reads, or, when silent, accepts and never answers.
class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    std::array<char, 4096> buf{};
    void read() {
      sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        asio::async_write(self->sock, asio::buffer(self->buf.data(), n), [self](auto e, size_t) {
          if (!e) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](auto ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A port on loopback that nobody listens on.
uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

const IPAddr kLoopback = IPAddr::from4(std::array<uint8_t, 4>{127, 0, 0, 1});

TEST(EventLoop, PostsFromManyThreadsRunInOrderPerThreadOnTheLoopThread) {
  auto lt = LoopThread::start();
  ASSERT_TRUE(lt) << lt.error().message();
  EventLoop& loop = (*lt)->loop();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // loop thread only
  std::atomic<int> offLoop{0};
  Signal all;
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          if (!loop.onLoopThread()) offLoop.fetch_add(1);
          seen[t].push_back(i);
          if (count.fetch_add(1) + 1 == kThreads * kEach) all.raise();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all.waitFor(20s));
  (*lt)->stop();
  EXPECT_EQ(offLoop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(EventLoop, RunEndsWithItsContextAndTimersFireInTimeOrder) {
  EventLoop loop;
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<int> order;
  Timer late(loop), early(loop), dropped(loop);
  std::optional<Error> droppedWhy;
  late.after(60ms, [&](Result<void> r) {
    ASSERT_TRUE(r);
    order.push_back(2);
    cancel();
  });
  early.after(10ms, [&](Result<void> r) {
    ASSERT_TRUE(r);
    order.push_back(1);
  });
  dropped.after(10s, [&](Result<void> r) {
    if (!r) droppedWhy = r.error();
  });
  loop.post([&] { dropped.cancel(); });
  ASSERT_TRUE(loop.run(ctx));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_TRUE(droppedWhy);
  EXPECT_TRUE(droppedWhy->is(ErrorKind::Cancelled));
}

// Runs one dial on a fresh loop and returns its outcome.
Result<TcpSocket> dialOnce(Dialer& d, const Context& ctx, const IPAddr& a, uint16_t port,
                           Duration limit, EventLoop& loop) {
  std::optional<Result<TcpSocket>> out;
  auto [stopCtx, stop] = withCancel(Context::background());
  loop.post([&] {
    d.dial(loop, ctx, a, port, limit, [&, stop = stop](Result<TcpSocket> r) {
      out.emplace(std::move(r));
      stop();
    });
  });
  EXPECT_TRUE(loop.run(stopCtx));
  if (!out) return Error("no outcome");
  return std::move(*out);
}

// A loop and a socket on it, dialed to an echo peer of its own.
struct EchoLink {
  EchoPeer peer;
  EventLoop loop;
  SystemDialer dialer;
  Result<TcpSocket> socket =
      dialOnce(dialer, Context::background(), kLoopback, peer.port(), 5s, loop);
};

TEST(Dialer, ConnectsAndCarriesBytesBothWays) {
  EchoLink link;
  EventLoop& loop = link.loop;
  auto& s = link.socket;
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->peer(), "127.0.0.1:" + std::to_string(link.peer.port()));
  const std::string msg = "hello over the loop";
  std::string back;
  std::array<uint8_t, 64> buf{};
  auto [ctx, stop] = withCancel(Context::background());
  std::function<void(Result<size_t>)> onRead = [&](Result<size_t> n) {
    ASSERT_TRUE(n) << n.error().message();
    back.append(reinterpret_cast<char*>(buf.data()), *n);
    if (back.size() < msg.size()) {
      s->readSome(buf, onRead);
    } else {
      stop();
    }
  };
  loop.post([&] {
    s->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, [&](Result<size_t> n) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, msg.size());
      s->readSome(buf, onRead);
    });
  });
  ASSERT_TRUE(loop.run(ctx));
  EXPECT_EQ(back, msg);
}

// A wait after a read that left bytes behind (a short buffer) completes for
// those bytes: readers stop at a short read and wait again without first
// reading the socket empty.
TEST(TcpSocket, WaitCompletesForBytesAnEarlierReadLeft) {
  EchoLink link;
  EventLoop& loop = link.loop;
  auto& s = link.socket;
  ASSERT_TRUE(s) << s.error().message();
  const std::string msg(1000, 'x');
  std::string back;
  std::array<uint8_t, 7> small{};
  auto [ctx, stop] = withTimeout(Context::background(), 10s);
  std::function<void(Result<void>)> onReadable = [&, stop = stop](Result<void> w) {
    ASSERT_TRUE(w) << w.error().message();
    auto n = s->readAvailable(small);
    ASSERT_TRUE(n) << n.error().message();
    back.append(reinterpret_cast<char*>(small.data()), *n);
    if (back.size() < msg.size()) {
      s->waitReadable(onReadable);
    } else {
      stop();
    }
  };
  loop.post([&] {
    s->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, [&](Result<size_t> n) {
      ASSERT_TRUE(n);
      s->waitReadable(onReadable);
    });
  });
  (void)loop.run(ctx);
  EXPECT_EQ(back.size(), msg.size()) << "a wait did not see the bytes the last read left";
}

TEST(Dialer, FailuresCarryTheirKind) {
  EventLoop loop;
  SystemDialer real;
  FakeDialer fake;
  const uint16_t closed = closedPort();
  fake.hang("10.9.9.9:443");
  fake.refuse("10.9.9.8:443", Error("connection refused", ErrorKind::None, 111));
  auto [cancelled, cancel] = withCancel(Context::background());
  cancel();
  struct Case {
    const char* name;
    Dialer* d;
    IPAddr addr;
    uint16_t port;
    Context ctx;
    ErrorKind kind;
    int64_t code;
  };
  const IPAddr hung = *parseAddr("10.9.9.9"), refused = *parseAddr("10.9.9.8");
  const Case cases[] = {
      {"refused by the system", &real, kLoopback, closed, Context::background(), ErrorKind::None,
       -1},
      {"silent peer past the limit", &fake, hung, 443, Context::background(), ErrorKind::Timeout,
       0},
      {"scripted refusal", &fake, refused, 443, Context::background(), ErrorKind::None, 111},
      {"context already ended", &real, kLoopback, closed, cancelled, ErrorKind::Cancelled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dialOnce(*c.d, c.ctx, c.addr, c.port, 200ms, loop);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("dial tcp "), std::string::npos) << r.error().message();
    if (c.kind != ErrorKind::None) {
      EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
    }
    if (c.code > 0) {
      EXPECT_EQ(r.error().nativeCode(), c.code);
    }
    if (c.code < 0) {
      EXPECT_NE(r.error().nativeCode(), 0) << r.error().message();
    }
  }
  EXPECT_EQ(fake.dials(), (std::vector<std::string>{"10.9.9.9:443", "10.9.9.8:443"}));
}

TEST(Dialer, ContextEndingMidDialCutsItShort) {
  EventLoop loop;
  FakeDialer fake;
  fake.hang("10.9.9.9:443");
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  const auto start = Clock::now();
  auto r = dialOnce(fake, ctx, *parseAddr("10.9.9.9"), 443, 30s, loop);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Dialer, RedirectReachesTheRealPeerAndInterfaceBindingNamesTheInterface) {
  EchoPeer peer;
  EventLoop loop;
  FakeDialer fake;
  fake.redirect("192.0.2.1:443", kLoopback, peer.port());
  auto r = dialOnce(fake, Context::background(), *parseAddr("192.0.2.1"), 443, 5s, loop);
  ASSERT_TRUE(r) << r.error().message();
  // Binding to an interface that does not exist fails before any packet.
  SystemDialer bound("no-such-if0");
  auto b = dialOnce(bound, Context::background(), kLoopback, peer.port(), 5s, loop);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("no-such-if0"), std::string::npos) << b.error().message();
}

TEST(UdpSocket, DatagramRoundTripOnLoopback) {
  EventLoop loop;
  auto a = UdpSocket::open(loop, false);
  ASSERT_TRUE(a) << a.error().message();
  // The peer: a plain Asio socket that echoes one datagram.
  asio::io_context io;
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = echo.local_endpoint().port();
  std::thread t([&] {
    std::array<char, 512> b{};
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    size_t n = echo.receive_from(asio::buffer(b), from, 0, ec);
    if (!ec) echo.send_to(asio::buffer(b.data(), n), from, 0, ec);
  });
  const std::vector<uint8_t> q = {1, 2, 3, 4};
  std::vector<uint8_t> got(512);
  UdpSocket::From from;
  auto [ctx, stop] = withCancel(Context::background());
  loop.post([&] {
    a->sendTo(q, kLoopback, port, [&](Result<size_t> n) { ASSERT_TRUE(n); });
    a->receiveFrom(got, [&](Result<size_t> n, UdpSocket::From f) {
      ASSERT_TRUE(n);
      got.resize(*n);
      from = f;
      stop();
    });
  });
  ASSERT_TRUE(loop.run(ctx));
  t.join();
  EXPECT_EQ(got, q);
  EXPECT_EQ(from.addr, kLoopback);
  EXPECT_EQ(from.port, port);
}

}  // namespace
}  // namespace vantik::net
