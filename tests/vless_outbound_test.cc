// The VLESS outbound against the VLESS test server on loopback, through the
// core's loop: TCP both ways (and a transfer larger than every buffer), UDP
// under both framings, and the failures a flow must end in: an unknown user,
// a response of another version, and a genuine web server in the REALITY
// server's place (crawled, then given up after every attempt). With the
// Vision flow: inner TLS downloads from openssl s_server that go direct (TLS
// 1.3) or stay inside (TLS 1.2, or a TLS 1.3 suite that may not go direct),
// and plain TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "net/dialer.h"
#include "net/loop.h"
#include "proxycore/loopconn.h"
#include "proxycore/outbound/vless.h"
#include "proxycore/protocol/vless/stream.h"
#include "tests/testutil/child.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"
#include "tests/testutil/vlessserver.h"

namespace vantik::proxycore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 8> kShortId = {0xab, 0, 0, 0, 0, 0, 0, 0};

int boundSocket(int type, const char* addr, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// TCP and UDP echo on one loopback address, served until destroyed.
class Echo {
 public:
  Echo(const char* addr, uint16_t udpPort) {
    tcp_ = boundSocket(SOCK_STREAM, addr, 0);
    ::listen(tcp_, 16);
    udp_ = boundSocket(SOCK_DGRAM, addr, udpPort);
    timeval tv{0, 100000};
    setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (udp_ >= 0) setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        timeval none{0, 0};  // the listener's timeout is inherited
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        conns_.emplace_back([c] {
          char buf[65536];
          ssize_t n;
          while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
    if (udp_ >= 0) {
      udpThread_ = std::thread([this] {
        char buf[65536];
        while (!stop_) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n =
              ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n > 0) ::sendto(udp_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      });
    }
  }
  ~Echo() {
    stop_ = true;
    acceptor_.join();  // first: only it adds connections
    for (auto& t : conns_) t.join();
    if (udpThread_.joinable()) udpThread_.join();
    ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
  }
  uint16_t tcpPort() const { return portOf(tcp_); }
  uint16_t udpPort() const { return udp_ >= 0 ? portOf(udp_) : 0; }

 private:
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_, udpThread_;
  std::vector<std::thread> conns_;  // the acceptor's until it ends
};

struct Keys {
  crypto::X25519Key priv{}, pub{};
  Keys() { EXPECT_TRUE(crypto::x25519Generate(priv, pub).ok()); }
};

class VlessOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = net::LoopThread::start();
    ASSERT_TRUE(t.ok());
    thread_ = std::move(*t);
    server_.address = *parseAddr("127.0.0.1");
    server_.id = kUser;
    server_.reality.serverName = "vpn.test";
    server_.reality.fingerprint = "chrome";
    server_.reality.publicKey = keys_.pub;
    server_.reality.shortId = kShortId;
  }
  void TearDown() override {
    Signal gone;
    thread_->loop().post([&] {
      outbound_.reset();
      gone.raise();
    });
    gone.wait();
    thread_->stop();
  }

  testutil::VlessServerOptions serverOptions() {
    testutil::VlessServerOptions o;
    o.reality.privateKey = keys_.priv;
    o.reality.shortIds = {kShortId};
    o.users = {kUser};
    return o;
  }

  void build(uint16_t port, VlessOptions options = {}) {
    server_.port = port;
    Signal built;
    thread_->loop().post([&] {
      outbound_ = makeVlessOutbound(thread_->loop(), dialer_, server_, std::move(options));
      built.raise();
    });
    built.wait();
  }

  Result<std::unique_ptr<Conn>> dial(uint16_t port, const char* addr = "127.0.0.1") {
    std::promise<Result<std::unique_ptr<Conn>>> p;
    thread_->loop().post([&] {
      outbound_->dialStream(Context::background(), Endpoint{*parseAddr(addr), port},
                            [&](Result<std::unique_ptr<Stream>> s) {
                              if (!s.ok()) return p.set_value(s.error());
                              p.set_value(makeLoopConn(thread_->loop(), std::move(*s)));
                            });
    });
    return p.get_future().get();
  }

  // Sends each datagram through a packet exchange and returns what came back
  // (text, source port) within a second of the last.
  std::vector<std::pair<std::string, uint16_t>> exchange(const Endpoint& to,
                                                         const std::vector<std::string>& out) {
    std::mutex mu;
    std::vector<std::pair<std::string, uint16_t>> got;
    std::unique_ptr<PacketConn> conn;
    Signal opened;
    thread_->loop().post([&] {
      outbound_->openPackets(Context::background(), to, [&](Result<std::unique_ptr<PacketConn>> c) {
        if (c.ok()) {
          conn = std::move(*c);
          conn->setReceiver([&](const Endpoint& from, std::span<const uint8_t> d) {
            std::lock_guard lock(mu);
            got.emplace_back(std::string(d.begin(), d.end()), from.port);
          });
          for (const auto& s : out) {
            conn->send(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
          }
        }
        opened.raise();
      });
    });
    opened.wait();
    testutil::eventually(
        [&] {
          std::lock_guard lock(mu);
          return got.size() >= out.size();
        },
        5s);
    Signal closed;
    thread_->loop().post([&] {
      conn.reset();
      closed.raise();
    });
    closed.wait();
    std::lock_guard lock(mu);
    return got;
  }

  Keys keys_;
  std::unique_ptr<net::LoopThread> thread_;
  net::SystemDialer dialer_;
  config::VlessServer server_;
  std::unique_ptr<Outbound> outbound_;
};

std::string roundTrip(Conn& c, const std::string& data) {
  std::string back;
  std::thread writer([&] {
    auto w = c.write(data);
    EXPECT_TRUE(w.ok()) << w.error().message();
  });
  char buf[65536];
  (void)c.setDeadline(Clock::now() + 20s);
  while (back.size() < data.size()) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok()) break;
    back.append(buf, *n);
  }
  writer.join();
  return back;
}

TEST_F(VlessOutboundTest, TcpAndUdpGoThroughTheServer) {
  Echo echo("127.0.0.1", 0);
  testutil::VlessTestServer server(serverOptions());
  ASSERT_TRUE(server.listening());
  build(server.port());

  auto conn = dial(echo.tcpPort());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(roundTrip(**conn, "hello"), "hello");
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i / 4096 % 26);
  EXPECT_TRUE(roundTrip(**conn, big) == big);
  (*conn)->close();
  EXPECT_EQ(server.served(1), 1);

  // Another port than 53 and 443: multiplexed frames, answers tagged with
  // their source.
  auto got = exchange(Endpoint{*parseAddr("127.0.0.1"), echo.udpPort()}, {"ping", "pong"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::pair(std::string("ping"), echo.udpPort()));
  EXPECT_EQ(got[1], std::pair(std::string("pong"), echo.udpPort()));
  EXPECT_EQ(server.served(3), 1);
}

TEST_F(VlessOutboundTest, UdpToPort53IsLengthFramed) {
  Echo echo("127.0.7.53", 53);
  if (echo.udpPort() != 53) GTEST_SKIP() << "port 53 on 127.0.7.53 is not free (needs root)";
  testutil::VlessTestServer server(serverOptions());
  build(server.port());
  auto got = exchange(Endpoint{*parseAddr("127.0.7.53"), 53}, {"query", std::string(8000, 'q')});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "query");
  EXPECT_EQ(got[1].first.size(), 8000u);
  EXPECT_EQ(server.served(2), 1);
}

TEST_F(VlessOutboundTest, RefusedOrMalformedAnswersFailTheFlow) {
  Echo echo("127.0.0.1", 0);
  struct Case {
    const char* name;
    std::array<uint8_t, 16> user;
    uint8_t version;
    std::vector<uint8_t> extension;
  } cases[] = {
      {"unknown user", {9}, 0, {}},
      {"response of version 1", kUser, 1, {}},
      {"extension that does not parse", kUser, 0, {0x0a, 0x05}},
  };
  for (const auto& c : cases) {
    auto o = serverOptions();
    o.responseVersion = c.version;
    o.responseExtension = c.extension;
    testutil::VlessTestServer server(o);
    server_.id = c.user;
    build(server.port());
    auto conn = dial(echo.tcpPort());
    ASSERT_TRUE(conn.ok()) << c.name;  // the session itself is up
    EXPECT_TRUE((*conn)->write("hello").ok());
    (void)(*conn)->setDeadline(Clock::now() + 10s);
    char buf[16];
    auto n = (*conn)->read(buf, sizeof buf);
    EXPECT_FALSE(n.ok()) << c.name;
    if (!n.ok()) {
      EXPECT_NE(n.error().kind(), ErrorKind::Timeout) << c.name;
    }
  }
}

// A server that is not the REALITY server (another key sealed the token, so
// it forwards to the genuine site): each attempt completes the handshake
// unverified, hands the session to the crawl and fails; the flow fails after
// the fifth.
TEST_F(VlessOutboundTest, GenuineCertificateFailsEveryAttempt) {
  if (!testutil::have("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  const fs::path dir = fs::temp_directory_path() / ("vless_genuine_" + std::to_string(getpid()));
  fs::create_directories(dir / "www");
  testutil::TestCA ca;
  ASSERT_EQ(ca.make(dir.string()), "");
  testutil::ServerCert cert;
  ASSERT_EQ(ca.issue({"vpn.test"}, "server", &cert), "");
  int probe = boundSocket(SOCK_STREAM, "127.0.0.1", 0);
  const uint16_t webPort = portOf(probe);
  ::close(probe);
  auto web =
      testutil::ChildProcess::spawn({"nghttpd", "-a", "127.0.0.1", "-d", (dir / "www").string(),
                                     std::to_string(webPort), cert.key, cert.cert},
                                    dir / "nghttpd.log");
  auto o = serverOptions();
  o.reality.upstreamPort = webPort;
  Keys other;
  o.reality.privateKey = other.priv;  // the client seals for keys_.pub
  testutil::VlessTestServer server(o);
  ASSERT_TRUE(testutil::eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(webPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
      },
      5s));

  std::atomic<int> crawled{0};
  VlessOptions options;
  options.trust = *net::tls13::TrustStore::fromPemFile(ca.certFile());
  options.crawl = [&](std::unique_ptr<net::tls13::Client> session, std::unique_ptr<Stream>,
                      const config::RealitySettings&, const std::string& name) {
    EXPECT_FALSE(session->verifiedByHook());
    EXPECT_EQ(name, "vpn.test");
    ++crawled;
  };
  build(server.port(), std::move(options));
  const auto start = Clock::now();
  auto conn = dial(80);
  EXPECT_FALSE(conn.ok());
  EXPECT_EQ(crawled, kVlessAttempts);
  EXPECT_EQ(server.reality().forwarded(), kVlessAttempts);
  EXPECT_EQ(server.served(1), 0);
  // The pauses after the five failures: 0 + 200 + 400 + 600 + 800 ms.
  EXPECT_GE(Clock::now() - start, 2000ms);
  web.stop();
  fs::remove_all(dir);
}

// A TLS client of OpenSSL over a Conn (memory BIOs): the handshake, the
// request, then everything until the server ends the session or the
// connection. Empty when the handshake fails.
std::string innerTlsRequest(Conn& c, const std::string& request, int maxVersion,
                            const char* suites) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  if (suites != nullptr) SSL_CTX_set_ciphersuites(ctx, suites);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)c.setDeadline(Clock::now() + 30s);
  char buf[65536];
  auto flush = [&] {
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
      if (!c.write(std::string_view(buf, size_t(n))).ok()) return false;
    }
    return true;
  };
  auto pull = [&] {
    auto n = c.read(buf, sizeof buf);
    return n.ok() && BIO_write(in, buf, int(*n)) == int(*n);
  };
  std::string got;
  bool ok = true;
  for (;;) {
    const int r = SSL_do_handshake(ssl);
    ok = flush();
    if (r == 1 || !ok) break;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !pull()) {
      ok = false;
      break;
    }
  }
  if (ok) ok = SSL_write(ssl, request.data(), int(request.size())) > 0 && flush();
  while (ok) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, size_t(n));
      continue;
    }
    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !flush() || !pull()) break;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return got;
}

TEST_F(VlessOutboundTest, VisionInnerTlsGoesDirectOnlyForTls13) {
  if (!testutil::have("openssl")) GTEST_SKIP() << "openssl is not installed";
  const fs::path dir = fs::temp_directory_path() / ("vision_inner_" + std::to_string(getpid()));
  fs::create_directories(dir);
  testutil::TestCA ca;
  ASSERT_EQ(ca.make(dir.string()), "");
  testutil::ServerCert cert;
  ASSERT_EQ(ca.issue({"inner.test"}, "inner", &cert), "");
  std::string file(3 * 1024 * 1024 + 777, '\0');
  std::mt19937 gen(7);
  for (auto& ch : file) ch = char(gen());
  std::ofstream(dir / "file", std::ios::binary) << file;

  struct Case {
    const char* name;
    const char* serverArgs;
    int maxVersion;
    const char* suites;
    bool direct;
  } cases[] = {
      {"TLS 1.3", "-tls1_3", TLS1_3_VERSION, nullptr, true},
      {"TLS 1.3 with 0x1305", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256", TLS1_3_VERSION,
       "TLS_AES_128_CCM_8_SHA256", false},
      {"TLS 1.2", "-tls1_2", TLS1_2_VERSION, nullptr, false},
  };
  server_.flow = config::Flow::Vision;
  for (const auto& c : cases) {
    int probe = boundSocket(SOCK_STREAM, "127.0.0.1", 0);
    const uint16_t port = portOf(probe);
    ::close(probe);
    auto inner = testutil::ChildProcess::spawn(
        {"sh", "-c",
         "cd '" + dir.string() +
             "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
             " -cert '" + cert.cert + "' -key '" + cert.key + "' " + c.serverArgs},
        dir / "s_server.log");
    ASSERT_TRUE(testutil::eventually(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return up;
        },
        5s))
        << c.name;
    testutil::VlessTestServer server(serverOptions());
    build(server.port());
    auto conn = dial(port);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const std::string got =
        innerTlsRequest(**conn, "GET /file HTTP/1.0\r\n\r\n", c.maxVersion, c.suites);
    const std::string head = "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n";
    EXPECT_EQ(got.size(), head.size() + file.size()) << c.name;
    EXPECT_TRUE(got == head + file) << c.name << ": the download differs";
    (*conn)->close();
    const auto& v = server.vision();
    EXPECT_EQ(v.clientDirect, c.direct ? 1 : 0) << c.name;
    EXPECT_EQ(v.serverDirect, c.direct ? 1 : 0) << c.name;
    EXPECT_EQ(v.clientEnded, c.direct ? 0 : 1) << c.name;  // the request's block
    EXPECT_EQ(v.serverEnded, c.direct ? 0 : 1) << c.name;
    inner.stop();
  }
  fs::remove_all(dir);
}

TEST_F(VlessOutboundTest, VisionCarriesPlainTcpAndUdp) {
  Echo echo("127.0.0.1", 0);
  testutil::VlessTestServer server(serverOptions());
  server_.flow = config::Flow::Vision;
  build(server.port());
  auto conn = dial(echo.tcpPort());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Nothing for longer than the first-payload wait: the header goes with an
  // empty padded block, and the server takes it.
  std::this_thread::sleep_for(vless::kFirstPayloadWait + 100ms);
  // Many small writes: blocks end once the inspection is over.
  for (int i = 0; i < 12; ++i) {
    const std::string m = "message " + std::to_string(i);
    EXPECT_EQ(roundTrip(**conn, m), m);
  }
  std::string big(2 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = char('a' + i / 1000 % 26);
  EXPECT_TRUE(roundTrip(**conn, big) == big);
  (*conn)->close();
  EXPECT_EQ(server.vision().clientDirect, 0);
  EXPECT_EQ(server.vision().clientEnded, 1);
  EXPECT_EQ(server.vision().serverDirect, 0);
  EXPECT_EQ(server.vision().serverEnded, 1);

  // UDP: multiplexed frames inside the blocks, whatever the port.
  std::vector<std::string> datagrams;
  for (int i = 0; i < 12; ++i) datagrams.push_back("datagram " + std::to_string(i));
  datagrams.push_back(std::string(7000, 'u'));
  auto got = exchange(Endpoint{*parseAddr("127.0.0.1"), echo.udpPort()}, datagrams);
  ASSERT_EQ(got.size(), datagrams.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::pair(datagrams[i], echo.udpPort())) << i;
  }
  EXPECT_EQ(server.served(3), 1);
}

}  // namespace
}  // namespace vantik::proxycore
