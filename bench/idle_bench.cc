// Wake-ups and resident memory of the engine with no traffic, in each of its
// modes: disconnected, DNS-only mode and connected through the proxy core.
//
// In the shared test internet (tests/testutil/topology.h): this process is the
// machine; the product engine runs as a user meets it (tests/testutil/engine.h),
// driven with signed requests. DNS-only mode asks a dnsdist serving DoH at
// doh.test (23.45.67.89:443 in the internet namespace) with a certificate of a
// CA made here, the only one the machine's trust store holds; the proxied mode
// connects with an ss key to ss-server at 5.6.7.8.
//
// Per mode: once connected, the engine is left alone for kSettle, then the
// context switches (voluntary and involuntary) of every thread of the engine
// and of its core child are summed from /proc/<pid>/task/*/status over
// kWindow; each one is a wake-up of that thread. Resident memory (VmRSS) is
// read at the end of the window. Through the proxy core the tunnel is measured
// with no flow, with one idle TCP connection held open through it, and after
// such connections ended from the server's side first (the tunnel's end of
// each then waits out TIME_WAIT). The busiest threads are listed under the
// table by name, so a periodic timer shows where it lives.
//
// Usage: idle_bench RESULT-FILE [window-seconds]   (as root; skipped otherwise)
//   VANTIK_BENCH_SMAPS=DIR: the idle memory maps of the engine and the core
//   child (proxied, no flow) are written to DIR.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "bench/connload.h"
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
#include "tests/testutil/ssserver.h"
#include "tests/testutil/testca.h"
#include "tests/testutil/topology.h"

using namespace vantik;
using namespace vantik::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using T = TestInternet;

namespace {

constexpr auto kSettle = 3s;
constexpr const char* kPassword = "idle password";
constexpr uint16_t kHoldPort = 7101;
constexpr size_t kHeld = 4;

template <class... A>
std::string printed(const char* fmt, A... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

struct ThreadSample {
  std::string name;
  long long switches = 0;
};
// Per thread id: its name and its context switches so far.
using Sample = std::map<long, ThreadSample>;

Sample sample(int64_t pid) {
  Sample s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return s;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    ThreadSample t;
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Name:", 0) == 0) {
        t.name = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                 line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.switches += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
    s[std::atol(e->d_name)] = t;
  }
  ::closedir(d);
  return s;
}

struct Measured {
  double perSecond = 0;
  long threads = 0;
  long rssKB = -1;
  std::vector<std::pair<double, std::string>> busiest;  // per second, "name/tid"
  bool ok = false;
};

// Wake-ups of every thread of the processes over the window, measured side by
// side.
std::vector<Measured> measure(const std::vector<int64_t>& pids, std::chrono::seconds window) {
  std::vector<Sample> before;
  for (int64_t p : pids) before.push_back(sample(p));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<Measured> out;
  for (size_t i = 0; i < pids.size(); ++i) {
    Sample after = sample(pids[i]);
    Measured m;
    m.ok = !after.empty();
    m.rssKB = statusKB(pids[i], "VmRSS");
    m.threads = static_cast<long>(after.size());
    long long total = 0;
    for (const auto& [tid, t] : after) {
      auto was = before[i].find(tid);
      const long long d = t.switches - (was == before[i].end() ? 0 : was->second.switches);
      total += d;
      if (d > 0) {
        m.busiest.emplace_back(static_cast<double>(d) / secs, t.name + "/" + std::to_string(tid));
      }
    }
    std::sort(m.busiest.rbegin(), m.busiest.rend());
    if (m.busiest.size() > 4) m.busiest.resize(4);
    m.perSecond = static_cast<double>(total) / secs;
    out.push_back(m);
  }
  return out;
}

// The printed table, and the figures for the benchmark table: ids
// idle.wakeups_per_s.MODE.PROCESS and idle.rss_mib.MODE.PROCESS, where MODE is
// the id of the mode (no baseline: the goal is at most one wake-up a second).
struct Report {
  explicit Report(bench::ResultWriter* figures) : figures(figures) {}
  bench::ResultWriter* figures;
  std::vector<std::string> rows, details;
  void add(const std::string& mode, const std::string& id, const std::string& process,
           const Measured& m) {
    if (!m.ok) {
      rows.push_back(printed("%-12s %-7s %s", mode.c_str(), process.c_str(), "(not running)"));
      return;
    }
    const std::string subject = mode + ", " + process;
    figures->add({.measure = "idle.wakeups_per_s." + id + "." + process,
                  .label = "Wake-ups per second idle, " + subject,
                  .value = m.perSecond,
                  .unit = "1/s",
                  .lowerIsBetter = true,
                  .note = "goal: at most 1"});
    figures->add({.measure = "idle.rss_mib." + id + "." + process,
                  .label = "Resident memory idle, " + subject,
                  .value = static_cast<double>(m.rssKB) / 1024.0,
                  .unit = "MiB",
                  .lowerIsBetter = true,
                  .note = process == "core" ? "goal: at most 8" : ""});
    rows.push_back(printed("%-12s %-7s %9.2f %7ld %8.1f", mode.c_str(), process.c_str(),
                           m.perSecond, m.threads, static_cast<double>(m.rssKB) / 1024.0));
    std::string d = printed("# %s %s busiest:", mode.c_str(), process.c_str());
    for (const auto& [rate, who] : m.busiest) d += printed(" %s %.2f/s", who.c_str(), rate);
    details.push_back(d);
  }
};

void settle() { std::this_thread::sleep_for(kSettle); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: idle_bench RESULT-FILE [window-seconds]\n");
    return 2;
  }
  const std::chrono::seconds window(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
  std::ofstream result(argv[1]);
  if (std::string why =
          enterTestNamespaces({.mounts = true,
                               .tmpfsRun = true,
                               .tmpfsRegistry = true,
                               .loopbackUp = true,
                               .needTun = true,
                               .tools = {"ip", "ss-server", "dnsdist", "openssl", "python3"}});
      !why.empty()) {
    result << "idle_bench skipped: " << why << "\n";
    std::fprintf(stderr, "idle_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  const fs::path tmp = makeTempDir("vantik-idlebench-");
  auto fail = [&](const std::string& why) {
    result << "idle_bench: " << why << "\n";
    std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 1;
  };
  Topology net;
  if (std::string why = net.build(tmp); !why.empty()) return fail("test internet: " + why);

  // The DoH server, trusted through a CA of this run.
  TestCA ca;
  ServerCert cert;
  for (const std::string& why : {ca.make(tmp.string()), ca.issue({T::dohName}, "server", &cert)}) {
    if (!why.empty()) return fail("openssl: " + why);
  }
  if (std::string why = trustOnly(ca.certFile(), true); !why.empty()) return fail(why);
  std::ofstream(tmp / "dnsdist.conf") << format(
      "setSecurityPollSuffix('')\nsetACL({'0.0.0.0/0'})\n"
      "addDOHLocal('%s:443', '%s', '%s', '/dns-query')\n"
      "addAction(AllRule(), SpoofAction('192.0.2.1'))\n",
      T::web4, cert.cert, cert.key);
  ChildProcess doh = net.startInInternet(
      {"dnsdist", "--supervised", "--disable-syslog", "-C", (tmp / "dnsdist.conf").string()},
      tmp / "dnsdist.log");
  ChildProcess ss =
      net.startInInternet({"ss-server", "-s", T::server4, "-b", T::server4, "-p", "8388", "-k",
                           kPassword, "-m", "chacha20-ietf-poly1305", "-u"},
                          tmp / "ss-server.log");
  if (!waitForTcpPort(T::web4, 443, 15s)) {
    return fail("dnsdist did not start: " + readFile(tmp / "dnsdist.log"));
  }
  if (!waitForTcpPort(T::server4, 8388, 5s)) return fail("ss-server did not start");
  HoldServer holder(net.internetNamespace(), T::web4, kHoldPort);
  if (!holder.ok()) return fail("the holding server did not start");

  bench::ResultWriter figures(argv[1], "idle_bench");
  Report report(&figures);
  {
    EngineDriver engine(VANTIK_ENGINE, tmp / "engine", provider());
    if (!engine.ready()) return fail("the engine did not start:\n" + engine.diagnostics());
    settle();
    report.add("disconnected", "disconnected", "engine", measure({engine.pid()}, window).front());

    JsonValue reply = engine.request(provider().dnsRequest(
        "connect", format("https://%s/dns-query", T::dohName), unixNow() + 3600));
    JsonValue status;
    engine.statesUntilSettled(&status);
    if (str(status, "state") != "connected") {
      return fail("DNS-only mode did not connect: " + writeJson(status) + "\n" +
                  engine.diagnostics() +
                  "\ndig: " + capture(format("dig +time=2 +tries=1 @1.1.1.1 %s", T::dohName)));
    }
    settle();
    report.add("dns-only", "dnsonly", "engine", measure({engine.pid()}, window).front());
    engine.command("disconnect");

    status = connectShadowsocks(engine, format("ss://chacha20-ietf-poly1305:%s@%s:8388#Idle",
                                               percentEncode(kPassword), T::server4));
    if (str(status, "state") != "connected") {
      return fail("the proxied tunnel did not connect: " + writeJson(status) + "\n" +
                  engine.diagnostics());
    }
    const auto children = coreChildren(engine.pid());
    if (children.size() != 1) return fail("no core child");
    settle();
    auto both = measure({engine.pid(), children.front()}, window);
    report.add("proxied-ss", "proxied", "engine", both[0]);
    report.add("proxied-ss", "proxied", "core", both[1]);
    // With VANTIK_BENCH_SMAPS=DIR, the memory maps of both processes, idle,
    // go to DIR (where the resident memory lies).
    if (const char* dir = std::getenv("VANTIK_BENCH_SMAPS")) {
      std::ofstream(fs::path(dir) / "engine.smaps")
          << readFile(format("/proc/%d/smaps", engine.pid()));
      std::ofstream(fs::path(dir) / "core.smaps")
          << readFile(format("/proc/%d/smaps", children.front()));
    }

    HeldConns conns = openHeld(T::web4, kHoldPort, 1);
    if (holder.waitFor(1, 5s) != 1) return fail("the held connection did not arrive");
    settle();
    both = measure({engine.pid(), children.front()}, window);
    report.add("ss+1 idle", "proxied_held", "engine", both[0]);
    report.add("ss+1 idle", "proxied_held", "core", both[1]);
    conns.close();
    holder.closeAll();

    HeldConns ended = openHeld(T::web4, kHoldPort, kHeld);
    holder.waitFor(kHeld, 5s);
    holder.closeAll();  // the server ends first
    std::this_thread::sleep_for(500ms);
    ended.close();
    settle();
    both = measure({engine.pid(), children.front()}, window);
    report.add("ss+closed", "proxied_timewait", "engine", both[0]);
    report.add("ss+closed", "proxied_timewait", "core", both[1]);
    engine.command("disconnect");
  }
  net.tearDown();
  std::error_code ec;
  fs::remove_all(tmp, ec);

  std::string text = printed(
      "# idle, no traffic: %llds per mode after %llds to settle; wake-ups = context switches of "
      "all threads (/proc/PID/task/*/status)\n"
      "# mode       process wakeups/s threads   RSS-MB\n",
      static_cast<long long>(window.count()),
      static_cast<long long>(std::chrono::seconds(kSettle).count()));
  for (const auto& r : report.rows) text += r + "\n";
  for (const auto& d : report.details) text += d + "\n";
  text += "# targets: <= 1 wake-up/s per process in every mode; core RSS <= 8 MB idle\n";
  result << text;
  std::fputs(text.c_str(), stdout);
  return 0;
}
