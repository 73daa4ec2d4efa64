// The tunnel inbound's TCP/IP stack: one TCP stream through a TUN device into
// the stack (its consumer discards) and one out of it (its consumer writes
// zeros), beside a baseline of the same transfers between two network
// namespaces over a veth pair, in one run, rounds alternating.
//
// Everything runs in a private network namespace made here (and one named
// peer namespace for the baseline's server, removed at the end). The client is
// the kernel's TCP driven by this program's threads. Reported per direction:
// the median Gbit/s over the rounds, and the CPU seconds per GB of the thread
// that runs the stack (user and system apart); for the baseline, the CPU per
// GB of the receiving or sending server thread.
//
// Usage: stack_bench RESULT-FILE [MiB-per-transfer] [rounds]   (as root)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/result.h"
#include "platform/netns.h"
#include "platform/tun.h"
#include "proxycore/stack/stack.h"
#include "proxycore/stack/tun_pump.h"

using namespace vantik;
using namespace vantik::proxycore;

namespace {

// Compares a user-space TCP stack behind a TUN device with kernel TCP over a veth pair. Main sets
// up the devices and starts two threads: one pumps packets between the device and the stack, the
// other serves the baseline from the peer namespace. Both wait on the same two ports, so one
// upload and one download function drive either path and the destination address chooses between
// them. CPU time can be read just by the thread that spends it, so each thread publishes its own
// figures through shared fields that main reads after a transfer. Both threads must be joined
// before the TUN session ends.
constexpr uint16_t kSinkPort = 5001, kSourcePort = 5002;
// Serves both as the name given to ip netns and as the file name under /var/run/netns that the
// server thread opens.
const char* kPeerNs = "vantikstackbench";

struct Cpu {
  double user = 0, sys = 0;
};
// Counts the calling thread alone, so it has to run on the thread being measured; main cannot call
// it on behalf of another.
Cpu threadCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6,
          static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6};
}

// The stack's consumers: a sink that discards, a source that writes `total`
// zero bytes and then ends its direction.
struct Sink : StreamHandler {
  // The handler owns its flow, while the flow is given just a raw pointer back to the handler.
  std::unique_ptr<TcpFlow> flow;
  void onReadable() override {
    // One 256 KiB buffer can serve all sinks, since nobody looks at its contents and the flows are
    // all driven by the pump thread.
    static uint8_t buf[1 << 18];
    for (;;) {
      auto r = flow->read(buf);
      if (!r) {
        // Ending our direction in answer to the client's end is what lets the client's final recv
        // return, which stops its clock.
        if (r.error().is(ErrorKind::Eof)) flow->shutdownWrite();
        return;
      }
      // Zero bytes means nothing more for now, not the end; reading goes on at the next call.
      if (*r == 0) return;
    }
  }
  void onWritable() override {}
};
struct Source : StreamHandler {
  std::unique_ptr<TcpFlow> flow;
  // Bytes that the flow has not accepted yet. It carries the progress from one onWritable call to
  // the next.
  size_t left = 0;
  void onReadable() override {
    uint8_t buf[4096];
    // Input on this port is read and dropped, so that it does not pile up in the flow.
    while (true) {
      auto r = flow->read(buf);
      if (!r || *r == 0) return;
    }
  }
  // Writes until the flow takes no more, then returns and resumes at the next call. If the flow
  // takes 100000 of 262144 bytes offered, left drops by 100000 and the loop tries again.
  void onWritable() override {
    // As all bytes are zero, a write can start at the front of the buffer whatever was accepted
    // before, and no offset has to be kept.
    static const std::vector<uint8_t> zeros(1 << 18);
    while (left > 0) {
      auto w = flow->write({zeros.data(), std::min(left, zeros.size())});
      if (!w || *w == 0) return;
      left -= *w;
    }
    // Reached once left is 0. The client reads until the end of the stream, so without this its
    // download would wait for its receive timeout.
    flow->shutdownWrite();
  }
};

// Chooses the consumer by destination port and keeps it alive. sourceBytes has to be set before
// the pump thread starts, as that thread reads it without a lock.
class Acceptor : public FlowAcceptor {
 public:
  size_t sourceBytes = 0;
  void onTcpFlow(std::unique_ptr<TcpFlow> flow) override {
    if (flow->info().destination.port == kSourcePort) {
      auto s = std::make_unique<Source>();
      s->flow = std::move(flow);
      s->left = sourceBytes;
      // The handler is registered before the first write. Moving the unique_ptr into the vector
      // later does not move the object, so the raw pointer stays valid.
      s->flow->setHandler(s.get());
      // Sends the first bytes straight away instead of waiting for a callback.
      s->onWritable();
      sources_.push_back(std::move(s));
    } else {
      auto s = std::make_unique<Sink>();
      s->flow = std::move(flow);
      s->flow->setHandler(s.get());
      sinks_.push_back(std::move(s));
    }
  }
  // UDP is not measured; the flow is destroyed as the unnamed parameter goes out of scope.
  void onUdpFlow(std::unique_ptr<UdpFlow>) override {}

 private:
  // Both lists grow by one entry per transfer and are freed with the acceptor, not when a transfer
  // ends.
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::vector<std::unique_ptr<Source>> sources_;
};

// Returns a connected socket that the caller must close, or -1.
int connectTo(const char* host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  // After 30 seconds without progress a send or recv fails instead of blocking the run. On Linux
  // the send timeout limits connect as well.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes`, half-closes, waits for the peer's end: seconds taken.
double upload(const char* host, size_t bytes) {
  static std::vector<char> buf(1 << 20);
  // The clock starts before the connection is made, so its setup counts as part of the transfer.
  auto t0 = std::chrono::steady_clock::now();
  int fd = connectTo(host, kSinkPort);
  if (fd < 0) return -1;
  size_t left = bytes;
  while (left > 0) {
    // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE would end the
    // program.
    ssize_t n = ::send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  // A finished send loop shows just that the kernel took the bytes. Waiting for the peer's end
  // makes the time include the peer reading them.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
  if (left > 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads until the peer's end: seconds taken, or -1 when fewer bytes came.
double download(const char* host, size_t bytes) {
  static std::vector<char> buf(1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  int fd = connectTo(host, kSourcePort);
  if (fd < 0) return -1;
  ::shutdown(fd, SHUT_WR);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Ends, errors and timeouts all leave the loop the same way, so the byte count is what tells a
  // complete transfer from a broken one.
  if (got != bytes) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline's server, a thread in the peer namespace: port 5001 discards,
// port 5002 sends `bytes` zeros; the CPU of each transfer is recorded.
struct PeerServer {
  size_t bytes = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  // Not atomic itself: it is written before done is raised, and main reads it after seeing done
  // change, which puts the two accesses in order.
  Cpu lastCpu;
  std::atomic<int> done{0};
  std::thread thread;

  void run() {
    // setns moves the calling thread alone, so the clients in main stay in the private namespace,
    // on the other end of the veth pair.
    int ns = ::open((std::string("/var/run/netns/") + kPeerNs).c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    int ls[2];
    for (int i = 0; i < 2; ++i) {
      ls[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(ls[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(i == 0 ? kSinkPort : kSourcePort);
      ::bind(ls[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(ls[i], 4);
    }
    // Raised after both sockets listen, so main's first connection cannot be refused.
    ready = true;
    std::vector<char> buf(1 << 20);
    while (!stop) {
      for (int i = 0; i < 2 && !stop; ++i) {
        // Accept gives up after 100 ms, so the thread can turn to the other port and notice stop.
        // A connection to the other port may wait that long in the backlog.
        timeval tv{0, 100000};
        ::setsockopt(ls[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int fd = ::accept(ls[i], nullptr, nullptr);
        if (fd < 0) continue;
        // Taken after accept returns, so the idle polling is not charged to the transfer.
        Cpu c0 = threadCpu();
        if (i == 0) {
          while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
          }
        } else {
          // The buffer may still hold bytes from an upload, so it is cleared before it is sent.
          std::fill(buf.begin(), buf.end(), 0);
          size_t left = bytes;
          while (left > 0) {
            ssize_t n = ::send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<size_t>(n);
          }
        }
        ::shutdown(fd, SHUT_WR);
        Cpu c1 = threadCpu();
        lastCpu = {c1.user - c0.user, c1.sys - c0.sys};
        ::close(fd);
        // Comes last, because main takes this as the sign that lastCpu is complete.
        ++done;
      }
    }
    ::close(ls[0]);
    ::close(ls[1]);
  }
};

// Sorts its own copy. An even count gives the upper of the two middle values, so {1, 2, 3, 4}
// yields 3, and an empty series gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stack_bench RESULT-FILE [MiB] [rounds]\n");
    return 2;
  }
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  size_t bytes = mib << 20;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "stack_bench: skipped (needs root)\n");
    return 0;
  }
  // Done before any device exists, so the adapter, addresses and routes made below stay out of the
  // machine's own network.
  if (auto r = platform::enterPrivateNetworkNamespace(); !r) {
    std::fprintf(stderr, "stack_bench: %s\n", r.error().message().c_str());
    return 1;
  }
  auto adapter = platform::createTunAdapter("Vantik Stack Bench", "Vantik", platform::Guid{});
  if (!adapter) {
    std::fprintf(stderr, "stack_bench: %s\n", adapter.error().message().c_str());
    return 1;
  }
  auto session = (*adapter)->startSession(platform::tunMaxRingCapacity);
  if (!session) return 1;
  std::string peer = kPeerNs;
  // The device's queue is raised from the TUN default of 500: a sender
  // that bursts a 4 MiB window into it would otherwise lose packets at the
  // device, before the stack sees them.
  std::string setup =
      "set -e; d=$(ip -o link | sed -n 's/^[0-9]*: \\(vantik[0-9a-f]*\\)[:@].*/\\1/p');"
      " ip link set lo up; ip link set $d txqueuelen 10000 up; ip addr add 10.77.0.1/24 dev $d;"
      " ip route add 203.0.113.0/24 dev $d;"
      " ip netns del " +
      peer + " 2>/dev/null || true; ip netns add " + peer +
      ";"
      " ip link add vb0 type veth peer name vb1; ip link set vb1 netns " +
      peer +
      ";"
      " ip addr add 10.78.0.1/24 dev vb0; ip link set vb0 up;"
      " ip netns exec " +
      peer +
      " sh -c 'ip link set lo up; ip addr add 10.78.0.2/24 dev vb1;"
      " ip link set vb1 up'";
  if (std::system(setup.c_str()) != 0) {
    std::fprintf(stderr, "stack_bench: network setup failed\n");
    // A named namespace outlives the process, so it has to be removed on this path as well.
    std::system(("ip netns del " + peer + " 2>/dev/null").c_str());
    return 1;
  }

  // The stack's loop thread.
  Acceptor acceptor;
  acceptor.sourceBytes = bytes;
  std::atomic<bool> ready{false};
  // Running totals of the pump thread. They are atomic because main reads them while the pump goes
  // on updating them.
  std::atomic<double> pumpUser{0}, pumpSys{0};
  auto* s = session->get();
  auto stopPump = withCancel(Context::background());
  std::thread pump([&] {
    auto st = Stack::create({}, acceptor, tunOutput(*s));
    // Set even if the stack could not be created, so that main's wait below ends.
    ready = true;
    if (!st) return;
    (void)runTunPump(*s, **st, stopPump.ctx, [&] {
      Cpu c = threadCpu();
      pumpUser = c.user;
      pumpSys = c.sys;
    });
  });
  PeerServer server;
  server.bytes = bytes;
  server.thread = std::thread([&] { server.run(); });
  while (!ready || !server.ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  struct Series {
    std::vector<double> gbps, user, sys;
  } tunUp, tunDown, vethUp, vethDown;
  double gb = static_cast<double>(bytes) / 1e9;
  auto record = [&](Series& se, double secs, double u, double sy) {
    // A failed transfer comes as -1 and is dropped; the printed count of rounds then shows fewer
    // than were asked for.
    if (secs <= 0) return;
    // Rates use decimal units: 1024 MiB is about 1.074 GB, so a transfer of 2 seconds counts as
    // 4.29 Gbit/s.
    se.gbps.push_back(gb * 8 / secs);
    se.user.push_back(u / gb);
    se.sys.push_back(sy / gb);
  };
  for (int r = 0; r < rounds; ++r) {
    double u0 = pumpUser, s0 = pumpSys;
    // This address lies in the range routed to the TUN device, so the connection ends in the stack
    // and not at a real host.
    double t = upload("203.0.113.1", bytes);
    // Gives the pump time to handle the last packets and publish its totals before they are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record(tunUp, t, pumpUser - u0, pumpSys - s0);
    u0 = pumpUser, s0 = pumpSys;
    t = download("203.0.113.1", bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record(tunDown, t, pumpUser - u0, pumpSys - s0);

    // Read before the transfer starts, so that a server finishing early is still seen as a change.
    int d = server.done;
    t = upload("10.78.0.2", bytes);
    while (server.done == d) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record(vethUp, t, server.lastCpu.user, server.lastCpu.sys);
    d = server.done;
    t = download("10.78.0.2", bytes);
    while (server.done == d) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record(vethDown, t, server.lastCpu.user, server.lastCpu.sys);
  }
  stopPump.cancel();
  server.stop = true;
  pump.join();
  server.thread.join();
  (*session)->end();
  std::system(("ip netns del " + peer + " 2>/dev/null").c_str());

  std::ofstream out(argv[1]);
  char line[256];
  std::snprintf(line, sizeof line, "# %zu MiB per transfer, %d rounds, medians\n", mib, rounds);
  out << line;
  out << "# path direction Gbit/s cpu-user-s/GB cpu-sys-s/GB (stack thread; veth: server thread)\n";
  auto row = [&](const char* path, const char* dir, const Series& se) {
    std::snprintf(line, sizeof line, "%s %s %.2f %.3f %.3f (%zu/%d rounds)\n", path, dir,
                  median(se.gbps), median(se.user), median(se.sys), se.gbps.size(), rounds);
    out << line;
    std::fputs(line, stdout);
  };
  row("tun-stack", "into-stack", tunUp);
  row("tun-stack", "out-of-stack", tunDown);
  row("veth", "upload", vethUp);
  row("veth", "download", vethDown);
  // The lower bound on the divisor avoids a division by zero when no baseline round succeeded.
  std::snprintf(line, sizeof line, "ratio into-stack/veth %.2f, out-of-stack/veth %.2f\n",
                median(tunUp.gbps) / std::max(median(vethUp.gbps), 1e-9),
                median(tunDown.gbps) / std::max(median(vethDown.gbps), 1e-9));
  out << line;
  std::fputs(line, stdout);
  vantik::bench::ResultWriter results(argv[1], "stack_bench");
  // Adds the two medians, which may come from different rounds, instead of taking the median of
  // the sums.
  auto cpu = [](const Series& se) { return median(se.user) + median(se.sys); };
  // The series are passed by pointer, so the tuples do not copy their vectors.
  for (const auto& [id, label, ours, veth] :
       {std::tuple{"into_stack", "into the stack (upload)", &tunUp, &vethUp},
        {"out_of_stack", "out of the stack (download)", &tunDown, &vethDown}}) {
    results.add({.measure = std::string("stack.gbps.") + id,
                 .label = std::string("TUN stack throughput, ") + label,
                 .value = median(ours->gbps),
                 .unit = "Gbit/s",
                 .baseline = median(veth->gbps),
                 .baselineName = "kernel TCP over veth"});
    results.add({.measure = std::string("stack.cpu_s_per_gb.") + id,
                 .label = std::string("TUN stack CPU per GB, ") + label,
                 .value = cpu(*ours),
                 .unit = "s/GB",
                 .baseline = cpu(*veth),
                 .baselineName = "kernel TCP over veth (server thread)",
                 .lowerIsBetter = true});
  }
  return 0;
}
