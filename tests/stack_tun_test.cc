// The tunnel inbound's TCP/IP stack behind a real TUN device, with the Linux
// kernel's TCP and UDP as the applications: in a private network namespace,
// a client (python3) connects through the device to addresses that exist
// nowhere; the stack, pumped on the core's event loop, accepts them and the
// test's consumer echoes.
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

#include "platform/netns.h"
#include "platform/tun.h"
#include "proxycore/stack/loop_pump.h"
#include "proxycore/stack/stack.h"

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
  std::atomic<int> accepted{0};
  std::atomic<int> resets{0};
  std::vector<std::unique_ptr<Echo>> tcp;
  std::vector<std::unique_ptr<UdpEcho>> udp;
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

class StackTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = platform::createTunAdapter("Vantik Stack Test", "Vantik", platform::Guid{});
    ASSERT_TRUE(a.ok()) << a.error().message();
    adapter_ = std::move(*a);
    auto s = adapter_->startSession(0x400000);
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = std::move(*s);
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
    clientPath_ = std::filesystem::temp_directory_path() / "vantik_stack_client.py";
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

TEST_F(StackTunTest, KernelTcpEchoesByteExactThroughTheStack) {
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

TEST_F(StackTunTest, ResetsReachTheKernelAndComeFromIt) {
  EXPECT_EQ(client("reset-by-peer 203.0.113.9 9"), "reset\n");
  EXPECT_EQ(client("reset-by-peer 2001:db8::9 9"), "reset\n");
  EXPECT_EQ(client("reset-by-client 203.0.113.10 7001"), "sent\n");
  for (int i = 0; i < 200 && server_.resets == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_.resets, 1);
}

TEST_F(StackTunTest, KernelUdpGetsRepliesFromTheDestination) {
  EXPECT_EQ(client("udp 203.0.113.53 53"), "udp ping-203.0.113.53 203.0.113.53 53\n");
  EXPECT_EQ(client("udp 2001:db8::53 5353"), "udp ping-2001:db8::53 2001:db8::53 5353\n");
}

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
