// One TCP stream each way through the whole proxied tunnel (the product engine
// and its core child, as in tests/proxied2022_test.cc), for each 2022 method
// beside its AEAD counterpart in the same run: the AEAD methods through
// Debian's ss-server, the 2022 methods through the node test server
// (tests/oracle/ss2022_server.mjs). iperf3 moves a fixed amount to and from
// the web address; the figure is the core child's CPU seconds per GB moved,
// with the throughput beside it (the node server, in pure JavaScript, bounds
// the 2022 throughput; the CPU figure is the client's own).
//
// Needs root, node with the @noble packages, ss-server and iperf3.
// Usage: ss2022_tunnel_bench RESULT-FILE [MIB-PER-STREAM]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "bench/result.h"
#include "tests/testutil/child.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/proxied.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/ss2022server.h"
#include "tests/testutil/topology.h"

using namespace vantik;
using namespace vantik::testutil;
using T = TestInternet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures what a proxied tunnel costs in CPU time and how fast it runs, for three pairs of
// ciphers. For each half of a pair, main starts a server in the test internet and hands a link
// with its password to a new engine, whose core child is then timed during an upload and a
// download. Failures travel as text inside the figures, so a method that fails leaves the others
// running, and a pair reaches the result writer when both halves worked. The namespaces must be
// entered first, then the topology built, then the shared iperf3 sink started.
constexpr int kAeadPort = 8388;
constexpr int kPort2022 = 8389;

// The defaults double as the result of a failed transfer: a CPU figure of -1 cannot be mistaken
// for a measured one.
struct Direction {
  double cpuPerGB = -1;
  double mbPerSecond = 0;
};

// The error text is the first member on purpose: returning a braced string fills it and leaves
// both directions at their defaults. An empty text means success.
struct Figures {
  std::string error;
  Direction up, down;
};

// Moves mib MiB with iperf3 (reverse: from the web address to the machine)
// and measures the core child meanwhile.
Direction measure(int64_t core, size_t mib, bool reverse) {
  // The child's CPU counter is a running total, so the cost of one transfer is the difference of
  // two readings taken around it.
  const double cpu0 = cpuSeconds(core);
  const auto t0 = Clock::now();
  // The 120 second limit ends a stalled transfer with a nonzero status, which the check below
  // turns into the default figures. The wall time covers the whole client run, its start and
  // connection setup included.
  const Ran r = run(format("timeout 120 iperf3 -c %s -n %sM %s", T::web4, std::to_string(mib),
                           reverse ? "-R" : ""));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(core) - cpu0;
  if (r.status != 0) return {};
  const double bytes = double(mib) * 1024 * 1024;
  // Sizes go in as MiB but results are per decimal GB and MB. With 128 MiB (134217728 bytes), 0.5
  // CPU seconds and 2 seconds of wall time, this gives about 3.73 s/GB and 67.1 MB/s.
  return {cpu * 1e9 / bytes, bytes / wall / 1e6};
}

Figures throughTunnel(const fs::path& tmp, const std::string& key, size_t mib) {
  Figures f;
  EngineDriver engine(VANTIK_ENGINE, tmp / "engine", provider());
  if (!engine.ready()) return {"the engine did not start"};
  const JsonValue status = connectShadowsocks(engine, key);
  if (str(status, "state") != "connected") return {"connect: " + writeJson(status)};
  const auto cores = coreChildren(engine.pid());
  // Exactly one child is required, because the CPU time is read from a single process id.
  if (cores.size() != 1) return {"no core child"};
  // The directions run one after the other through the same core child, so their CPU readings do
  // not overlap.
  f.up = measure(cores[0], mib, false);
  f.down = measure(cores[0], mib, true);
  engine.command("disconnect");
  return f;
}

// Returns n random bytes as standard Base64. That alphabet contains '+' and '/', so the text must
// be percent-encoded before it goes into a link.
std::string randomKey(size_t n) {
  std::random_device rd;
  std::string key(n, '\0');
  for (char& b : key) b = char(rd());
  return base64::encode(key, base64::Alphabet::Standard, true);
}

// Formats one line of the table. The order of the four numbers must match the header that main
// writes: CPU up, CPU down, throughput up, throughput down.
std::string row(const std::string& name, const Figures& f) {
  if (!f.error.empty()) return name + ": " + f.error + "\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-30s %10.2f %10.2f %10.1f %10.1f\n", name.c_str(),
                f.up.cpuPerGB, f.down.cpuPerGB, f.up.mbPerSecond, f.down.mbPerSecond);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ss2022_tunnel_bench RESULT-FILE [MIB-PER-STREAM]\n");
    return 2;
  }
  // Resolved against the current directory before the namespaces are entered, so a later change of
  // directory cannot redirect the output.
  const fs::path result = fs::absolute(argv[1]);
  const size_t mib = argc > 2 ? std::stoul(argv[2]) : 128;
  std::string skip = enterTestNamespaces({.mounts = true,
                                          .tmpfsRun = true,
                                          .tmpfsRegistry = true,
                                          .loopbackUp = true,
                                          .needTun = true,
                                          .tools = {"ip", "node", "ss-server", "iperf3"}});
  if (skip.empty() && !Ss2022Server::available(NOBLE_DIR)) skip = "needs the @noble packages";
  if (!skip.empty()) {
    std::fprintf(stderr, "ss2022_tunnel_bench: %s\n", skip.c_str());
    return 1;
  }
  const fs::path tmp = makeTempDir("vantik-ss2022-tunnel-bench-");
  Topology net;
  if (std::string why = net.build(tmp); !why.empty()) {
    std::fprintf(stderr, "ss2022_tunnel_bench: test internet: %s\n", why.c_str());
    return 1;
  }
  // One sink serves all the transfers. It listens on iperf3's default port 5201, which is why the
  // client command names no port.
  ChildProcess sink = net.startInInternet({"iperf3", "-s", "-B", T::web4}, tmp / "iperf3.log");
  // With -H, ss prints no header, so any output at all means that the listener exists.
  eventually([&] { return run(net.inInternet("ss -Htln sport = :5201")).out.size() > 0; });

  struct Pair {
    const char* aead;
    const char* m2022;
    // Key length in bytes, which has to fit the 2022 method: 16 for its AES-128 variant, 32 for
    // the other two.
    size_t keySize;
  };
  const Pair pairs[] = {{"aes-128-gcm", "2022-blake3-aes-128-gcm", 16},
                        {"aes-256-gcm", "2022-blake3-aes-256-gcm", 32},
                        {"chacha20-ietf-poly1305", "2022-blake3-chacha20-poly1305", 32}};
  std::ofstream out(result);
  std::string report = format("%s MiB each way; the core child's CPU per GB and the throughput\n",
                              std::to_string(mib));
  report += "method                           up s/GB  down s/GB    up MB/s  down MB/s\n";
  bench::ResultWriter results(result.string(), "ss2022_tunnel_bench");
  for (const Pair& p : pairs) {
    Figures aead, f2022;
    {
      ChildProcess server =
          net.startInInternet({"ss-server", "-s", T::server4, "-b", T::server4, "-p",
                               std::to_string(kAeadPort), "-k", "bench password", "-m", p.aead},
                              tmp / (std::string("ss-server-") + p.aead + ".log"));
      // The port in this text is kAeadPort written out, so the two have to change together.
      eventually([&] { return run(net.inInternet("ss -Htln sport = :8388")).out.size() > 0; });
      // The password is the percent-encoded form of the one given to ss-server above; a literal
      // space would not be valid in the link.
      const std::string key =
          format("ss://%s:%s@%s:%d#Bench", p.aead, "bench%20password", T::server4, kAeadPort);
      aead = throughTunnel(tmp / p.aead, key, mib);
      report += row(p.aead, aead);
    }
    {
      const std::string password = randomKey(p.keySize);
      Ss2022Server server(net, NOBLE_DIR, p.m2022, password, kPort2022,
                          tmp / (std::string("ss2022-server-") + p.m2022 + ".log"));
      const std::string key =
          format("ss://%s:%s@%s:%d#Bench", p.m2022, percentEncode(password), T::server4, kPort2022);
      if (server.ready()) {
        f2022 = throughTunnel(tmp / p.m2022, key, mib);
        report += row(p.m2022, f2022);
      } else {
        // The text is stored as well as printed, because the check after this block reads it to
        // leave the pair out of the results.
        f2022.error = "the test server did not start";
        report += std::string(p.m2022) + ": the test server did not start\n";
      }
    }
    // Each result carries the AEAD figure as its baseline, so both halves are needed.
    if (aead.error.empty() && f2022.error.empty()) {
      // The first entry spells out the tuple type and the others convert to it. The last field is
      // true for CPU cost, where less is better, and false for throughput.
      for (const auto& [id, label, unit, ours, base, lower] :
           {std::tuple{"tunnel_up_cpu_s_per_gb", "core CPU per GB up", "s/GB", f2022.up.cpuPerGB,
                       aead.up.cpuPerGB, true},
            {"tunnel_down_cpu_s_per_gb", "core CPU per GB down", "s/GB", f2022.down.cpuPerGB,
             aead.down.cpuPerGB, true},
            {"tunnel_up_mb_per_s", "tunnel upload", "MB/s", f2022.up.mbPerSecond,
             aead.up.mbPerSecond, false},
            {"tunnel_down_mb_per_s", "tunnel download", "MB/s", f2022.down.mbPerSecond,
             aead.down.mbPerSecond, false}}) {
        results.add({.measure = std::string("ss2022.") + id + "." + p.m2022,
                     .label = std::string(p.m2022) + " " + label,
                     .value = ours,
                     .unit = unit,
                     .baseline = base,
                     .baselineName = std::string(p.aead) + " through the same tunnel",
                     .lowerIsBetter = lower});
      }
    }
    // Written and flushed after each pair, then cleared, so finished pairs are kept if a later one
    // stops the program and no line appears twice.
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    out << report << std::flush;
    report.clear();
  }
  sink.stop();
  net.tearDown();
  std::error_code ec;
  // The overload with an error code does not throw for a file that cannot be removed, so cleanup
  // does not change the outcome.
  fs::remove_all(tmp, ec);
  return 0;
}
