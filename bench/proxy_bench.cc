// The proxied tunnel beside Debian's ss-tunnel, in one run, against the same
// ss-server, for aes-256-gcm and chacha20-ietf-poly1305.
//
// In the shared test internet (tests/testutil/topology.h): this process is the
// machine; ss-server runs at 5.6.7.8 and an iperf3 server plus this program's
// own TCP servers at 23.45.67.89 in the internet namespace. Ours is the
// product's core child (`vantik-engine core`, fed the engine's document for
// an ss key), with 23.45.67.89 routed into its TUN device; the baseline is
// ss-tunnel forwarding a loopback port to the same destination.
//
// Measured per method and path, each transfer and connection figure once per
// round (default 4), the two paths back to back with the one that goes first
// alternating, so that a drift of the machine falls on both; the table shows
// medians and a line of each round's ratios:
//   - one iperf3 stream, upload and download: Gbit/s, and the CPU seconds per
//     GB of the core child (ours) or of ss-tunnel (user and system apart);
//   - new connections per second (connect, 64-byte request, 64-byte answer,
//     close; 32 at a time, at most kConnCount or kConnTime) and CPU per
//     connection;
//   - resident memory idle and with 1,000 open TCP connections.
//
// Usage: proxy_bench RESULT-FILE [iperf-seconds] [--method M] [--down]
//                    [--rounds N] [--perf PERF-DATA] [--perf-up PERF-DATA]
//                    [--perf-conns PERF-DATA] [--server-apart]   (as root)
//   --method: only this method; --down: only the download stream, no
//   connection or memory figures; --perf, --perf-up, --perf-conns: `perf
//   record` (DWARF call graphs) the core child during its first download or
//   upload stream or its first new-connections run into PERF-DATA;
//   --server-apart: ss-server alone on one CPU and the rest on the others, as
//   if it ran on a machine of its own (on a small machine, a server that
//   shares the CPUs with the client side is preempted by it); --congestion:
//   this TCP congestion control in the machine and the internet, in place of
//   the host's default (BBR's pacing makes ss-server's sends dearer).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "bench/connload.h"
#include "bench/corechild.h"
#include "bench/result.h"
#include "engine/coreconfig.h"
#include "engine/keys.h"
#include "tests/testutil/child.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/ssserver.h"
#include "tests/testutil/topology.h"

using namespace vantik;
using namespace vantik::testutil;
using T = TestInternet;

namespace {

constexpr const char* kPassword = "bench password";
constexpr uint16_t kIperfPort = 5201, kAnswerPort = 7100, kHoldPort = 7101;
constexpr uint16_t kTunnelIperf = 15201, kTunnelAnswer = 17100, kTunnelHold = 17101;
constexpr size_t kConnCount = 20000;
constexpr auto kConnTime = std::chrono::seconds(8);
constexpr size_t kHeld = 1000;

// printf formatting (widths and precisions) into a string.
template <class... A>
std::string printed(const char* fmt, A... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// A number that follows `key` after `from` in iperf3's JSON; -1 when absent.
double jsonNumber(const std::string& json, const std::string& from, const std::string& key) {
  size_t at = json.find("\"" + from + "\"");
  if (at == std::string::npos) return -1;
  at = json.find("\"" + key + "\"", at);
  if (at == std::string::npos) return -1;
  at = json.find(':', at);
  return std::strtod(json.c_str() + at + 1, nullptr);
}

bool eventuallyListening(const Topology& net, int port) {
  for (int i = 0; i < 100; ++i) {
    if (!capture(net.inInternet(format("ss -Htln sport = :%d", port))).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Transfer {
  double gbps = 0, userPerGB = 0, sysPerGB = 0;
  // ss-server meanwhile: its share of one CPU, and how often per MB the
  // scheduler took the CPU from it while it could still run.
  double serverShare = 0, serverPreemptsPerMB = 0;
  bool ok = false;
};

Transfer iperf(const std::string& host, uint16_t port, bool download, int seconds, int64_t pid,
               int64_t server) {
  const auto t0 = std::chrono::steady_clock::now();
  const Cpu c0 = processCpu(pid), s0 = processCpu(server);
  const long p0 = statusKB(server, "nonvoluntary_ctxt_switches");
  std::string json = capture(
      format("iperf3 -c %s -p %d -t %d -J %s 2>&1", host, port, seconds, download ? "-R" : ""));
  const Cpu c1 = processCpu(pid), s1 = processCpu(server);
  const long p1 = statusKB(server, "nonvoluntary_ctxt_switches");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Transfer t;
  double bytes = jsonNumber(json, "sum_received", "bytes");
  double bps = jsonNumber(json, "sum_received", "bits_per_second");
  if (bytes <= 0 || bps <= 0) {
    std::fprintf(stderr, "iperf3 to %s:%d failed: %.300s\n", host.c_str(), port, json.c_str());
    return t;
  }
  const double gb = bytes / 1e9;
  t = {.gbps = bps / 1e9,
       .userPerGB = (c1.user - c0.user) / gb,
       .sysPerGB = (c1.sys - c0.sys) / gb,
       .serverShare = (s1.user + s1.sys - s0.user - s0.sys) / wall,
       .serverPreemptsPerMB = static_cast<double>(p1 - p0) / (bytes / 1e6),
       .ok = true};
  return t;
}

struct Conns {
  double perSecond = 0, cpuMicros = 0;
  size_t done = 0, failed = 0;
};
Conns connRate(const std::string& host, uint16_t port, int64_t pid) {
  Cpu c0 = processCpu(pid);
  ConnLoadResult r = runConnLoad(host, port, 32, kConnCount, kConnTime);
  Cpu c1 = processCpu(pid);
  Conns c;
  c.done = r.completed;
  c.failed = r.failed;
  if (r.completed > 0 && r.seconds > 0) {
    c.perSecond = static_cast<double>(r.completed) / r.seconds;
    c.cpuMicros = (c1.user + c1.sys - c0.user - c0.sys) * 1e6 / static_cast<double>(r.completed);
  }
  return c;
}

struct Memory {
  long idleKB = -1, heldKB = -1;
  long idleAnonKB = -1, idleFileKB = -1;  // of idleKB: private memory, mapped files
  size_t held = 0;
};
Memory memory(const std::string& host, uint16_t port, int64_t pid, HoldServer& server) {
  Memory m;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m.idleKB = statusKB(pid, "VmRSS");
  m.idleAnonKB = statusKB(pid, "RssAnon");
  m.idleFileKB = statusKB(pid, "RssFile");
  HeldConns conns = openHeld(host, port, kHeld);
  m.held = server.waitFor(server.count() + conns.size(), std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m.heldKB = statusKB(pid, "VmRSS");
  conns.close();
  server.closeAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return m;
}

struct PathResult {
  Transfer up, down;
  Conns conns;
  Memory mem;
};

// The median of each figure over the rounds (of the middle two, the mean);
// zeros when there were none.
double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
template <class T, class F>
double medianBy(const std::vector<T>& rounds, F field) {
  std::vector<double> v;
  for (const T& r : rounds) v.push_back(field(r));
  return medianOf(std::move(v));
}
Transfer median(const std::vector<Transfer>& rounds) {
  Transfer t;
  t.ok = !rounds.empty() &&
         std::all_of(rounds.begin(), rounds.end(), [](const Transfer& r) { return r.ok; });
  t.gbps = medianBy(rounds, [](const Transfer& r) { return r.gbps; });
  t.userPerGB = medianBy(rounds, [](const Transfer& r) { return r.userPerGB; });
  t.sysPerGB = medianBy(rounds, [](const Transfer& r) { return r.sysPerGB; });
  t.serverShare = medianBy(rounds, [](const Transfer& r) { return r.serverShare; });
  t.serverPreemptsPerMB = medianBy(rounds, [](const Transfer& r) { return r.serverPreemptsPerMB; });
  return t;
}
Conns median(const std::vector<Conns>& rounds) {
  Conns c;
  c.perSecond = medianBy(rounds, [](const Conns& r) { return r.perSecond; });
  c.cpuMicros = medianBy(rounds, [](const Conns& r) { return r.cpuMicros; });
  for (const Conns& r : rounds) {
    c.done += r.done;
    c.failed += r.failed;
  }
  return c;
}

// A comment line with each round's ratios, ours / ss-tunnel.
std::string roundRatios(const std::string& method, const std::vector<Transfer>& oursUp,
                        const std::vector<Transfer>& theirsUp,
                        const std::vector<Transfer>& oursDown,
                        const std::vector<Transfer>& theirsDown,
                        const std::vector<Conns>& oursConns,
                        const std::vector<Conns>& theirsConns) {
  auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::string s;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      s += printed("%s%.2f", s.empty() ? "" : " ", a[i] / std::max(b[i], 1e-9));
    }
    return s.empty() ? std::string("-") : s;
  };
  auto gbps = [](const std::vector<Transfer>& v) {
    std::vector<double> out;
    for (const Transfer& t : v) out.push_back(t.gbps);
    return out;
  };
  auto rate = [](const std::vector<Conns>& v) {
    std::vector<double> out;
    for (const Conns& c : v) out.push_back(c.perSecond);
    return out;
  };
  return printed("# %s ratio per round: up Gbit/s %s | down Gbit/s %s | conns/s %s", method.c_str(),
                 ratios(gbps(oursUp), gbps(theirsUp)).c_str(),
                 ratios(gbps(oursDown), gbps(theirsDown)).c_str(),
                 ratios(rate(oursConns), rate(theirsConns)).c_str());
}

std::string row(const std::string& method, const std::string& path, const PathResult& r) {
  return printed(
      "%-22s %-10s %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f | %7.0f %6.0f %5zu | %6.1f %6.1f",
      method.c_str(), path.c_str(), r.up.gbps, r.up.userPerGB, r.up.sysPerGB, r.down.gbps,
      r.down.userPerGB, r.down.sysPerGB, r.conns.perSecond, r.conns.cpuMicros, r.conns.failed,
      static_cast<double>(r.mem.idleKB) / 1024.0, static_cast<double>(r.mem.heldKB) / 1024.0);
}

// Moves this process (and so what it starts from now on) off the first CPU it
// may run on and returns that CPU; nullopt when it may run on fewer than two.
std::optional<int> keepFirstCpuApart() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return std::nullopt;
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_CLR(first, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return first;
}

bool runOnlyOn(int64_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(static_cast<pid_t>(pid), sizeof set, &set) == 0;
}

// A comment line on the shared ss-server during the streams: a server that has
// a whole CPU's share bounds the stream, whichever client it serves.
std::string serverLine(const std::string& method, const PathResult& ours, const PathResult& theirs,
                       bool downOnly) {
  auto part = [&](const char* name, const Transfer& a, const Transfer& b) {
    return printed("%s: CPU share %.2f / %.2f, preempted per MB %.1f / %.1f", name, a.serverShare,
                   b.serverShare, a.serverPreemptsPerMB, b.serverPreemptsPerMB);
  };
  return "# " + method + " ss-server during the streams, vantik / ss-tunnel: " +
         (downOnly ? "" : part("up", ours.up, theirs.up) + "; ") +
         part("down", ours.down, theirs.down);
}

// The method's figures in the machine-readable result; the baseline is
// ss-tunnel with the same method in the same run.
void addResults(bench::ResultWriter& out, const std::string& method, const PathResult& ours,
                const PathResult& theirs, bool downOnly) {
  auto add = [&](const char* id, const char* label, double v, double base, const char* unit,
                 bool lower) {
    out.add({.measure = std::string("proxy.") + id + "." + method,
             .label = std::string(label) + ", " + method,
             .value = v,
             .unit = unit,
             .baseline = base,
             .baselineName = "ss-tunnel",
             .lowerIsBetter = lower});
  };
  auto cpu = [](const Transfer& t) { return t.userPerGB + t.sysPerGB; };
  if (!downOnly) {
    add("up_gbps", "Proxied upload", ours.up.gbps, theirs.up.gbps, "Gbit/s", false);
    add("up_cpu_s_per_gb", "CPU per GB uploaded", cpu(ours.up), cpu(theirs.up), "s/GB", true);
  }
  add("down_gbps", "Proxied download", ours.down.gbps, theirs.down.gbps, "Gbit/s", false);
  add("down_cpu_s_per_gb", "CPU per GB downloaded", cpu(ours.down), cpu(theirs.down), "s/GB", true);
  if (downOnly) return;
  add("conns_per_s", "New connections per second", ours.conns.perSecond, theirs.conns.perSecond,
      "conns/s", false);
  add("rss_idle_mib", "Resident memory idle", static_cast<double>(ours.mem.idleKB) / 1024.0,
      static_cast<double>(theirs.mem.idleKB) / 1024.0, "MiB", true);
  add("rss_loaded_mib", "Resident memory with 1000 connections",
      static_cast<double>(ours.mem.heldKB) / 1024.0,
      static_cast<double>(theirs.mem.heldKB) / 1024.0, "MiB", true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: proxy_bench RESULT-FILE [iperf-seconds] [--method M] [--down] "
                 "[--rounds N] [--perf PERF-DATA] [--perf-up PERF-DATA] "
                 "[--perf-conns PERF-DATA] [--server-apart] [--congestion NAME]\n");
    return 2;
  }
  int seconds = 5, rounds = 4;
  bool downOnly = false, serverApart = false;
  std::string onlyMethod, perfData, perfUpData, perfConnsData, congestion;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--down") {
      downOnly = true;
    } else if (a == "--method" && i + 1 < argc) {
      onlyMethod = argv[++i];
    } else if (a == "--perf" && i + 1 < argc) {
      perfData = argv[++i];
    } else if (a == "--perf-up" && i + 1 < argc) {
      perfUpData = argv[++i];
    } else if (a == "--perf-conns" && i + 1 < argc) {
      perfConnsData = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--server-apart") {
      serverApart = true;
    } else if (a == "--congestion" && i + 1 < argc) {
      congestion = argv[++i];
    } else {
      seconds = std::atoi(a.c_str());
    }
  }
  if (std::string why =
          enterTestNamespaces({.loopbackUp = true,
                               .needTun = true,
                               .tools = {"ip", "ss-server", "ss-tunnel", "iperf3", "python3"}});
      !why.empty()) {
    std::fprintf(stderr, "proxy_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  // With --server-apart, ss-server gets the first CPU and everything else
  // (this program and what it starts) the others.
  std::optional<int> serverCpu;
  if (serverApart) {
    serverCpu = keepFirstCpuApart();
    if (!serverCpu) {
      std::fprintf(stderr, "proxy_bench: --server-apart needs two CPUs to run on\n");
      return 1;
    }
  }
  rlimit files{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &files);
  const auto tmp = makeTempDir("vantik-proxybench-");
  Topology net;
  if (std::string why = net.build(tmp); !why.empty()) {
    std::fprintf(stderr, "proxy_bench: test internet: %s\n", why.c_str());
    return 1;
  }
  // The machine's and the internet's TCP congestion control: the one given, or
  // what the namespaces took from the host. The servers' pacing depends on it.
  if (!congestion.empty()) {
    const std::string set = "sysctl -qw net.ipv4.tcp_congestion_control=" + congestion;
    const bool plainName = std::all_of(congestion.begin(), congestion.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
    });
    if (!plainName || run(set).status != 0 || run(net.inInternet(set)).status != 0) {
      std::fprintf(stderr, "proxy_bench: congestion control %s is not available\n",
                   congestion.c_str());
      return 1;
    }
  }
  const std::string ccFile = "/proc/sys/net/ipv4/tcp_congestion_control";
  const std::string cc = firstLine(ccFile),
                    serverCc = capture(net.inInternet("head -n1 " + ccFile + " | tr -d '\\n'"));
  ChildProcess iperfServer = net.startInInternet(
      {"iperf3", "-s", "-B", T::web4, "-p", std::to_string(kIperfPort)}, tmp / "iperf3.log");
  AnswerServer answers(net.internetNamespace(), T::web4, kAnswerPort);
  HoldServer holder(net.internetNamespace(), T::web4, kHoldPort);
  if (!answers.ok() || !holder.ok()) {
    std::fprintf(stderr, "proxy_bench: servers in the test internet failed\n");
    return 1;
  }

  std::vector<std::string> lines;
  bench::ResultWriter results(argv[1], "proxy_bench");
  for (const std::string method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    if (!onlyMethod.empty() && method != onlyMethod) continue;
    ChildProcess server = net.startInInternet(
        {"ss-server", "-s", T::server4, "-p", "8388", "-k", kPassword, "-m", method},
        tmp / ("ss-server-" + method + ".log"));
    if (!eventuallyListening(net, 8388)) {
      std::fprintf(stderr, "proxy_bench: ss-server did not start\n");
      return 1;
    }
    if (serverCpu && !runOnlyOn(server.pid(), *serverCpu)) {
      std::fprintf(stderr, "proxy_bench: pinning ss-server to CPU %d failed\n", *serverCpu);
      return 1;
    }
    auto key = parseShadowsocks(
        format("ss://%s:%s@%s:8388#Bench", method, "bench%20password", T::server4));
    if (!key) {
      std::fprintf(stderr, "proxy_bench: %s\n", key.error().message().c_str());
      return 1;
    }
    // The engine writes the resolved address into the outbound.
    if (JsonValue* settings = key->Outbound.find("settings")) {
      if (JsonValue* servers = settings->find("servers"); servers && servers->isArray()) {
        servers->asArray().front().set("address", std::string(T::server4));
      }
    }
    auto doc = coreConfig(key->Outbound, "Vantik Bench", {}, "");
    CoreChild core;
    if (!doc || !core.start(VANTIK_ENGINE, *doc, (tmp / "core.log").string())) {
      std::fprintf(stderr, "proxy_bench: core child: %s\n", core.verdict().c_str());
      return 1;
    }
    if (!routeIntoTunnel(T::web4)) {
      std::fprintf(stderr, "proxy_bench: tunnel device setup failed\n");
      return 1;
    }
    auto tunnel = [&](uint16_t local, uint16_t remote) {
      return ChildProcess::spawn(
          {"ss-tunnel", "-s", T::server4, "-p", "8388", "-k", kPassword, "-m", method, "-b",
           "127.0.0.1", "-l", std::to_string(local), "-L", format("%s:%d", T::web4, remote)},
          tmp / "ss-tunnel.log");
    };
    ChildProcess bulk = tunnel(kTunnelIperf, kIperfPort);
    ChildProcess answer = tunnel(kTunnelAnswer, kAnswerPort);
    ChildProcess hold = tunnel(kTunnelHold, kHoldPort);
    for (uint16_t p : {kTunnelIperf, kTunnelAnswer, kTunnelHold}) {
      if (!waitForTcpPort("127.0.0.1", p, std::chrono::seconds(5))) {
        std::fprintf(stderr, "proxy_bench: ss-tunnel did not start\n");
        return 1;
      }
    }
    // Runs measure, the core child profiled into data (unless empty) meanwhile;
    // perf writes its data when stopped (SIGTERM).
    auto profiled = [&](const std::string& data, const std::function<void()>& measure) {
      std::optional<ChildProcess> perf;
      if (!data.empty()) {
        perf = ChildProcess::spawn({"perf", "record", "-F", "999", "--call-graph", "dwarf,16384",
                                    "-o", data, "-p", std::to_string(core.pid())},
                                   tmp / "perf.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      measure();
      if (perf) perf->stop();
    };
    PathResult ours, theirs;
    if (!downOnly) {
      ours.mem = memory(T::web4, kHoldPort, core.pid(), holder);
      theirs.mem = memory("127.0.0.1", kTunnelHold, hold.pid(), holder);
    }
    // Each figure is taken once per round, the two paths back to back, the
    // one that goes first alternating; the table shows each figure's median.
    std::vector<Transfer> oursUp, oursDown, theirsUp, theirsDown;
    std::vector<Conns> oursConns, theirsConns;
    for (int round = 0; round < rounds; ++round) {
      const bool oursFirst = round % 2 == 0;
      auto both = [&](const std::function<void()>& a, const std::function<void()>& b) {
        if (oursFirst) {
          a();
          b();
        } else {
          b();
          a();
        }
      };
      for (const bool down : {false, true}) {
        if (!down && downOnly) continue;
        auto& ours = down ? oursDown : oursUp;
        auto& theirs = down ? theirsDown : theirsUp;
        const std::string perf = round != 0 ? std::string() : down ? perfData : perfUpData;
        both(
            [&] {
              profiled(perf, [&] {
                ours.push_back(iperf(T::web4, kIperfPort, down, seconds, core.pid(), server.pid()));
              });
            },
            [&] {
              theirs.push_back(
                  iperf("127.0.0.1", kTunnelIperf, down, seconds, bulk.pid(), server.pid()));
            });
      }
      if (!downOnly) {
        both(
            [&] {
              profiled(round == 0 ? perfConnsData : "",
                       [&] { oursConns.push_back(connRate(T::web4, kAnswerPort, core.pid())); });
            },
            [&] { theirsConns.push_back(connRate("127.0.0.1", kTunnelAnswer, answer.pid())); });
      }
    }
    ours.up = median(oursUp);
    ours.down = median(oursDown);
    ours.conns = median(oursConns);
    theirs.up = median(theirsUp);
    theirs.down = median(theirsDown);
    theirs.conns = median(theirsConns);
    lines.push_back(row(method, "vantik", ours));
    lines.push_back(row(method, "ss-tunnel", theirs));
    if (!downOnly) {
      lines.push_back(
          printed("# %s idle RSS, private / mapped files (MiB): vantik %.1f / %.1f, "
                  "ss-tunnel %.1f / %.1f",
                  method.c_str(), ours.mem.idleAnonKB / 1024.0, ours.mem.idleFileKB / 1024.0,
                  theirs.mem.idleAnonKB / 1024.0, theirs.mem.idleFileKB / 1024.0));
    }
    lines.push_back(
        printed("%-22s ratio      up %.2fx Gbit/s %.2fx CPU/GB | down %.2fx Gbit/s "
                "%.2fx CPU/GB | conns/s %.2fx",
                method.c_str(), ours.up.gbps / std::max(theirs.up.gbps, 1e-9),
                (ours.up.userPerGB + ours.up.sysPerGB) /
                    std::max(theirs.up.userPerGB + theirs.up.sysPerGB, 1e-9),
                ours.down.gbps / std::max(theirs.down.gbps, 1e-9),
                (ours.down.userPerGB + ours.down.sysPerGB) /
                    std::max(theirs.down.userPerGB + theirs.down.sysPerGB, 1e-9),
                ours.conns.perSecond / std::max(theirs.conns.perSecond, 1e-9)));
    lines.push_back(
        roundRatios(method, oursUp, theirsUp, oursDown, theirsDown, oursConns, theirsConns));
    lines.push_back(serverLine(method, ours, theirs, downOnly));
    addResults(results, method, ours, theirs, downOnly);
    std::fprintf(stderr, "%s done\n", method.c_str());
  }
  net.tearDown();

  std::ofstream out(argv[1]);
  const std::string head =
      printed(
          "# medians of %d rounds, the paths alternating which goes first; one iperf3 stream "
          "of %d s per direction; conns: 32 at a time, at most %zu or "
          "%lld s; RSS idle and with %zu TCP connections open\n",
          rounds, seconds, kConnCount, static_cast<long long>(kConnTime.count()), kHeld) +
      (serverCpu
           ? printed("# ss-server alone on CPU %d, everything else on the others\n", *serverCpu)
           : std::string()) +
      printed("# TCP congestion control: %s on the machine, %s in the internet%s\n", cc.c_str(),
              serverCc.c_str(), congestion.empty() ? " (the host's default)" : "") +
      "# CPU: the core child (vantik) or the ss-tunnel process, seconds per GB (user, system)\n"
      "# method                path       upGb/s  usr/GB sys/GB | dnGb/s usr/GB sys/GB | "
      "conns/s us/conn fails | RSS-MB idle held\n";
  out << head;
  std::fputs(head.c_str(), stdout);
  for (const auto& l : lines) {
    out << l << "\n";
    std::printf("%s\n", l.c_str());
  }
  out << "# targets: Gbit/s >= ss-tunnel, CPU/GB <= ss-tunnel, >= 3200 conns/s, RSS <= 8 MB idle, "
         "<= 40 MB with 1000 connections\n";
  return 0;
}
