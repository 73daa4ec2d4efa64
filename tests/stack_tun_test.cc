// The tunnel inbound's TCP/IP stack behind a real TUN device, with the Linux
// kernel's TCP and UDP as the applications: in a private network namespace,
// a client (python3) connects through the device to addresses that exist
// nowhere; the stack, pumped on the core's event loop, accepts them and the
// test's consumer echoes. Flows to ports 8000-8099 are relayed instead through
// an outbound (direct, or Shadowsocks via ss-server) to a server on the
// namespace's loopback at the same port: the half-close of each side reaches
// the other through the whole path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/netns.h"
#include "platform/tun.h"
#include "proxycore/config/proxy.h"
#include "proxycore/outbound/outbounds.h"
#include "proxycore/relay.h"
#include "proxycore/stack/loop_pump.h"
#include "proxycore/stack/stack.h"
#include "tests/testutil/ssserver.h"

namespace vantik::proxycore {
namespace {

using Bytes = std::vector<uint8_t>;

// Echoes a TCP flow with back-pressure: reads only while what it read could
// be written; ends its direction after the client's; the destination port 9
// is answered with a reset.
struct Echo : StreamHandler {
  std::unique_ptr<TcpFlow> flow;
  Bytes pending;
  bool eof = false;
  std::atomic<int>* resets = nullptr;

  void onReadable() override { pumpData(); }
  void onWritable() override { pumpData(); }
  void pumpData() {
    uint8_t buf[65536];
    for (;;) {
      if (!pending.empty()) {
        auto w = flow->write(pending);
        if (!w) return;
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(*w));
        if (!pending.empty()) return;  // onWritable resumes
      }
      if (eof) return;
      auto r = flow->read(buf);
      if (!r) {
        if (r.error().is(ErrorKind::Eof)) {
          eof = true;
          flow->shutdownWrite();
        } else if (isReset(r.error())) {
          ++*resets;
        }
        return;
      }
      if (*r == 0) return;
      pending.assign(buf, buf + *r);
    }
  }
};

struct UdpEcho : UdpFlowHandler {
  std::unique_ptr<UdpFlow> flow;
  void onDatagrams() override {
    uint8_t buf[65536];
    while (size_t n = flow->receive(buf)) (void)flow->send({buf, n});
  }
  void onClosed() override {}
};

class Server : public FlowAcceptor {
 public:
  void onTcpFlow(std::unique_ptr<TcpFlow> flow) override {
    ++accepted;
    uint16_t port = flow->info().destination.port;
    if (outbound != nullptr && port >= 8000 && port < 8100) return relay(std::move(flow), port);
    if (flow->info().destination.port == 9) {
      flow->reset();
      return;
    }
    auto e = std::make_unique<Echo>();
    e->flow = std::move(flow);
    e->resets = &resets;
    e->flow->setHandler(e.get());
    tcp.push_back(std::move(e));
  }
  void onUdpFlow(std::unique_ptr<UdpFlow> flow) override {
    auto e = std::make_unique<UdpEcho>();
    e->flow = std::move(flow);
    e->flow->setHandler(e.get());
    udp.push_back(std::move(e));
  }
  // Relays the flow to 127.0.0.1:port through the outbound.
  void relay(std::unique_ptr<TcpFlow> flow, uint16_t port) {
    std::shared_ptr<TcpFlow> held(std::move(flow));
    outbound->dialStream(Context::background(), {mustParseAddr("127.0.0.1"), port},
                         [this, held](Result<std::unique_ptr<Stream>> s) mutable {
                           if (!s.ok()) {
                             held->reset();
                             return;
                           }
                           relays.push_back(std::make_unique<Relay>(
                               *loop, std::make_unique<FlowStream>(held), std::move(*s),
                               std::chrono::seconds(30), [](Result<void>) {}));
                         });
  }
  // A shared flow as the relay's owned stream.
  struct FlowStream final : Stream {
    explicit FlowStream(std::shared_ptr<TcpFlow> f) : f(std::move(f)) {}
    void setHandler(StreamHandler* h) override { f->setHandler(h); }
    Result<size_t> read(std::span<uint8_t> b) override { return f->read(b); }
    Result<size_t> write(std::span<const uint8_t> d) override { return f->write(d); }
    void shutdownWrite() override { f->shutdownWrite(); }
    void reset() override { f->reset(); }
    void close() override { f->close(); }
    std::shared_ptr<TcpFlow> f;
  };

  std::atomic<int> accepted{0};
  std::atomic<int> resets{0};
  std::vector<std::unique_ptr<Echo>> tcp;
  std::vector<std::unique_ptr<UdpEcho>> udp;
  net::EventLoop* loop = nullptr;
  std::unique_ptr<Outbound> outbound;
  std::vector<std::unique_ptr<Relay>> relays;
};

// Loopback servers of the half-close cases, one connection at a time:
//   request port:  reads to the end, then answers "got N" and closes;
//   fin-first port: sends "bye", ends its direction, reads to the end and
//                   notes the count.
class HalfCloseServers {
 public:
  static constexpr uint16_t requestPort = 8001, finFirstPort = 8002;
  HalfCloseServers() {
    for (uint16_t port : {requestPort, finFirstPort}) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(s, 8);
      listeners_.push_back(s);
      threads_.emplace_back([this, s, port] { serve(s, port == finFirstPort); });
    }
  }
  ~HalfCloseServers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int s : listeners_) ::close(s);
  }
  std::atomic<long> requestGot{-1}, finFirstGot{-1};

 private:
  static long readToEnd(int c) {
    char buf[65536];
    long total = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return n == 0 ? total : -1;
      total += n;
    }
  }
  void serve(int s, bool finFirst) {
    while (!stop_) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      if (finFirst) {
        (void)::send(c, "bye", 3, MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        finFirstGot = readToEnd(c);
      } else {
        long got = readToEnd(c);
        requestGot = got;
        std::string answer = "got " + std::to_string(got);
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The client: python3 with the kernel's sockets.
const char* kClient = R"PY(
import hashlib, socket, struct, sys, threading
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
fam = socket.AF_INET6 if ':' in host else socket.AF_INET
if mode == 'udp':
    s = socket.socket(fam, socket.SOCK_DGRAM); s.settimeout(5)
    s.sendto(b'ping-' + host.encode(), (host, port))
    d, a = s.recvfrom(65536)
    print('udp', d.decode(), a[0], a[1]); sys.exit(0)
if mode == 'request':
    s = socket.create_connection((host, port), timeout=20)
    s.sendall(b'r' * int(sys.argv[4])); s.shutdown(socket.SHUT_WR)
    d = b''
    while True:
        b = s.recv(65536)
        if not b: break
        d += b
    print(d.decode()); sys.exit(0)
if mode == 'after-fin':
    s = socket.create_connection((host, port), timeout=20)
    d = b''
    while True:
        b = s.recv(65536)
        if not b: break
        d += b
    print(d.decode(), 'eof', flush=True)
    try:
        s.sendall(b'a' * int(sys.argv[4])); s.shutdown(socket.SHUT_WR)
        print('sent', 'eof' if s.recv(10) == b'' else 'data')
    except OSError:
        print('broken')
    sys.exit(0)
if mode == 'reset-by-peer':
    try:
        s = socket.create_connection((host, port), timeout=20)
        s.sendall(b'x'); d = s.recv(10); print('eof' if d == b'' else 'data')
    except ConnectionResetError:
        print('reset')
    sys.exit(0)
s = socket.create_connection((host, port), timeout=20)
if mode == 'reset-by-client':
    s.sendall(b'hello')
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close(); print('sent'); sys.exit(0)
n = int(sys.argv[4])
mss = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG)
block = hashlib.sha256(b'seed').digest() * 2048
sent = hashlib.sha256()
def send():
    left = n
    while left:
        b = block[:min(left, len(block))]
        s.sendall(b); sent.update(b); left -= len(b)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send); t.start()
got = hashlib.sha256(); total = 0
while True:
    d = s.recv(1 << 20)
    if not d: break
    got.update(d); total += len(d)
t.join()
print('echo', total, 'same' if got.digest() == sent.digest() else 'differs', 'mss', mss)
)PY";

// Each test runs on a plain session and on one with segmentation and checksum
// offload (the kernel hands over and takes TCP super-segments).
class StackTunTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto a = platform::createTunAdapter("Vantik Stack Test", "Vantik", platform::Guid{});
    ASSERT_TRUE(a.ok()) << a.error().message();
    adapter_ = std::move(*a);
    auto s =
        GetParam() ? adapter_->startOffloadSession(0x400000) : adapter_->startSession(0x400000);
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = std::move(*s);
    ASSERT_EQ(session_->segmentOffload(), GetParam());
    // The device holds the client's own addresses; everything in the
    // destinations' ranges is routed into it.
    std::string dev = "$(ip -o link | sed -n 's/^[0-9]*: \\(vantik[0-9a-f]*\\)[:@].*/\\1/p')";
    ASSERT_EQ(std::system(("set -e; d=" + dev +
                           "; ip link set lo up; ip link set $d mtu 1400 txqueuelen 10000 up;"
                           " ip addr add 10.77.0.1/24 dev $d;"
                           " ip -6 addr add fd77::1/64 dev $d nodad;"
                           " ip route add 203.0.113.0/24 dev $d;"
                           " ip -6 route add 2001:db8::/32 dev $d")
                              .c_str()),
              0);
    clientPath_ = std::filesystem::temp_directory_path() /
                  ("vantik_stack_client_" + std::to_string(::getpid()) + ".py");
    FILE* f = std::fopen(clientPath_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kClient, f);
    std::fclose(f);
    startPump();
  }
  void TearDown() override {
    stopPump();
    if (session_) session_->end();
    session_.reset();
    adapter_.reset();
    std::filesystem::remove(clientPath_);
  }

  // The session's descriptor, found the way a test can: the newest open
  // /dev/net/tun (the session attached it last).
  static platform::NativeWaitHandle tunDescriptor() {
    platform::NativeWaitHandle best = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) != "/dev/net/tun") continue;
      best = std::max<platform::NativeWaitHandle>(best, std::stol(e.path().filename().string()));
    }
    return best;
  }

  // The core's loop thread owns the stack and pumps the device.
  void startPump() {
    auto lt = net::LoopThread::start();
    ASSERT_TRUE(lt.ok());
    loop_ = std::move(*lt);
    onLoop([this] {
      StackOptions o;
      o.mtu = 1400;
      auto p = LoopTunPump::start(loop_->loop(), *session_, tunDescriptor(), o, server_);
      ASSERT_TRUE(p.ok()) << p.error().message();
      pump_ = std::move(*p);
    });
  }
  void stopPump() {
    if (!loop_) return;
    onLoop([this] {
      if (pump_ && pump_->error()) ADD_FAILURE() << pump_->error()->message();
      pump_.reset();
      server_.tcp.clear();
      server_.udp.clear();
      server_.relays.clear();
      server_.outbound.reset();
    });
    loop_->stop();
  }
  void onLoop(std::function<void()> fn) {
    std::promise<void> done;
    loop_->loop().post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::string client(const std::string& args) {
    return run("timeout 60 python3 " + clientPath_.string() + " " + args + " 2>&1");
  }

  std::unique_ptr<platform::TunAdapter> adapter_;
  std::unique_ptr<platform::TunSession> session_;
  std::filesystem::path clientPath_;
  Server server_;
  std::unique_ptr<net::LoopThread> loop_;
  std::unique_ptr<LoopTunPump> pump_;
};

TEST_P(StackTunTest, KernelTcpEchoesByteExactThroughTheStack) {
  struct Case {
    const char* host;
    const char* mss;
  } cases[] = {{"203.0.113.80", "1360"}, {"2001:db8::80", "1340"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // 32 MiB each way (eight windows); the client half-closes, the echo
    // ends after it.
    std::string out = client(std::string("echo ") + c.host + " 7000 33554432");
    EXPECT_EQ(out, std::string("echo 33554432 same mss ") + c.mss + "\n");
  }
  EXPECT_EQ(server_.accepted, 2);
}

TEST_P(StackTunTest, ResetsReachTheKernelAndComeFromIt) {
  EXPECT_EQ(client("reset-by-peer 203.0.113.9 9"), "reset\n");
  EXPECT_EQ(client("reset-by-peer 2001:db8::9 9"), "reset\n");
  EXPECT_EQ(client("reset-by-client 203.0.113.10 7001"), "sent\n");
  for (int i = 0; i < 200 && server_.resets == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_.resets, 1);
}

TEST_P(StackTunTest, HalfCloseCrossesTheRelayBothWays) {
  HalfCloseServers servers;
  bool haveSs = std::system("command -v ss-server >/dev/null") == 0;
  testutil::ChildProcess ss;
  if (haveSs) {
    ss = testutil::startSsServer("127.0.0.1", 8388, "chacha20-ietf-poly1305", "half",
                                 std::filesystem::temp_directory_path() / "vantik_stack_ss.log");
    ASSERT_TRUE(ss.running());
  }
  net::SystemDialer dialer;
  for (const char* kind : {"direct", "shadowsocks"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "shadowsocks" && !haveSs) continue;
    onLoop([&] {
      server_.relays.clear();
      server_.loop = &loop_->loop();
      if (std::string(kind) == "direct") {
        server_.outbound = makeDirectOutbound(loop_->loop(), {});
      } else {
        config::ShadowsocksServer settings{mustParseAddr("127.0.0.1"),
                                           8388,
                                           *config::ssMethodByName("chacha20-ietf-poly1305"),
                                           "half",
                                           {}};
        auto o = makeShadowsocksOutbound(loop_->loop(), dialer, settings);
        ASSERT_TRUE(o.ok()) << o.error().message();
        server_.outbound = std::move(*o);
      }
    });
    // The application's FIN reaches the server after its bytes; the server
    // only then answers. (ss-server ends a whole connection at the first
    // FIN it reads, either way: through it only the FIN itself is seen.)
    const bool direct = std::string(kind) == "direct";
    servers.requestGot = -1;
    std::string answer = client("request 203.0.113.8 8001 300000");
    if (direct) {
      EXPECT_EQ(answer, "got 300000\n");
    }
    for (int i = 0; i < 500 && servers.requestGot < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(servers.requestGot, 300000);
    // The server's FIN reaches the application after its bytes, while the
    // application's direction still carries 300000 bytes to the server.
    servers.finFirstGot = -1;
    std::string afterFin = client("after-fin 203.0.113.8 8002 300000");
    EXPECT_EQ(afterFin.substr(0, afterFin.find('\n') + 1), "bye eof\n");
    if (direct) {
      EXPECT_EQ(afterFin, "bye eof\nsent eof\n");
      for (int i = 0; i < 500 && servers.finFirstGot < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(servers.finFirstGot, 300000);
    }
  }
}

TEST_P(StackTunTest, KernelUdpGetsRepliesFromTheDestination) {
  EXPECT_EQ(client("udp 203.0.113.53 53"), "udp ping-203.0.113.53 203.0.113.53 53\n");
  EXPECT_EQ(client("udp 2001:db8::53 5353"), "udp ping-2001:db8::53 2001:db8::53 5353\n");
}

INSTANTIATE_TEST_SUITE_P(Sessions, StackTunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Offload" : "Plain";
                         });

}  // namespace
}  // namespace vantik::proxycore

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto r = vantik::platform::enterPrivateNetworkNamespace(); !r) {
    std::fprintf(stderr, "skipped: %s\n", r.error().message().c_str());
    return 0;
  }
  if (!std::filesystem::exists("/dev/net/tun") || std::system("ip -V >/dev/null 2>&1") != 0 ||
      std::system("python3 -c '' 2>/dev/null") != 0) {
    std::fprintf(stderr, "skipped: needs /dev/net/tun, ip and python3\n");
    return 0;
  }
  return RUN_ALL_TESTS();
}
