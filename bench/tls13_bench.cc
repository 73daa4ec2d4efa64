// Full TLS 1.3 handshakes per second and client CPU per handshake of our
// client against openssl s_server on loopback, side by side with openssl
// s_time against the same server in the same run. Cases: an X25519-only
// hello, and the Chromium layout (which also generates an X25519MLKEM768
// share; OpenSSL 3.0 has no such group and picks X25519, so the figure shows
// what the hybrid share costs the client). Results as JSON to RESULT-FILE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "bench/result.h"
#include "net/tls13/client.h"

using namespace vantik::net::tls13;
using namespace std::chrono_literals;

namespace {

// Measures how many TLS 1.3 handshakes per second one client thread completes and what CPU each
// costs. Main makes a self-signed certificate, forks an openssl server, and then runs its own
// client with two hello layouts and openssl s_time, one after another so that they do not compete.
// The CPU reading covers this process without its running children, so the server's work stays out
// of the client's figure. The server must be stopped before its directory is removed, and the
// results are written after both.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns a loopback socket the caller must close, or -1, which main also uses to tell that the
// server is not up yet. TCP_NODELAY sends the small handshake messages at once instead of holding
// them back to be merged.
int connectTo(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Does one full handshake on a new connection by carrying bytes between the socket and the client
// object, which does no socket work here. Returns false for any failure, without telling which.
bool handshake(uint16_t port, const Layout* layout, std::shared_ptr<const TrustStore> trust) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ClientConfig cfg;
  cfg.serverName = "localhost";
  cfg.layout = layout;
  cfg.trust = std::move(trust);
  Client c(std::move(cfg));
  // The first message is not sent here; the loop below takes it from the output on its first pass.
  bool ok = bool(c.start());
  while (ok && !c.handshakeComplete()) {
    Bytes out = c.takeOutput();
    // Output goes out before the blocking recv, since the server stays silent until it has our
    // message. A short send counts as a failure.
    if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
      ok = false;
      break;
    }
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed connection, a socket error and input that the client rejects all end the loop here.
    ok = n > 0 && c.feed(ByteView(buf, size_t(n)));
  }
  if (ok) {
    // Completion leaves our last message still unsent. Closing first lets it leave together with
    // the closing alert in a single send.
    c.close();
    Bytes out = c.takeOutput();  // Finished and close_notify
    ok = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
  }
  ::close(fd);
  return ok;
}

struct Figures {
  long handshakes = 0, failures = 0;
  double seconds = 0, cpu = 0;
};

// Repeats handshakes one at a time until the span has passed. The CPU total includes failed
// attempts, although the cost per handshake is later divided by the successes alone.
Figures drive(uint16_t port, const Layout* layout, std::shared_ptr<const TrustStore> trust,
              std::chrono::seconds span) {
  Figures f;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = cpuSeconds();
  // The limit of 100 failures keeps a dead server from filling the whole span with refused
  // connections.
  while (std::chrono::steady_clock::now() - start < span && f.failures < 100) {
    if (handshake(port, layout, trust)) {
      ++f.handshakes;
    } else {
      ++f.failures;
    }
  }
  // The span is checked between handshakes, so the last one may run past it; rates are computed
  // from the time really taken.
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu = cpuSeconds() - cpu0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESULT-FILE\n", argv[0]);
    return 2;
  }
  char dirBuf[] = "/tmp/vantik-tls13-bench-XXXXXX";
  // mkdtemp writes the final name over the X characters, so dirBuf must be a writable array.
  if (::mkdtemp(dirBuf) == nullptr) return 1;
  std::string dir = dirBuf;
  // The certificate is its own trust anchor, loaded just below, and its subject alternative name
  // has to match the server name that handshake() asks for.
  std::string mk = "cd " + dir +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout k.pem -out c.pem -days 2 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost >/dev/null 2>&1";
  if (std::system(mk.c_str()) != 0) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  auto trust = TrustStore::fromPemFile(dir + "/c.pem");
  if (!trust) return 1;
  // Derived from the process id so that parallel runs seldom collide; the range is 20000 to 39999.
  // Process 45678 gets 20000 + 5678 = 25678.
  uint16_t port = uint16_t(20000 + ::getpid() % 20000);
  // The shell replaces itself with openssl through exec, so the id returned here is the server's
  // own and the later SIGTERM reaches it.
  pid_t srv = ::fork();
  if (srv == 0) {
    std::string p = std::to_string(port);
    ::execlp("sh", "sh", "-c",
             ("exec openssl s_server -quiet -naccept 1000000 -tls1_3 -accept 127.0.0.1:" + p +
              " -cert " + dir + "/c.pem -key " + dir + "/k.pem >/dev/null 2>&1 </dev/null")
                 .c_str(),
             nullptr);
    ::_exit(127);
  }
  // Polls for up to about 5 seconds. If the server has not come up by then, the runs below go
  // ahead and record failures.
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  Layout x25519;
  x25519.name = "x25519";
  x25519.cipherSuites = {0x1301, 0x1302, 0x1303};
  x25519.extensions = {0x0000, 0x000a, 0x000d, 0x002b, 0x0033};
  // The one group offered is also the one with a key share, so the server can answer at once
  // without asking for another hello.
  x25519.groups = {kX25519};
  x25519.keyShares = {kX25519};
  x25519.versions = {0x0304};
  x25519.signatureAlgorithms = {0x0403, 0x0804};
  // Equal to the -time value given to s_time below and to the 5.0 its count is divided by; the
  // three have to change together.
  const auto span = 5s;
  Figures ours = drive(port, &x25519, *trust, span);
  Figures chrome = drive(port, findLayout("chrome"), *trust, span);
  // openssl s_time: "N connections in Ts; R connections/user sec".
  std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                    " -new -time 5 2>&1 | grep 'connections in' | head -1";
  std::string line;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) line += buf;
    ::pclose(p);
  }
  // These stay 0 if s_time printed no matching line, and the later divisions check for that.
  long stN = 0;
  double stSecs = 0, stPerUser = 0;
  // A line such as "10000 connections in 4.00s; 2500.00 connections/user sec" gives 10000, 4 and
  // 2500: 2000 per second over the 5 second span, and 0.4 ms of CPU each.
  std::sscanf(line.c_str(), "%ld connections in %lfs; %lf connections/user sec", &stN, &stSecs,
              &stPerUser);
  ::kill(srv, SIGTERM);
  ::waitpid(srv, nullptr, 0);
  // The server has been waited for by now, so nothing is using the key files any more.
  std::system(("rm -rf " + dir).c_str());

  // Builds one JSON object. With no successful handshake the CPU figure is printed as 0 to avoid a
  // division by zero.
  auto row = [](const char* name, const Figures& f) {
    char b[400];
    std::snprintf(b, sizeof b,
                  "    {\"client\": \"%s\", \"handshakes\": %ld, \"failures\": %ld, "
                  "\"seconds\": %.2f, \"per_second\": %.0f, \"client_cpu_ms_per_handshake\": "
                  "%.3f}",
                  name, f.handshakes, f.failures, f.seconds, f.handshakes / f.seconds,
                  f.handshakes ? 1000 * f.cpu / double(f.handshakes) : 0.0);
    return std::string(b);
  };
  char st[300];
  std::snprintf(st, sizeof st,
                "    {\"client\": \"openssl s_time -new\", \"handshakes\": %ld, \"seconds\": 5.00, "
                "\"per_second\": %.0f, \"client_cpu_ms_per_handshake\": %.3f, "
                "\"user_cpu_seconds\": %.2f, \"per_user_cpu_second\": %.0f}",
                stN, stN / 5.0, stN > 0 ? 1000 * stSecs / double(stN) : 0.0, stSecs, stPerUser);
  double base = stN / 5.0;  // s_time runs for its -time span; its seconds are user CPU
  char ratio[200];
  std::snprintf(ratio, sizeof ratio,
                "  \"ratio_x25519_to_s_time\": %.3f,\n  \"ratio_chrome_to_s_time\": %.3f\n",
                base > 0 ? ours.handshakes / ours.seconds / base : 0.0,
                base > 0 ? chrome.handshakes / chrome.seconds / base : 0.0);
  std::string out =
      "{\n  \"server\": \"openssl s_server -tls1_3, P-256 certificate\",\n"
      "  \"cases\": [\n" +
      row("ours, X25519 share", ours) + ",\n" +
      row("ours, chrome layout (X25519MLKEM768 + X25519 shares; X25519 chosen)", chrome) + ",\n" +
      st + "\n  ],\n" + ratio + "}\n";
  std::fputs(out.c_str(), stdout);
  // The temporary stream is closed at the end of this statement, before the result writer is given
  // the same path.
  std::ofstream(argv[1]) << out;
  vantik::bench::ResultWriter results(argv[1], "tls13_bench");
  // Without a usable s_time run the baseline is left empty, so a zero is not taken for a measured
  // rate.
  const std::optional<double> perSecond = base > 0 ? std::optional<double>(base) : std::nullopt;
  const std::optional<double> cpuMs =
      stN > 0 ? std::optional<double>(1000 * stSecs / double(stN)) : std::nullopt;
  for (const auto& [id, label, f] :
       {std::tuple{"x25519", "X25519 share", &ours}, {"chrome", "Chromium layout", &chrome}}) {
    results.add({.measure = std::string("tls13.handshakes_per_s.") + id,
                 .label = std::string("TLS 1.3 handshakes/s, ") + label,
                 .value = f->seconds > 0 ? f->handshakes / f->seconds : 0,
                 .unit = "handshakes/s",
                 .baseline = perSecond,
                 .baselineName = "openssl s_time -new",
                 .note = std::to_string(f->failures) + " failures"});
    results.add({.measure = std::string("tls13.client_cpu_ms.") + id,
                 .label = std::string("TLS 1.3 client CPU per handshake, ") + label,
                 .value = f->handshakes ? 1000 * f->cpu / double(f->handshakes) : 0,
                 .unit = "ms",
                 .baseline = cpuMs,
                 .baselineName = "openssl s_time -new",
                 .lowerIsBetter = true});
  }
  // A single failed handshake makes the exit status 1, though the results have been handed over by
  // then.
  return ours.failures + chrome.failures == 0 ? 0 : 1;
}
