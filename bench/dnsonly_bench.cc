// DNS-only mode throughput: queries per second and latency of the engine's
// DoH forwarder on a TUN adapter, beside Debian's dnsdist forwarding UDP to the
// same DoH server, in one run and under one load generator.
//
// Everything runs in private mount and network namespaces made here: a test CA
// is trusted by bind-mounting a bundle that holds only it over the system's
// bundle; a dnsdist serves DoH (HTTP/2) on 127.0.0.1:8443 and answers every
// name with a spoofed A record; the engine runs in a child process of this
// program and brings DNS-only mode up through the Manager's connect request
// (the real startDNS: pre-flight, TUN adapter, its address and DNS server,
// policy rule); a second dnsdist forwards UDP on 127.0.0.1:5300 to the same
// DoH server. Loopback's local routes (127.0.0.0/8 and the host route of
// 127.0.0.1, the longer match) carry quickack before either dnsdist starts:
// dnsdist 1.7 leaves Nagle on for its DoH backend connections and would
// otherwise stall about 40 ms a query on delayed ACKs.
//
// The load generator keeps 32 queries in flight, each for a name not asked
// before, for a bounded count and time per round; rounds alternate between the
// engine and the dnsdist forwarder. A query unanswered after 1 s counts as
// lost, with 1 s as its latency. The plain-UDP port of the DoH server is driven
// once as the harness's own ceiling.
//
// Usage: dnsonly_bench RESULT-FILE   (as root; skipped otherwise)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/dnsload.h"
#include "bench/result.h"
#include "engine/adapter.h"
#include "engine/dnsonly.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/nrpt.h"
#include "platform/registry.h"
#include "tests/testutil/child.h"
#include "tests/testutil/dnsdist.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"

using namespace vantik;
using namespace vantik::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::ChildProcess;
using testutil::cpuSeconds;
using testutil::have;
using testutil::readFile;
using testutil::statusKB;
using testutil::stopProcess;

namespace {

constexpr uint64_t kQueriesPerRound = 40000;
constexpr auto kRoundLimit = 15s;
constexpr int kRounds = 5;  // per forwarder
constexpr uint64_t kWarmup = 2000;

// The DoH servers, each with its own plain UDP port, and per server a dnsdist
// that forwards UDP to it.
struct DoHServer {
  const char* name;
  uint16_t dohPort;
  uint16_t udpPort;        // the server's own plain UDP port
  uint16_t forwarderPort;  // dnsdist forwarding UDP to it over DoH
};
const DoHServer kServers[] = {
    {"dnsdist", 8443, 5301, 5300},
    {"unbound", 8444, 5303, 5302},
};
const char* const kEngineDNS = "10.111.222.53";

std::string dohURL(const DoHServer& s) {
  return format("https://doh.test:%d/dns-query", static_cast<long long>(s.dohPort));
}

// ---- the engine, in a child process ----

// Runs DNS-only mode as the engine does: a connect request with protocol
// "dns", handled by the Manager and the real bring-up. Writes "ready" (or the
// error) to `report` once connected, then serves until `lifeline` reaches its
// end, and disconnects.
[[noreturn]] void engineChild(const std::string& dir, const std::string& url, int report,
                              int lifeline) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  logdetail::openLogIn(dir + "/engine-logs");
  platform::setRegistryRoot(dir + "/registry");
  ManagerHooks h;
  h.verifySigned = [](std::string_view, std::string_view, int64_t, std::string_view, int64_t) {
    return success();
  };
  h.startDNS = startDNS;
  h.removeNRPT = [] { removeNRPT(); };
  h.clearAdapter = [](const std::string& a) { clearAdapter(a); };
  h.adapterExists = [](const std::string& a) { return adapterExists(a); };
  std::string outcome;
  {
    Manager m(h);
    request req;
    req.Cmd = "connect";
    req.Protocol = "dns";
    req.DoH = url;
    req.IPs = {"127.0.0.1"};
    req.Sig = "sig";
    req.Expires = 1;
    if (auto r = m.Connect(req); !r) {
      outcome = r.error().message();
    } else {
      Status st = m.Status();
      for (auto until = Clock::now() + 30s; st.State == "connecting" && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        st = m.Status();
      }
      outcome = st.State == "connected" ? "ready" : st.State + ": " + st.Error;
    }
    outcome += "\n";
    [[maybe_unused]] ssize_t n = ::write(report, outcome.data(), outcome.size());
    char c;
    while (::read(lifeline, &c, 1) > 0) {
    }
    m.Disconnect();
    m.joinTasks();
  }
  logdetail::closeLog();
  ::_exit(0);
}

// Every round of one forwarder, pooled.
struct Side {
  std::string name;
  pid_t pid = -1;  // the forwarding process
  std::vector<double> qps;
  std::vector<double> latencyUs;
  uint64_t answered = 0, lost = 0, wrong = 0;
  double cpu = 0;        // seconds of the forwarding process over the rounds
  double serverCpu = 0;  // of the DoH server
  double loadCpu = 0;    // of the load generator

  void add(const RunResult& r, double cpuUsed, double serverUsed, double loadUsed) {
    serverCpu += serverUsed;
    loadCpu += loadUsed;
    qps.push_back(r.perSecond());
    latencyUs.insert(latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
    answered += r.answered;
    lost += r.lost;
    wrong += r.wrong;
    cpu += cpuUsed;
  }
  double perQueryUs(double seconds) const {
    return answered ? seconds * 1e6 / static_cast<double>(answered) : 0;
  }
};

// One DoH server's rounds: the engine connected to it, and a dnsdist that
// forwards UDP to it, alternating; server is the DoH server's process.
struct BenchOutcome {
  std::string text;
  bool ok = true;
  std::vector<bench::Measure> measures;  // the engine against the dnsdist forwarder
};

BenchOutcome benchServer(const std::string& d, const DoHServer& srv, pid_t server) {
  auto fail = [&](const std::string& why) {
    return BenchOutcome{format("%s: dnsonly_bench: %s\n", srv.name, why), false};
  };
  const std::string fname = std::string("forwarder-") + srv.name;
  const std::string flog = d + "/" + fname + ".log";
  ChildProcess forwarder;
  pid_t engine = -1;
  int lifeline[2] = {-1, -1};
  auto cleanup = [&] {
    if (lifeline[1] >= 0) ::close(lifeline[1]);  // the engine disconnects and ends
    if (engine > 0) {
      for (int i = 0; i < 1000 && ::waitpid(engine, nullptr, WNOHANG) != engine; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      stopProcess(engine);
    }
    forwarder.stop();
  };
  if (!testutil::eventually([&] { return testutil::portOpen("127.0.0.1", srv.dohPort); }, 15s,
                            50ms)) {
    return fail(format("the DoH server did not start: %s", readFile(d + "/" + srv.name + ".log")));
  }
  const std::string fconf = format(
      "setSecurityPollSuffix('')\n"
      "setLocal('127.0.0.1:%d')\n"
      "newServer({address='127.0.0.1:%d', tls='openssl', subjectName='doh.test', "
      "dohPath='/dns-query', validateCertificates=true}):setUp()\n",
      static_cast<long long>(srv.forwarderPort), static_cast<long long>(srv.dohPort));
  if (auto why = testutil::startDnsdist(
          d, fname, fconf, {format("127.0.0.1:%d", static_cast<long long>(srv.forwarderPort))},
          &forwarder);
      !why.empty()) {
    cleanup();
    return fail(why);
  }

  // The engine, connected.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0) {
    cleanup();
    return fail("pipe failed");
  }
  engine = ::fork();
  if (engine == 0) {
    ::close(report[0]);
    ::close(lifeline[1]);
    engineChild(d, dohURL(srv), report[1], lifeline[0]);
  }
  ::close(report[1]);
  ::close(lifeline[0]);
  lifeline[0] = -1;
  std::string ready;
  {
    pollfd p{report[0], POLLIN, 0};
    char buf[512];
    for (auto until = Clock::now() + 40s; ready.find('\n') == std::string::npos;) {
      if (Clock::now() > until || ::poll(&p, 1, 100) < 0) break;
      if (p.revents == 0) continue;
      ssize_t n = ::read(report[0], buf, sizeof buf);
      if (n <= 0) break;
      ready.append(buf, static_cast<size_t>(n));
    }
    ::close(report[0]);
  }
  if (ready != "ready\n") {
    std::string why =
        "the engine did not connect: " + ready + "\n" + readFile(d + "/engine-logs/engine.log");
    cleanup();
    return fail(why);
  }

  Side eng{"engine", engine, {}, {}, 0, 0, 0, 0};
  Side fwd{"dnsdist", static_cast<pid_t>(forwarder.pid()), {}, {}, 0, 0, 0, 0};
  // Warm-up: connections made, TLS done, code paths hot. Not counted.
  RunResult warmE = drive(kEngineDNS, 53, "we", kWarmup, 10s);
  RunResult warmD = drive("127.0.0.1", srv.forwarderPort, "wd", kWarmup, 10s);
  if (warmE.answered == 0 || warmD.answered == 0) {
    std::string why =
        format("no answers in the warm-up (engine %d, dnsdist %d)\n",
               static_cast<long long>(warmE.answered), static_cast<long long>(warmD.answered)) +
        readFile(flog);
    cleanup();
    return fail(why);
  }
  // With VANTIK_BENCH_PERF=DIR, the engine's rounds are recorded by perf into
  // DIR/perf-SERVER.data (the engine idles during the other side's rounds).
  ChildProcess perf;
  if (const char* dir = std::getenv("VANTIK_BENCH_PERF"); dir != nullptr && have("perf")) {
    perf = ChildProcess::spawn({"perf", "record", "-F", "1999", "-g", "-p", std::to_string(engine),
                                "-o", format("%s/perf-%s.data", dir, srv.name)},
                               format("%s/perf-%s.log", dir, srv.name));
  }
  std::string rounds;
  for (int round = 0; round < kRounds; ++round) {
    // Alternating order, so neither side always runs first.
    for (int k = 0; k < 2; ++k) {
      Side& s = ((round + k) % 2 == 0) ? eng : fwd;
      const bool isEngine = &s == &eng;
      const double cpu0 = cpuSeconds(s.pid), server0 = cpuSeconds(server),
                   load0 = cpuSeconds(::getpid());
      RunResult r =
          drive(isEngine ? kEngineDNS : "127.0.0.1", isEngine ? 53 : srv.forwarderPort,
                format("%s%d", isEngine ? "e" : "d", round), kQueriesPerRound, kRoundLimit);
      s.add(r, cpuSeconds(s.pid) - cpu0, cpuSeconds(server) - server0,
            cpuSeconds(::getpid()) - load0);
      rounds +=
          format("%s round %d %s: %d answered, %d lost, %d wrong, %s q/s, p50 %s us, p99 %s us\n",
                 srv.name, round + 1, s.name, static_cast<long long>(r.answered),
                 static_cast<long long>(r.lost), static_cast<long long>(r.wrong),
                 std::to_string(static_cast<long>(r.perSecond())),
                 std::to_string(static_cast<long>(percentile(r.latencyUs, 0.5))),
                 std::to_string(static_cast<long>(percentile(r.latencyUs, 0.99))));
    }
  }
  // The harness's own ceiling: the DoH server's plain UDP port, no forwarder.
  RunResult direct = drive("127.0.0.1", srv.udpPort, "u", kQueriesPerRound, kRoundLimit);

  if (perf.running()) {
    ::kill(static_cast<pid_t>(perf.pid()), SIGINT);  // perf writes its data and ends
    perf.stop();
  }
  const long engRSS = statusKB(engine, "VmRSS"), engHWM = statusKB(engine, "VmHWM");
  const long fwdRSS = statusKB(forwarder.pid(), "VmRSS"),
             fwdHWM = statusKB(forwarder.pid(), "VmHWM");
  cleanup();

  auto line = [&](const Side& s, long rss, long hwm) {
    return format(
        "%s %s: %s q/s (median of %d rounds), p50 %s us, p99 %s us, %d answered, %d lost, %d "
        "wrong, "
        "RSS %d kB (peak %d kB); CPU per query: %s us forwarder, %s us DoH server, %s us load "
        "generator\n",
        srv.name, s.name, std::to_string(static_cast<long>(median(s.qps))),
        static_cast<long long>(s.qps.size()),
        std::to_string(static_cast<long>(percentile(s.latencyUs, 0.5))),
        std::to_string(static_cast<long>(percentile(s.latencyUs, 0.99))),
        static_cast<long long>(s.answered), static_cast<long long>(s.lost),
        static_cast<long long>(s.wrong), static_cast<long long>(rss), static_cast<long long>(hwm),
        std::to_string(static_cast<long>(s.perQueryUs(s.cpu))),
        std::to_string(static_cast<long>(s.perQueryUs(s.serverCpu))),
        std::to_string(static_cast<long>(s.perQueryUs(s.loadCpu))));
  };
  const double ratio = median(fwd.qps) > 0 ? median(eng.qps) / median(fwd.qps) : 0;
  const double p99E = percentile(eng.latencyUs, 0.99), p99D = percentile(fwd.latencyUs, 0.99);
  std::string text = rounds;
  text += line(eng, engRSS, engHWM);
  text += line(fwd, fwdRSS, fwdHWM);
  const double cpuRatio =
      fwd.perQueryUs(fwd.cpu) > 0 ? eng.perQueryUs(eng.cpu) / fwd.perQueryUs(fwd.cpu) : 0;
  text += format("%s ratio_engine_to_dnsdist_qps %s\n", srv.name, std::to_string(ratio));
  text +=
      format("%s ratio_engine_to_dnsdist_cpu_per_query %s\n", srv.name, std::to_string(cpuRatio));
  text +=
      format("%s p99_engine_to_dnsdist %s\n", srv.name, std::to_string(p99D > 0 ? p99E / p99D : 0));
  text += format("%s target (2x q/s, p99 no worse): %s\n", srv.name,
                 ratio >= 2.0 && p99E <= p99D ? "met" : "not met");
  text += format("%s harness ceiling (DoH server's plain UDP port): %s q/s, p50 %s us, p99 %s us\n",
                 srv.name, std::to_string(static_cast<long>(direct.perSecond())),
                 std::to_string(static_cast<long>(percentile(direct.latencyUs, 0.5))),
                 std::to_string(static_cast<long>(percentile(direct.latencyUs, 0.99))));
  std::vector<bench::Measure> measures;
  auto add = [&](const char* id, const char* label, double v, double base, const char* unit,
                 bool lower) {
    measures.push_back({.measure = format("dnsonly.%s.%s", id, srv.name),
                        .label = format("%s, DoH server %s", label, srv.name),
                        .value = v,
                        .unit = unit,
                        .baseline = base,
                        .baselineName = "dnsdist forwarding UDP to DoH",
                        .lowerIsBetter = lower,
                        .note = format("%d lost, %d wrong", static_cast<long long>(eng.lost),
                                       static_cast<long long>(eng.wrong))});
  };
  add("qps", "DNS-only queries per second", median(eng.qps), median(fwd.qps), "queries/s", false);
  add("p99_us", "DNS-only p99 latency", p99E, p99D, "us", true);
  add("cpu_us_per_query", "DNS-only forwarder CPU per query", eng.perQueryUs(eng.cpu),
      fwd.perQueryUs(fwd.cpu), "us", true);
  add("rss_kib", "DNS-only forwarder resident memory", static_cast<double>(engRSS),
      static_cast<double>(fwdRSS), "KiB", true);
  return BenchOutcome{text, true, std::move(measures)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dnsonly_bench RESULT-FILE\n");
    return 2;
  }
  const std::string outPath = argv[1];
  std::ofstream result(outPath);
  bench::ResultWriter results(outPath, "dnsonly_bench");
  auto finish = [&](const std::string& text, int rc) {
    result << text;
    std::fputs(text.c_str(), stdout);
    return rc;
  };
  testutil::NamespaceOptions ns;
  ns.mounts = true;
  ns.loopbackUp = true;
  ns.tools = {"dnsdist", "openssl", "ip"};
  if (auto why = testutil::enterTestNamespaces(ns); !why.empty()) {
    return finish("dnsonly_bench skipped: " + why + "\n", 0);
  }
  // Before either dnsdist starts: no delayed ACKs on loopback, on the /8 and on
  // the host route of 127.0.0.1, which is the longer match.
  if (std::system("ip route replace local 127.0.0.0/8 dev lo table local proto kernel scope host "
                  "src 127.0.0.1 quickack 1 && ip route replace local 127.0.0.1 dev lo table local "
                  "proto kernel scope host src 127.0.0.1 quickack 1") != 0) {
    return finish("dnsonly_bench: setting quickack on loopback failed\n", 1);
  }

  char tmpl[] = "/tmp/vantik-dnsbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return finish("dnsonly_bench: mkdtemp failed\n", 1);
  const std::string d = tmpl;
  testutil::TestCA ca;
  testutil::ServerCert cert;
  for (const std::string& why :
       {ca.make(d, "ca", "Vantik Bench CA"), ca.issue({"doh.test"}, "server", &cert)}) {
    if (!why.empty()) return finish("dnsonly_bench: openssl failed: " + why, 1);
  }
  // Both forwarders trust what the system bundle holds: here only the bench CA.
  if (auto why = testutil::trustOnly(ca.certFile()); !why.empty()) {
    return finish("dnsonly_bench: " + why + "\n", 1);
  }

  // unbound answers every name under bench.test from a local zone.
  std::ofstream(d + "/unbound.conf")
      << "server:\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n"
         "  directory: \""
      << d << "\"\n  pidfile: \"" << d
      << "/unbound.pid\"\n  num-threads: 1\n  do-ip6: no\n  interface: 127.0.0.1@"
      << kServers[1].udpPort << "\n  interface: 127.0.0.1@" << kServers[1].dohPort
      << "\n  https-port: " << kServers[1].dohPort << "\n  tls-service-key: \"" << cert.key
      << "\"\n  tls-service-pem: \"" << cert.cert
      << "\"\n  http-endpoint: \"/dns-query\"\n  http-notls-downstream: no\n"
         "  access-control: 127.0.0.0/8 allow\n  local-zone: \"bench.test.\" redirect\n"
         "  local-data: \"bench.test. 60 IN A 192.0.2.1\"\n  module-config: \"iterator\"\n"
         "  statistics-interval: 0\n  verbosity: 0\n";
  std::ofstream(d + "/dnsdist.conf") << format(
      "setSecurityPollSuffix('')\nsetLocal('127.0.0.1:%d')\n"
      "addDOHLocal('127.0.0.1:%d', '%s', '%s', '/dns-query')\n"
      "addAction(AllRule(), SpoofAction('192.0.2.1'))\n",
      static_cast<long long>(kServers[0].udpPort), static_cast<long long>(kServers[0].dohPort),
      cert.cert, cert.key);
  // The DoH servers; benchServer waits for each to listen.
  ChildProcess dnsdistServer = ChildProcess::spawn(
      {"dnsdist", "--supervised", "--disable-syslog", "-C", d + "/dnsdist.conf"},
      d + "/dnsdist.log");
  ChildProcess unboundServer;
  if (have("unbound")) {
    unboundServer =
        ChildProcess::spawn({"unbound", "-d", "-p", "-c", d + "/unbound.conf"}, d + "/unbound.log");
  }
  const ChildProcess* serverProcs[] = {&dnsdistServer, &unboundServer};
  auto cleanupServers = [&] {
    dnsdistServer.stop();
    unboundServer.stop();
    ::umount("/etc/ssl/certs/ca-certificates.crt");
    std::error_code ec;
    fs::remove_all(d, ec);
  };
  std::string text = format(
      "dnsonly_bench: %d queries in flight, up to %d queries and %d s per round, distinct names, "
      "per DoH server (dnsdist: HTTP/2, spoofed answers; unbound: HTTP/2, local zone) on loopback "
      "with quickack; the machine is shared, so compare the ratios of one run\n",
      static_cast<long long>(kInFlight), static_cast<long long>(kQueriesPerRound),
      static_cast<long long>(std::chrono::seconds(kRoundLimit).count()));
  int rc = 0;
  for (size_t k = 0; k < std::size(kServers); ++k) {
    if (!serverProcs[k]->running()) {
      text += format("%s: skipped, not installed\n", kServers[k].name);
      continue;
    }
    auto r = benchServer(d, kServers[k], static_cast<pid_t>(serverProcs[k]->pid()));
    text += r.text;
    for (const auto& m : r.measures) results.add(m);
    if (!r.ok) rc = 1;
  }
  cleanupServers();
  return finish(text, rc);
}
