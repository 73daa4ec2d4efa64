// Soak: the product engine, driven over its control socket in the test
// internet (tests/testutil/topology.h), goes through many connect and
// disconnect cycles, alternating Shadowsocks (Debian's ss-server), DNS-only
// mode (dnsdist as the provider's DoH server) and VLESS over REALITY (the
// VLESS test server), each carrying a little checked traffic. Then as many
// connects that supersede each other, half of them while the previous one is
// still connecting, and one disconnect. After each phase nothing may be left:
// no child process, link, route, policy rule, adapter or name resolution
// rule; the engine's descriptors and threads are back where they were and
// its resident memory has grown by less than 1 MB since the warm-up.
// Optionally a connected tunnel then carries mixed traffic for some minutes
// (soaktraffic.cc).
//
//   soak [--cycles N] [--warmup N] [--phases cycles,supersede] [--minutes M]
//        [--hold ss|vless] [--out FILE | FILE]
//
// Figures go to standard output and to the results file. Exit status: 0
// when every check held, 1 when one failed, 77 when the environment is
// missing (not root, no TUN device, a tool missing). Linux only; needs root.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/soak.h"
#include "tests/testutil/dnsdist.h"
#include "tests/testutil/internetservers.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"

namespace vantik::soak {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using namespace std::chrono_literals;

constexpr int kSkipped = 77;
constexpr long kRssGrowthLimitKB = 1024;
constexpr int kMaxFailures = 5;  // a phase stops after this many failed cycles
constexpr int kTrendEvery = 100;

struct Options {
  int cycles = 1000;
  int warmup = 6;
  double minutes = 0;
  Kind hold = Kind::Shadowsocks;
  std::string out = "soak-results.txt";
  bool cyclePhase = true, supersedePhase = true;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--cycles" && more) {
      o->cycles = std::stoi(argv[++i]);
    } else if (a == "--warmup" && more) {
      o->warmup = std::stoi(argv[++i]);
    } else if (a == "--minutes" && more) {
      o->minutes = std::stod(argv[++i]);
    } else if (a == "--hold" && more) {
      const std::string k = argv[++i];
      if (k != "ss" && k != "vless") return false;
      o->hold = k == "ss" ? Kind::Shadowsocks : Kind::Vless;
    } else if (a == "--phases" && more) {
      const std::string p = argv[++i];
      o->cyclePhase = p.find("cycles") != std::string::npos;
      o->supersedePhase = p.find("supersede") != std::string::npos;
    } else if (a == "--out" && more) {
      o->out = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      o->out = a;
    } else {
      return false;
    }
  }
  return o->cycles >= 0 && o->warmup >= 0 && o->minutes >= 0;
}

std::string dnsdistConfig(const fs::path& d) {
  return format(
      "setSecurityPollSuffix('')\n"
      "setACL({'0.0.0.0/0'})\n"
      "setLocal('%s:53')\n"
      "addDOHLocal('%s:443', '%s', '%s', {'/dns-query'})\n"
      "addAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n"
      "addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n",
      "10.90.0.1", "10.90.0.1", (d / "server.crt").string(), (d / "server.key").string());
}

// The provider's DoH server on the machine's loopback (DNS-only mode does
// not reroute traffic, so it is reached directly), trusted through a test CA.
std::string startDoh(const fs::path& tmp, ChildProcess* dnsdist) {
  if (Ran r = run("ip addr add 10.90.0.1/32 dev lo"); r.status != 0) return "loopback: " + r.out;
  TestCA ca;
  if (std::string why = ca.make(tmp.string()); !why.empty()) return why;
  if (std::string why = ca.issue({"doh.test"}, "server", nullptr); !why.empty()) return why;
  if (std::string why = trustOnly(ca.certFile(), true); !why.empty()) return why;
  return startDnsdist(tmp.string(), "dnsdist", dnsdistConfig(tmp), {"10.90.0.1:443"}, dnsdist);
}

struct PhaseResult {
  std::string name;
  int cycles = 0;
  double seconds = 0;
  ProcSample before, after;
  std::vector<std::string> failures;
  int failedCycles = 0;
  std::vector<long> trendKB;  // resident memory every kTrendEvery cycles
};

void report(const PhaseResult& r, std::ostream& out) {
  out << strf(
             "%s: cycles %d, %.1f s, %.2f cycles/s, rss %ld -> %ld kB (%+ld), fds %ld -> %ld, "
             "threads %ld -> %ld, %s",
             r.name.c_str(), r.cycles, r.seconds, r.seconds > 0 ? r.cycles / r.seconds : 0.0,
             r.before.rssKB, r.after.rssKB, r.after.rssKB - r.before.rssKB, r.before.counts.fds,
             r.after.counts.fds, r.before.counts.threads, r.after.counts.threads,
             r.failures.empty() ? "ok" : "FAILED")
      << "\n";
  if (!r.trendKB.empty()) {
    out << "  " << r.name << ": rss every " << kTrendEvery << " cycles (kB):";
    for (long kb : r.trendKB) out << " " << kb;
    out << "\n";
  }
  for (const auto& f : r.failures) out << "  " << r.name << ": " << f << "\n";
}

class Soak {
 public:
  Soak(EngineDriver& engine, const World& w, std::vector<std::string> clean)
      : engine_(engine), w_(w), clean_(std::move(clean)) {}

  // A connect of kind k; when settle, waits until it is no longer
  // "connecting" and checks that it connected and carries traffic.
  bool connect(Kind k, bool settle, PhaseResult& r, int cycle) {
    const JsonValue reply = engine_.request(connectRequest(w_, k));
    if (str(reply, "state") != "connecting") {
      return fail(r, cycle, k, "connect reply " + writeJson(reply));
    }
    if (!settle) return true;
    JsonValue status;
    engine_.statesUntilSettled(&status);
    if (str(status, "state") != "connected" || str(status, "protocol") != protocolOf(k)) {
      return fail(r, cycle, k, "status " + writeJson(status));
    }
    if (std::string why = checkTraffic(k); !why.empty()) return fail(r, cycle, k, why);
    return true;
  }

  bool disconnect(PhaseResult& r, int cycle, Kind k) {
    const JsonValue reply = engine_.command("disconnect");
    if (str(reply, "state") != "disconnected") {
      return fail(r, cycle, k, "disconnect reply " + writeJson(reply));
    }
    return true;
  }

  // Once disconnected: the engine settled, and everything it leaves checked.
  ProcSample settled(PhaseResult& r, const ProcSample* want) {
    if (want != nullptr) {
      engine_.countsReaching(want->counts);
    } else {
      engine_.settledCounts();
    }
    for (const auto& l : leftovers(engine_, clean_)) r.failures.push_back(l);
    return sampleOf(engine_.pid());
  }

  // Connect, traffic, disconnect; the figures from the end of the warm-up.
  PhaseResult cycles(int n, int warmup) {
    PhaseResult r{.name = "connect-disconnect"};
    warmup = std::min(warmup, n);
    auto t0 = Clock::now();
    r.before = settled(r, nullptr);
    for (int i = 0; i < n && r.failedCycles < kMaxFailures; ++i) {
      const Kind k = Kind(i % 3);
      if (connect(k, true, r, i)) disconnect(r, i, k);
      if ((i + 1) % kTrendEvery == 0) r.trendKB.push_back(sampleOf(engine_.pid()).rssKB);
      if (i + 1 == warmup) {
        r.before = settled(r, nullptr);
        t0 = Clock::now();
      }
    }
    r.cycles = n - warmup;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.after = settled(r, &r.before);
    check(r);
    return r;
  }

  // Connects that supersede each other: every other one while the one before
  // is still connecting, the rest once it connected (and carried traffic);
  // then one disconnect.
  PhaseResult supersede(int n) {
    PhaseResult r{.name = "supersede"};
    r.before = settled(r, nullptr);
    const auto t0 = Clock::now();
    Kind last = Kind::Shadowsocks;
    for (int i = 0; i < n && r.failedCycles < kMaxFailures; ++i) {
      last = Kind(i % 3);
      connect(last, i % 2 == 1 || i == n - 1, r, i);
      if ((i + 1) % kTrendEvery == 0) r.trendKB.push_back(sampleOf(engine_.pid()).rssKB);
    }
    if (n > 0) disconnect(r, n, last);
    r.cycles = n;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.after = settled(r, &r.before);
    check(r);
    return r;
  }

 private:
  static const char* protocolOf(Kind k) {
    return k == Kind::Shadowsocks ? "shadowsocks" : kindName(k);
  }

  bool fail(PhaseResult& r, int cycle, Kind k, const std::string& why) {
    ++r.failedCycles;
    r.failures.push_back(strf("cycle %d (%s): %s", cycle, kindName(k), why.c_str()));
    if (r.failedCycles == 1) std::cerr << engine_.diagnostics() << "\n";
    // Leave a clean state for the next cycle.
    engine_.command("disconnect");
    return false;
  }

  void check(PhaseResult& r) {
    if (r.after.counts.fds != r.before.counts.fds) {
      r.failures.push_back(strf("descriptors %ld -> %ld: %s", r.before.counts.fds,
                                r.after.counts.fds,
                                capture(strf("ls -l /proc/%d/fd", int(engine_.pid()))).c_str()));
    }
    if (r.after.counts.threads != r.before.counts.threads) {
      r.failures.push_back(
          strf("threads %ld -> %ld", r.before.counts.threads, r.after.counts.threads));
    }
    if (r.after.rssKB - r.before.rssKB >= kRssGrowthLimitKB) {
      r.failures.push_back(strf("resident memory grew by %ld kB", r.after.rssKB - r.before.rssKB));
    }
  }

  EngineDriver& engine_;
  const World& w_;
  std::vector<std::string> clean_;
};

int soakMain(const Options& o) {
  const std::string skip = enterTestNamespaces(
      {.mounts = true,
       .tmpfsRun = true,
       .tmpfsRegistry = true,
       .loopbackUp = true,
       .needTun = true,
       .tools = {"ip", "ss-server", "curl", "dig", "python3", "dnsdist", "openssl"}});
  if (!skip.empty()) {
    std::cout << "soak: skipped: " << skip << "\n";
    return kSkipped;
  }
  World w;
  w.tmp = makeTempDir("vantik-soak-");
  Topology net;
  if (std::string why = net.build(w.tmp); !why.empty()) {
    std::cout << "soak: test internet: " << why << "\n";
    return 1;
  }
  w.net = &net;
  ChildProcess dnsdist;
  if (std::string why = startDoh(w.tmp, &dnsdist); !why.empty()) {
    std::cout << "soak: DoH server: " << why << "\n";
    return 1;
  }
  const std::string method = "chacha20-ietf-poly1305";
  ChildProcess ss = startInternetSsServer(net, method, true, w.tmp / "ss-server.log");
  RealityKeys keys;
  ChildProcess vless =
      startInternetVlessServer(net, VLESS_TEST_SERVER, keys, 80, w.tmp / "vless-server.log");
  if (!ss.running() || !vless.running()) {
    std::cout << "soak: servers: " << readFile(w.tmp / "ss-server.log")
              << readFile(w.tmp / "vless-server.log") << "\n";
    return 1;
  }
  w.ssKey = ssKey(method);
  w.vlessKey = vlessKey(keys);

  const std::vector<std::string> clean = systemState();
  EngineDriver engine(VANTIK_ENGINE, w.tmp / "engine", provider());
  if (!engine.ready()) {
    std::cout << "soak: the engine did not start\n" << engine.diagnostics() << "\n";
    return 1;
  }
  std::ofstream results(o.out);
  auto both = [&](const PhaseResult& r) {
    report(r, std::cout);
    report(r, results);
    std::cout.flush();
    results.flush();
  };
  bool ok = true;
  Soak soak(engine, w, clean);
  if (o.cycles > 0) {
    long first = -1, last = -1;
    auto phase = [&](const PhaseResult& r) {
      both(r);
      ok = ok && r.failures.empty();
      if (first < 0) first = r.before.rssKB;
      last = r.after.rssKB;
    };
    if (o.cyclePhase) phase(soak.cycles(o.cycles, o.warmup));
    // Alone, the superseding connects start after warm-up cycles of their own.
    if (!o.cyclePhase && o.warmup > 0) soak.cycles(o.warmup, o.warmup);
    if (o.supersedePhase) phase(soak.supersede(o.cycles));
    const std::string total = strf("overall: rss %ld -> %ld kB\n", first, last);
    std::cout << total;
    results << total;
  }
  if (o.minutes > 0) {
    ok = runTraffic(engine, w, o.hold, o.minutes, clean, results) == 0 && ok;
  }
  results.close();
  net.tearDown();
  std::error_code ec;
  if (ok) fs::remove_all(w.tmp, ec);
  if (!ok) std::cout << "soak: FAILED (files kept in " << w.tmp.string() << ")\n";
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vantik::soak

int main(int argc, char** argv) {
  vantik::soak::Options o;
  if (!vantik::soak::parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--cycles N] [--warmup N] [--phases cycles,supersede] [--minutes M] "
                 "[--hold ss|vless] "
                 "[--out FILE | FILE]\n",
                 argv[0]);
    return 2;
  }
  return vantik::soak::soakMain(o);
}
