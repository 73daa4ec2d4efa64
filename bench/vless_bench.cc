// VLESS over REALITY through the whole tunnel, beside Shadowsocks and the
// plain tunnel path, in one run; and the rate of REALITY handshakes with a
// VLESS request.
//
// In the shared test internet (tests/testutil/topology.h): this process is the
// machine; the servers run at 5.6.7.8 and openssl s_server (TLS 1.3, -WWW)
// serves one file at 23.45.67.89:8444 in the internet namespace. Each path is
// the product's core child (`vantik-engine core`, fed the engine's document)
// with 23.45.67.89 routed into its TUN device, and its one outbound:
//   no-tunnel    (no core child: curl straight to the site, the ceiling of
//                the two TLS ends on this machine, for reference);
//   plain        "freedom" (leaving by the physical adapter): the same tunnel
//                and stack, no encryption, no server hop;
//   ss           Shadowsocks aes-256-gcm to Debian's ss-server;
//   vless        VLESS over REALITY to the VLESS test server, no flow;
//   vless-vision the same with the Vision flow: after the inner TLS 1.3
//                handshake both directions leave the REALITY layer (the
//                server's counts of switches are reported beside the figure).
// One curl stream downloads the file over inner TLS 1.3 per measurement; the
// paths take turns, round after round, each round with fresh core children,
// and the median of the rounds is reported: Gbit/s, and the CPU seconds per
// GB of the core child and of the VPN server process. The ratio of the Vision
// path to the plain path is reported, not asserted: the Vision path carries
// one more hop (the server's relay, a process on the same cores).
//
// Handshakes: the VLESS outbound of the core in this process against the
// VLESS test server on loopback (in this process as well), 4 at a time:
// each a TCP connect, the REALITY handshake, the VLESS request with a
// 64-byte payload to an answering server in the internet and its 64-byte
// answer; at most kHandshakes or kHandshakeTime.
//
// Needs root, openssl, curl, ss-server and python3 (the test internet).
// Usage: vless_bench RESULT-FILE [MIB] [ROUNDS] [--perf PATH PERF-DATA]
//   --perf: `perf record` (DWARF call graphs) the core child of that path
//   (plain, ss, vless, vless-vision) during its first download.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/crypto/x25519.h"
#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "bench/connload.h"
#include "bench/corechild.h"
#include "bench/result.h"
#include "engine/coreconfig.h"
#include "engine/keys.h"
#include "net/dialer.h"
#include "net/loop.h"
#include "proxycore/loopconn.h"
#include "proxycore/outbound/vless.h"
#include "tests/testutil/child.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"
#include "tests/testutil/topology.h"
#include "tests/testutil/vlessserver.h"

using namespace vantik;
using namespace vantik::testutil;
using T = TestInternet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench password";
constexpr const char* kUserHex = "0f2a6d8e111142228333944455556666";
constexpr const char* kUser = "0f2a6d8e-1111-4222-8333-944455556666";
constexpr uint16_t kSitePort = 8444, kAnswerPort = 7100, kSsPort = 8388, kVlessPort = 443;
constexpr size_t kHandshakes = 3000;
constexpr auto kHandshakeTime = std::chrono::seconds(8);
constexpr int kHandshakeParallel = 4;

template <class... A>
std::string printed(const char* fmt, A... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) {
    out += "0123456789abcdef"[x >> 4];
    out += "0123456789abcdef"[x & 15];
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> fromHex(const std::string& text) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
    out[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// What the engine does before it builds the document: the server's address
// into the outbound's first "vnext" or "servers" entry.
void setServerAddress(JsonValue& outbound, const std::string& address) {
  JsonValue* settings = outbound.find("settings");
  if (settings == nullptr) return;
  for (const char* member : {"vnext", "servers"}) {
    if (JsonValue* list = settings->find(member); list && list->isArray()) {
      list->asArray().front().set("address", address);
    }
  }
}

struct Path {
  std::string name;
  JsonValue outbound;   // null: no tunnel at all (the reference)
  int64_t server = -1;  // the VPN server process
};

struct Download {
  double gbps = -1, cpuPerGB = -1, serverPerGB = -1;
};

double seconds(const Cpu& c) { return c.user + c.sys; }

// One download of the site's file with curl over TLS 1.3, the core child
// and the VPN server (where there are) measured meanwhile.
Download download(int64_t core, int64_t server, const std::string& url) {
  const Cpu c0 = core > 0 ? processCpu(core) : Cpu{};
  const Cpu s0 = server > 0 ? processCpu(server) : Cpu{};
  const std::string out =
      capture(format("curl -sSk --tlsv1.3 -m 120 -o /dev/null -w '%%{http_code} %%{size_download} "
                     "%%{speed_download}' '%s' 2>&1",
                     url));
  const Cpu c1 = core > 0 ? processCpu(core) : Cpu{};
  const Cpu s1 = server > 0 ? processCpu(server) : Cpu{};
  int code = 0;
  double bytes = 0, speed = 0;
  if (std::sscanf(out.c_str(), "%d %lf %lf", &code, &bytes, &speed) != 3 || code != 200 ||
      bytes <= 0 || speed <= 0) {
    std::fprintf(stderr, "vless_bench: download failed: %.300s\n%s\n", out.c_str(),
                 capture(format("ip route get %s; ip -br link", T::web4)).c_str());
    return {};
  }
  return {speed * 8 / 1e9, core > 0 ? (seconds(c1) - seconds(c0)) * 1e9 / bytes : -1,
          server > 0 ? (seconds(s1) - seconds(s0)) * 1e9 / bytes : -1};
}

// The Vision counts of the VLESS test server's log: client direct, client
// ended, server direct, server ended.
std::array<int, 4> visionCounts(const fs::path& log) {
  std::array<int, 4> n{};
  const std::string text = readFile(log);
  const size_t at = text.rfind("vision: ");
  if (at != std::string::npos) {
    std::sscanf(text.c_str() + at, "vision: client direct %d ended %d, server direct %d ended %d",
                &n[0], &n[1], &n[2], &n[3]);
  }
  return n;
}

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Handshakes {
  size_t done = 0, failed = 0;
  double seconds = 0, cpuMicros = 0;
  std::string firstError;
};

// REALITY handshakes with a VLESS request and its answer, against the VLESS
// test server on loopback.
Handshakes handshakeRate(const crypto::X25519Key& priv, const crypto::X25519Key& pub) {
  using namespace vantik::proxycore;
  const auto user = fromHex<16>(kUserHex);
  const std::array<uint8_t, 8> sid = {0xab};
  VlessServerOptions o;
  o.reality.privateKey = priv;
  o.reality.shortIds = {sid};
  o.users = {user};
  VlessTestServer server(o);
  Handshakes h;
  auto thread = net::LoopThread::start();
  if (!server.listening() || !thread.ok()) {
    h.firstError = "no server or loop";
    return h;
  }
  net::SystemDialer dialer;
  config::VlessServer settings;
  settings.address = *parseAddr("127.0.0.1");
  settings.port = server.port();
  settings.id = user;
  settings.reality.serverName = T::serverName;
  settings.reality.fingerprint = "chrome";
  settings.reality.publicKey = pub;
  settings.reality.shortId = sid;
  net::EventLoop& loop = (*thread)->loop();
  std::unique_ptr<Outbound> outbound;
  {
    Signal built;
    loop.post([&] {
      outbound = makeVlessOutbound(loop, dialer, settings);
      built.raise();
    });
    built.wait();
  }
  const Endpoint answer{*parseAddr(T::web4), kAnswerPort};
  std::atomic<size_t> started{0}, done{0}, failed{0};
  std::mutex mu;
  const auto t0 = Clock::now();
  const Cpu c0 = processCpu(::getpid());
  auto one = [&]() -> std::string {
    std::promise<Result<std::unique_ptr<Conn>>> p;
    loop.post([&] {
      outbound->dialStream(Context::background(), answer, [&](Result<std::unique_ptr<Stream>> s) {
        if (!s.ok()) return p.set_value(s.error());
        p.set_value(makeLoopConn(loop, std::move(*s)));
      });
    });
    auto conn = p.get_future().get();
    if (!conn.ok()) return "dial: " + conn.error().message();
    (void)(*conn)->setDeadline(Clock::now() + std::chrono::seconds(10));
    if (auto w = (*conn)->write(std::string(64, 'q')); !w.ok())
      return "write: " + w.error().message();
    char buf[256];
    size_t got = 0;
    while (got < 64) {
      auto n = (*conn)->read(buf, sizeof buf);
      if (!n.ok()) return "read after " + std::to_string(got) + ": " + n.error().message();
      got += *n;
    }
    (*conn)->close();
    return "";
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kHandshakeParallel; ++i) {
    workers.emplace_back([&] {
      while (started.fetch_add(1) < kHandshakes && Clock::now() - t0 < kHandshakeTime) {
        const std::string why = one();
        if (why.empty()) {
          ++done;
        } else {
          ++failed;
          std::lock_guard lock(mu);
          if (h.firstError.empty()) h.firstError = why;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const Cpu c1 = processCpu(::getpid());
  h.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  h.done = done;
  h.failed = failed;
  if (h.done > 0) {
    h.cpuMicros = (c1.user + c1.sys - c0.user - c0.sys) * 1e6 / double(h.done);
  }
  Signal gone;
  loop.post([&] {
    outbound.reset();
    gone.raise();
  });
  gone.wait();
  (*thread)->stop();
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vless_bench RESULT-FILE [MIB] [ROUNDS] [--perf PATH PERF-DATA]\n");
    return 2;
  }
  size_t mib = 512;
  int rounds = 3;
  std::string perfPath, perfData;
  std::vector<std::string> numbers;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--perf" && i + 2 < argc) {
      perfPath = argv[++i];
      perfData = argv[++i];
    } else {
      numbers.push_back(a);
    }
  }
  if (numbers.size() > 0) mib = std::stoul(numbers[0]);
  if (numbers.size() > 1) rounds = std::max(1, std::stoi(numbers[1]));
  if (std::string why =
          enterTestNamespaces({.loopbackUp = true,
                               .needTun = true,
                               .tools = {"ip", "ss-server", "openssl", "curl", "python3"}});
      !why.empty()) {
    std::fprintf(stderr, "vless_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  rlimit files{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &files);
  const fs::path tmp = makeTempDir("vantik-vlessbench-");
  Topology net;
  if (std::string why = net.build(tmp); !why.empty()) {
    std::fprintf(stderr, "vless_bench: test internet: %s\n", why.c_str());
    return 1;
  }
  auto listening = [&](uint16_t port) {
    return eventually(
        [&] { return !capture(net.inInternet(format("ss -Htln sport = :%d", port))).empty(); },
        std::chrono::seconds(5));
  };

  // The inner site: one file of mib MiB over TLS 1.3.
  TestCA ca;
  ServerCert cert;
  if (std::string why = ca.make(tmp.string(), "inner-ca");
      !why.empty() || !ca.issue({T::webName}, "inner-site", &cert).empty()) {
    std::fprintf(stderr, "vless_bench: certificates: %s\n", why.c_str());
    return 1;
  }
  const fs::path root = tmp / "site";
  fs::create_directories(root);
  if (run(format("head -c %dM /dev/urandom > '%s'", int(mib), (root / "file").string())).status !=
      0) {
    std::fprintf(stderr, "vless_bench: cannot write the file\n");
    return 1;
  }
  ChildProcess site = net.startInInternet(
      {"sh", "-c",
       format("cd '%s' && exec openssl s_server -quiet -WWW -accept %s:%d -cert '%s' -key '%s' "
              "-tls1_3",
              root.string(), T::web4, kSitePort, cert.cert, cert.key)},
      tmp / "s_server.log");
  AnswerServer answers(net.internetNamespace(), T::web4, kAnswerPort);
  ChildProcess ssServer =
      net.startInInternet({"ss-server", "-s", T::server4, "-p", std::to_string(kSsPort), "-k",
                           kPassword, "-m", "aes-256-gcm"},
                          tmp / "ss-server.log");
  crypto::X25519Key priv{}, pub{};
  (void)crypto::x25519Generate(priv, pub);
  const fs::path vlessLog = tmp / "vless-server.log";
  ChildProcess vlessServer =
      net.startInInternet({VLESS_TEST_SERVER, T::server4, std::to_string(kVlessPort), hex(priv),
                           "ab", kUserHex, T::server4, T::server4, "8443"},
                          vlessLog);
  if (!listening(kSitePort) || !listening(kSsPort) || !answers.ok() ||
      !eventually([&] { return readFile(vlessLog).find("ready") != std::string::npos; },
                  std::chrono::seconds(5))) {
    std::fprintf(stderr, "vless_bench: the servers in the test internet did not start\n");
    return 1;
  }

  // Handshakes first, while no tunnel route exists.
  const Handshakes hs = handshakeRate(priv, pub);
  std::fprintf(stderr, "handshakes done\n");

  std::vector<Path> paths;
  paths.push_back({"no-tunnel", JsonValue(), -1});
  {
    JsonValue direct = JsonValue::object();
    direct.set("tag", "proxy");
    direct.set("protocol", "freedom");
    JsonValue settings = JsonValue::object();
    settings.set("domainStrategy", "AsIs");
    direct.set("settings", std::move(settings));
    // Its own connections leave by the physical adapter, not the tunnel.
    JsonValue sockopt = JsonValue::object();
    sockopt.set("interface", net.uplink());
    JsonValue stream = JsonValue::object();
    stream.set("sockopt", std::move(sockopt));
    direct.set("streamSettings", std::move(stream));
    paths.push_back({"plain", std::move(direct), -1});
  }
  const std::string pbk =
      base64::encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()),
                     base64::Alphabet::UrlSafe, false);
  const std::string links[][2] = {
      {"ss", format("ss://aes-256-gcm:%s@%s:%d#Bench", "bench%20password", T::server4, kSsPort)},
      {"vless",
       format("vless://%s@%s:%d?security=reality&type=tcp&sni=%s&pbk=%s&sid=ab&fp=chrome#Bench",
              kUser, T::server4, kVlessPort, T::serverName, pbk)},
      {"vless-vision",
       format("vless://%s@%s:%d?security=reality&type=tcp&sni=%s&pbk=%s&sid=ab&fp=chrome"
              "&flow=xtls-rprx-vision#Bench",
              kUser, T::server4, kVlessPort, T::serverName, pbk)},
  };
  for (const auto& [name, link] : links) {
    auto key = parseKey(name == "ss" ? "shadowsocks" : "vless", link);
    if (!key) {
      std::fprintf(stderr, "vless_bench: %s: %s\n", name.c_str(), key.error().message().c_str());
      return 1;
    }
    setServerAddress(key->Outbound, T::server4);
    paths.push_back({name, key->Outbound, name == "ss" ? ssServer.pid() : vlessServer.pid()});
  }

  const std::string url = format("https://%s:%d/file", T::web4, kSitePort);
  std::vector<std::vector<double>> gbps(paths.size()), cpu(paths.size()), serverCpu(paths.size());
  std::array<int, 4> visionBefore = visionCounts(vlessLog), visionAfter{};
  bool perfDone = false;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].outbound.isNull()) {
        const Download d = download(-1, -1, url);
        gbps[i].push_back(d.gbps);
        std::fprintf(stderr, "round %d %-13s %6.2f Gbit/s\n", r + 1, paths[i].name.c_str(), d.gbps);
        continue;
      }
      auto doc = coreConfig(paths[i].outbound, "Vantik Bench", {}, "");
      CoreChild core;
      if (!doc || !core.start(VANTIK_ENGINE, *doc, (tmp / "core.log").string())) {
        std::fprintf(stderr, "vless_bench: %s: core child: %s\n", paths[i].name.c_str(),
                     doc ? core.verdict().c_str() : doc.error().message().c_str());
        return 1;
      }
      if (!routeIntoTunnel(T::web4)) {
        std::fprintf(stderr, "vless_bench: tunnel device setup failed\n");
        return 1;
      }
      std::optional<ChildProcess> perf;
      if (!perfDone && paths[i].name == perfPath) {
        perf = ChildProcess::spawn({"perf", "record", "-F", "999", "--call-graph", "dwarf,16384",
                                    "-o", perfData, "-p", std::to_string(core.pid())},
                                   tmp / "perf.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      const Download d = download(core.pid(), paths[i].server, url);
      if (perf) {
        perf->stop();  // perf writes its data on SIGTERM
        perfDone = true;
      }
      gbps[i].push_back(d.gbps);
      cpu[i].push_back(d.cpuPerGB);
      serverCpu[i].push_back(d.serverPerGB);
      std::fprintf(stderr, "round %d %-13s %6.2f Gbit/s %6.2f s/GB, server %6.2f s/GB\n", r + 1,
                   paths[i].name.c_str(), d.gbps, d.cpuPerGB, d.serverPerGB);
    }
  }
  visionAfter = visionCounts(vlessLog);
  vlessServer.stop();
  ssServer.stop();
  site.stop();
  net.tearDown();

  std::string report = printed(
      "# one curl download of %zu MiB over inner TLS 1.3 per path and round, %d rounds, medians;\n"
      "# CPU: user+system seconds per GB received of the core child and of the VPN server\n"
      "# (ss-server, the VLESS test server); no-tunnel: curl straight to the site, for reference\n"
      "# path          Gbit/s   core s/GB  server s/GB  rounds (Gbit/s)\n",
      mib, rounds);
  double plain = -1, vision = -1, plainCpu = -1, visionCpu = -1;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string each;
    for (double g : gbps[i]) each += printed(" %.2f", g);
    const double g = median(gbps[i]);
    report += printed("%-14s %7.2f %11.2f %12.2f  %s\n", paths[i].name.c_str(), g, median(cpu[i]),
                      median(serverCpu[i]), each.c_str());
    if (paths[i].name == "plain") plain = g;
    if (paths[i].name == "vless-vision") vision = g;
    if (paths[i].name == "plain") plainCpu = median(cpu[i]);
    if (paths[i].name == "vless-vision") visionCpu = median(cpu[i]);
  }
  report +=
      printed("ratio vless-vision/plain: Gbit/s %.2f (goal: at least 0.90), core CPU per GB %.2f\n",
              plain > 0 && vision > 0 ? vision / plain : -1.0,
              plainCpu > 0 && visionCpu > 0 ? visionCpu / plainCpu : -1.0);
  report += printed(
      "# the VLESS test server's Vision connections during the downloads: client direct %d, "
      "client ended %d, server direct %d, server ended %d\n",
      visionAfter[0] - visionBefore[0], visionAfter[1] - visionBefore[1],
      visionAfter[2] - visionBefore[2], visionAfter[3] - visionBefore[3]);
  report += printed(
      "handshakes (REALITY + VLESS request + 64-byte answer, %d at a time, client and server in "
      "this process): %zu in %.2f s = %.0f/s, %.0f us CPU each (both sides), %zu failed%s%s\n",
      kHandshakeParallel, hs.done, hs.seconds, hs.seconds > 0 ? double(hs.done) / hs.seconds : 0.0,
      hs.cpuMicros, hs.failed,
      hs.firstError.empty() ? "" : "; first failure: ", hs.firstError.c_str());
  std::ofstream(argv[1]) << report;
  std::fputs(report.c_str(), stdout);

  // The figures for the benchmark table: each VLESS path beside the plain
  // tunnel path of the same run.
  bench::ResultWriter figures(argv[1], "vless_bench");
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& name = paths[i].name;
    if (name != "vless" && name != "vless-vision") continue;
    const std::string id = name == "vless" ? "none" : "vision";
    const std::string flow = name == "vless" ? "no flow" : "Vision (direct copy)";
    const double g = median(gbps[i]), c = median(cpu[i]);
    if (g > 0) {
      figures.add({.measure = "vless.down_gbps." + id,
                   .label = "VLESS download, " + flow + ", vs plain TUN path",
                   .value = g,
                   .unit = "Gbit/s",
                   .baseline = plain > 0 ? std::optional<double>(plain) : std::nullopt,
                   .baselineName = "plain TUN path"});
    }
    if (c > 0) {
      figures.add(
          {.measure = "vless.down_cpu_s_per_gb." + id,
           .label = "Core CPU per GB downloaded over VLESS, " + flow + ", vs plain TUN path",
           .value = c,
           .unit = "s/GB",
           .baseline = plainCpu > 0 ? std::optional<double>(plainCpu) : std::nullopt,
           .baselineName = "plain TUN path",
           .lowerIsBetter = true});
    }
  }
  if (hs.done > 0 && hs.seconds > 0) {
    figures.add({.measure = "vless.handshakes_per_s",
                 .label = "REALITY + VLESS handshakes per second",
                 .value = double(hs.done) / hs.seconds,
                 .unit = "1/s",
                 .note = printed("%.0f us CPU each, client and server together", hs.cpuMicros)});
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
