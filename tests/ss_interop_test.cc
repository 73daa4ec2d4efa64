// Our Shadowsocks AEAD codecs against Debian's ss-server (shadowsocks-libev)
// on loopback, for every AEAD method name: TCP through the server to an echo
// server, 8 MiB each way checked byte for byte (our encoder upward, our
// decoder on the server's stream downward), and UDP packets through the
// server to an echo server and back. Then the same through the Shadowsocks
// outbound on the core's loop: its Stream and its packet flow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/dialer.h"
#include "net/loop.h"
#include "proxycore/config/proxy.h"
#include "proxycore/core.h"
#include "proxycore/outbound/outbounds.h"
#include "proxycore/protocol/shadowsocks/aead.h"

namespace vantik::proxycore::shadowsocks {
namespace {

constexpr size_t kBulk = 8 << 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port free at the moment (TCP and UDP alike, on loopback).
uint16_t freePort() {
  for (;;) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    uint16_t port = boundPort(t);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    a = loopback(port);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(t);
    close(u);
    if (ok) return port;
  }
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// TCP and UDP echo servers on loopback, each on its own thread.
class Echo {
 public:
  Echo() {
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(tcp_, 16);
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    threads_.emplace_back([this] { acceptLoop(); });
    threads_.emplace_back([this] { udpLoop(); });
  }
  ~Echo() {
    stop_ = true;
    shutdown(tcp_, SHUT_RDWR);
    shutdown(udp_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(tcp_);
    close(udp_);
  }
  uint16_t tcpPort() const { return boundPort(tcp_); }
  uint16_t udpPort() const { return boundPort(udp_); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{tcp_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(tcp_, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          ssize_t n = recv(c, buf.data(), buf.size(), 0);
          if (n <= 0 || !writeAll(c, buf.data(), static_cast<size_t>(n))) break;
        }
        close(c);
      }).detach();
    }
  }
  void udpLoop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        sendto(udp_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }

  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ss-server on loopback with TCP and UDP relaying.
class SsServer {
 public:
  SsServer(const std::string& method, const std::string& password) : port_(freePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string port = std::to_string(port_);
      execlp("ss-server", "ss-server", "-s", "127.0.0.1", "-p", port.c_str(), "-k",
             password.c_str(), "-m", method.c_str(), "-u", "-t", "30",
             // Its UDP buffer follows the MTU (1397 bytes by default).
             "--mtu", "9000", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts TCP (at most 5 s).
    for (int i = 0; i < 100; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(port_);
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SsServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

struct Method {
  const char* ours;
  const char* server;
};
const Method kMethods[] = {
    {"aes-128-gcm", "aes-128-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
    {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
    {"xchacha20-poly1305", "xchacha20-ietf-poly1305"},
    {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
};

class SsInterop : public ::testing::TestWithParam<Method> {
 protected:
  void SetUp() override {
    if (system("command -v ss-server >/dev/null") != 0) GTEST_SKIP() << "no ss-server";
  }
};

TEST_P(SsInterop, TcpBulkBothWays) {
  const std::string password = "interop pass: \xc3\xa9";
  auto cipher = Cipher::create(*config::ssMethodByName(GetParam().ours), password);
  ASSERT_TRUE(cipher.ok());
  Echo echo;
  SsServer server(GetParam().server, password);

  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(server.port());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  std::vector<uint8_t> data(kBulk);
  std::mt19937 rng(42);
  for (auto& b : data) b = static_cast<uint8_t>(rng());

  // Upward: the destination first, then the data in writes of varied sizes.
  std::thread writer([&] {
    auto enc = TcpEncoder::create(*cipher);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(appendSocksAddr(wire, {mustParseAddr("127.0.0.1"), "", echo.tcpPort()}).ok());
    std::vector<uint8_t> first = wire;
    wire.clear();
    ASSERT_TRUE(enc->encode(first, wire).ok());
    std::mt19937 sizes(1);
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, 1 + sizes() % 70000);
      ASSERT_TRUE(enc->encode(std::span(data).subspan(at, n), wire).ok());
      ASSERT_TRUE(writeAll(s, wire.data(), wire.size()));
      wire.clear();
      at += n;
    }
  });

  // Downward: the server's stream through our decoder, in whatever pieces recv gives.
  TcpDecoder dec(*cipher);
  std::vector<uint8_t> got, buf(65536);
  got.reserve(kBulk);
  while (got.size() < kBulk) {
    ssize_t n = recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    auto r = dec.decode(std::span(buf).first(static_cast<size_t>(n)), got);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  writer.join();
  close(s);
  ASSERT_EQ(got.size(), kBulk);
  EXPECT_TRUE(got == data) << "the echoed bytes differ";
}

TEST_P(SsInterop, UdpBothWays) {
  const std::string password = "udp-pass";
  auto cipher = Cipher::create(*config::ssMethodByName(GetParam().ours), password);
  ASSERT_TRUE(cipher.ok());
  Echo echo;
  SsServer server(GetParam().server, password);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(server.port());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const SocksAddr dest{mustParseAddr("127.0.0.1"), "", echo.udpPort()};
  std::mt19937 rng(5);
  for (size_t size : {size_t{1}, size_t{512}, size_t{1400}, size_t{8000}}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto packet = sealPacket(*cipher, dest, data);
    ASSERT_TRUE(packet.ok());
    std::vector<uint8_t> buf(65536);
    ssize_t n = -1;
    // Loopback does not lose datagrams, but the server's relay may not be
    // ready for the very first one: a few tries.
    for (int attempt = 0; attempt < 5 && n <= 0; ++attempt) {
      ASSERT_EQ(send(s, packet->data(), packet->size(), 0), static_cast<ssize_t>(packet->size()));
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 1000) == 1) n = recv(s, buf.data(), buf.size(), 0);
    }
    ASSERT_GT(n, 0) << "no answer for " << size << " bytes";
    auto opened = openPacket(*cipher, std::span(buf).first(static_cast<size_t>(n)));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->address, dest) << "the answer names the echo server as its source";
    EXPECT_EQ(opened->data, data) << size;
  }
  close(s);
}

// Writes data to a stream and reads back as much, on the loop thread,
// honouring the stream's back-pressure; done is raised at the end or on an error.
class Pump : public StreamHandler {
 public:
  Pump(std::unique_ptr<Stream> s, const std::vector<uint8_t>& data)
      : s_(std::move(s)), data_(data) {
    s_->setHandler(this);
    onWritable();
  }
  void onWritable() override {
    while (sent_ < data_.size()) {
      auto n =
          s_->write(std::span(data_).subspan(sent_, std::min<size_t>(data_.size() - sent_, 30000)));
      if (!n.ok()) return finish(n.error().message());
      if (*n == 0) return;
      sent_ += *n;
    }
  }
  void onReadable() override {
    uint8_t buf[20000];
    for (;;) {
      auto n = s_->read(buf);
      if (!n.ok()) return finish(n.error().message());
      if (*n == 0) return;
      got.insert(got.end(), buf, buf + *n);
      if (got.size() >= data_.size()) return finish("");
    }
  }
  void finish(std::string why) {
    if (done.raised()) return;
    error = std::move(why);
    s_->close();
    done.raise();
  }
  std::vector<uint8_t> got;
  std::string error;
  Signal done;

 private:
  std::unique_ptr<Stream> s_;
  const std::vector<uint8_t>& data_;
  size_t sent_ = 0;
};

TEST_P(SsInterop, OutboundOnTheLoop) {
  const std::string password = "loop";
  auto method = config::ssMethodByName(GetParam().ours);
  Echo echo;
  SsServer server(GetParam().server, password);
  auto thread = net::LoopThread::start();
  ASSERT_TRUE(thread.ok());
  net::EventLoop& loop = (*thread)->loop();
  net::SystemDialer dialer;
  config::ShadowsocksServer settings{
      mustParseAddr("127.0.0.1"), server.port(), *method, password, {}};
  auto outbound = makeShadowsocksOutbound(loop, dialer, settings);
  ASSERT_TRUE(outbound.ok());

  // A stream: 4 MiB echoed.
  std::vector<uint8_t> data(4 << 20);
  std::mt19937 rng(9);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::unique_ptr<Pump> pump;
  Signal dialed;
  std::string dialError;
  loop.post([&] {
    (*outbound)->dialStream(Context::background(), {mustParseAddr("127.0.0.1"), echo.tcpPort()},
                            [&](Result<std::unique_ptr<Stream>> s) {
                              if (!s.ok()) {
                                dialError = s.error().message();
                              } else {
                                pump = std::make_unique<Pump>(std::move(*s), data);
                              }
                              dialed.raise();
                            });
  });
  ASSERT_TRUE(dialed.waitFor(std::chrono::seconds(10)));
  ASSERT_EQ(dialError, "");
  ASSERT_TRUE(pump->done.waitFor(std::chrono::seconds(60)));
  EXPECT_EQ(pump->error, "");
  EXPECT_EQ(pump->got.size(), data.size());
  EXPECT_TRUE(pump->got == data);

  // Packets: three datagrams to the echo server come back from it.
  std::mutex mu;
  std::vector<std::pair<Endpoint, std::vector<uint8_t>>> replies;
  std::unique_ptr<PacketConn> conn;
  Signal opened, all;
  const Endpoint dest{mustParseAddr("127.0.0.1"), echo.udpPort()};
  loop.post([&] {
    (*outbound)->openPackets(
        Context::background(), dest, [&](Result<std::unique_ptr<PacketConn>> c) {
          ASSERT_TRUE(c.ok());
          conn = std::move(*c);
          conn->setReceiver([&](const Endpoint& from, std::span<const uint8_t> d) {
            std::lock_guard lock(mu);
            replies.emplace_back(from, std::vector<uint8_t>(d.begin(), d.end()));
            if (replies.size() == 3) all.raise();
          });
          for (uint8_t i = 1; i <= 3; ++i) conn->send(std::vector<uint8_t>(100 * i, i));
          opened.raise();
        });
  });
  ASSERT_TRUE(opened.waitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(all.waitFor(std::chrono::seconds(5)));
  {
    std::lock_guard lock(mu);
    for (const auto& [from, d] : replies) {
      EXPECT_EQ(from, dest);
      EXPECT_EQ(d, std::vector<uint8_t>(d.size(), static_cast<uint8_t>(d.size() / 100)));
    }
  }
  // Streams, flows and the outbound go on the loop's thread.
  Signal cleaned;
  loop.post([&] {
    pump.reset();
    conn.reset();
    outbound->reset();
    cleaned.raise();
  });
  ASSERT_TRUE(cleaned.waitFor(std::chrono::seconds(5)));
  (*thread)->stop();
}

// The instance's dial (the child's probe) goes through routing to the first
// outbound: here Shadowsocks to ss-server, then to the echo server.
TEST(SsInstance, DialThroughRouting) {
  if (system("command -v ss-server >/dev/null") != 0) GTEST_SKIP() << "no ss-server";
  Echo echo;
  SsServer server("aes-256-gcm", "probe");
  const std::string doc =
      R"({"inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":"Vantik Test"}}],)"
      R"("outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[)"
      R"({"address":"127.0.0.1","port":)" +
      std::to_string(server.port()) +
      R"(,"method":"aes-256-gcm","password":"probe"}]}},{"tag":"block","protocol":"blackhole"}],)"
      R"("routing":{"rules":[{"inboundTag":["tun"],"port":"53","outboundTag":"block"}]}})";
  auto config = loadConfig(doc);
  ASSERT_TRUE(config.ok()) << config.error().message();
  auto instance = createInstance(*config);
  ASSERT_TRUE(instance.ok()) << instance.error().message();

  // Port 53 from the core itself is not the tunnel's DNS: it takes the proxy too.
  auto conn = (*instance)->dial(Context::background(), "127.0.0.1", echo.tcpPort());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->setDeadline(Clock::now() + std::chrono::seconds(10)).ok());
  const std::string request =
      "HEAD / HTTP/1.1\r\nHost: one.one.one.one\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*conn)->write(request).ok());
  std::string got;
  char buf[12];
  while (got.size() < request.size()) {
    auto n = (*conn)->read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, request);
  // Nothing more comes: a read ends at the deadline.
  ASSERT_TRUE((*conn)->setDeadline(Clock::now() + std::chrono::milliseconds(200)).ok());
  auto n = (*conn)->read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::Timeout));
  (*conn)->close();
  EXPECT_FALSE((*conn)->write("x").ok());

  // A dial whose context ends first returns the context's error.
  auto cancelled = withCancel(Context::background());
  cancelled.cancel();
  auto c = (*instance)->dial(cancelled.ctx, "127.0.0.1", echo.tcpPort());
  EXPECT_FALSE(c.ok());
}

INSTANTIATE_TEST_SUITE_P(Methods, SsInterop, ::testing::ValuesIn(kMethods), [](const auto& info) {
  std::string n = info.param.ours;
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
});

}  // namespace
}  // namespace vantik::proxycore::shadowsocks
