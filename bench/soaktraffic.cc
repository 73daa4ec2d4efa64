// The long part of the soak: one connected tunnel carrying mixed traffic.
// Bulk streams (two downloads, one upload) to a server of ours in the test
// internet, about 1,000 short connections a second (bench/connload.h), DNS
// queries answered by the internet's DNS through the tunnel, and UDP
// datagrams to the echo server. Every 10 s the engine and its core child are
// sampled (resident memory, descriptors, threads) with each load's progress;
// a load without progress over a whole period is a stall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/connload.h"
#include "bench/soak.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/shell.h"

namespace vantik::soak {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using T = TestInternet;

// Both servers listen on T::web4, so the two ports must differ.
constexpr uint16_t kBulkPort = 5001, kAnswerPort = 5002;
// The stall message spells out "10 s" in its text, so a new period has to be changed there too.
constexpr auto kPeriod = 10s;

// addr must be a dotted IPv4 literal, since inet_pton looks up no names.
sockaddr_in v4(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// Waits up to ms for fd to be readable (events POLLIN) or writable.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  // A hang-up or socket error also counts as ready, and the recv or send that follows then reports
  // it. A timeout gives false, which lets the callers' loops look at their stop flag again.
  return ::poll(&p, 1, ms) > 0;
}

// In the internet: each connection's first byte asks for a download ('D':
// the server sends until the client leaves) or an upload ('U': it reads).
class BulkServer {
 public:
  // The new thread enters the namespace itself, because on Linux a network namespace belongs to a
  // thread and the caller has to stay in its own. The name is captured by value since the thread
  // may outlive the argument. The wait below ends when state_ leaves 0, so ok() is final once the
  // constructor returns.
  explicit BulkServer(const std::string& netns) : thread_([this, netns] { run(netns); }) {
    while (state_ == 0) std::this_thread::sleep_for(5ms);
  }
  // The join can take a while: run() looks at stop_ every 100 ms and a streaming connection every
  // 200 ms, but one that has not sent its mode byte waits up to 5 s.
  ~BulkServer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return state_ == 1; }

 private:
  void run(const std::string& netns) {
    int ls = enterNetns(netns) ? listenOn(T::web4, kBulkPort) : -1;
    state_ = ls >= 0 ? 1 : -1;
    std::vector<std::thread> conns;
    while (ls >= 0 && !stop_) {
      if (!ready(ls, POLLIN, 100)) continue;
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      // Threads started here inherit the namespace. They stay in conns until shutdown, even after
      // their connection has ended.
      if (c >= 0) conns.emplace_back([this, c] { serve(c); });
    }
    // The connection threads use this object, so all must have ended before run() returns and the
    // destructor goes on.
    for (auto& t : conns) t.join();
    if (ls >= 0) ::close(ls);
  }
  void serve(int c) {
    thread_local char buf[65536];  // contents do not matter
    char mode = 0;
    if (ready(c, POLLIN, 5000) && ::recv(c, &mode, 1, 0) == 1) {
      while (!stop_) {
        if (!ready(c, mode == 'D' ? POLLOUT : POLLIN, 200)) continue;
        // MSG_NOSIGNAL turns a departed client into an error instead of a SIGPIPE that would end
        // the process. MSG_DONTWAIT keeps a 64 KiB send from blocking until all of it fits, which
        // would hold up the check of stop_.
        ssize_t n = mode == 'D' ? ::send(c, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT)
                                : ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        // A recv of 0 (client closed) or a real error ends the connection; EAGAIN only means that
        // the readiness has passed.
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      }
    }
    ::close(c);
  }
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
  // Declared last so that state_ and stop_ are initialised before the thread starts to use them.
  std::thread thread_;
};

struct Loads {
  std::atomic<bool> stop{false};
  // These only grow while the load threads run, so an unchanged value between two samples means no
  // progress.
  std::atomic<uint64_t> bulkBytes{0}, bulkErrors{0}, shortOk{0}, shortFailed{0}, dnsOk{0},
      dnsFailed{0}, udpOk{0}, udpFailed{0};
  std::vector<std::thread> threads;

  // Leaving the scope ends the load: the threads use the counters through this, so they are joined
  // before the members go.
  ~Loads() {
    stop = true;
    for (auto& t : threads) t.join();
  }

  // Keeps one stream open for as long as it lasts and reconnects when it breaks.
  void bulk(char mode) {
    thread_local char buf[65536];
    while (!stop) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = v4(T::web4, kBulkPort);
      bool up = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::send(s, &mode, 1, MSG_NOSIGNAL) == 1;
      while (up && !stop) {
        if (!ready(s, mode == 'D' ? POLLIN : POLLOUT, 200)) continue;
        ssize_t n = mode == 'D' ? ::recv(s, buf, sizeof buf, MSG_DONTWAIT)
                                : ::send(s, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          // All three streams add to this one counter, so it stands still only when none of them
          // moves data. For an upload it counts what the local socket took, not what the server
          // has read.
          bulkBytes += uint64_t(n);
        } else if (!(n < 0 && errno == EAGAIN)) {
          up = false;
        }
      }
      ::close(s);
      // A stream closed because of stop is not a broken one. The pause keeps a dead tunnel from
      // causing a tight reconnect loop.
      if (!stop) {
        ++bulkErrors;
        std::this_thread::sleep_for(500ms);
      }
    }
  }

  // Short connections: 100 every 100 ms at most.
  void shortConns() {
    while (!stop) {
      // Taken before the batch, so the batch's own time is part of the 100 ms. A slower batch is
      // followed by the next at once, without catching up on missed ones.
      const auto next = Clock::now() + 100ms;
      ConnLoadResult r = runConnLoad(T::web4, kAnswerPort, 32, 100, 1000ms);
      shortOk += r.completed;
      shortFailed += r.failed;
      std::this_thread::sleep_until(next);
    }
  }

  // One datagram exchange every `every`; ok when an answer came within 2 s.
  template <class Make, class Good>
  void datagrams(const char* addr, uint16_t port, std::chrono::milliseconds every, Make make,
                 Good good, std::atomic<uint64_t>& ok, std::atomic<uint64_t>& failed) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket lets send go without an address and limits recv to datagrams from
    // this peer.
    sockaddr_in to = v4(addr, port);
    ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    // n wraps from 65535 to 0, which at one exchange every 20 ms takes about 22 minutes, long
    // after an old answer with the same number could matter.
    for (uint16_t n = 1; !stop; ++n) {
      const auto next = Clock::now() + every;
      const std::string msg = make(n);
      bool got = ::send(s, msg.data(), msg.size(), 0) == ssize_t(msg.size());
      const auto until = Clock::now() + 2s;
      bool answered = false;
      // One exchange is in flight at a time. A late answer to an earlier one fails good() and is
      // dropped while the wait goes on, and a lost one costs the full 2 s, so the rate falls when
      // packets are lost.
      while (got && !answered && Clock::now() < until) {
        if (!ready(s, POLLIN, 100)) continue;
        ssize_t r = ::recv(s, buf, sizeof buf, 0);
        answered = r > 0 && good(n, std::string_view(buf, size_t(r)));
      }
      // The conditional yields a reference to one of the two counters, which is then incremented.
      ++(answered ? ok : failed);
      std::this_thread::sleep_until(next);
    }
    ::close(s);
  }

  void start() {
    threads.emplace_back([this] { bulk('D'); });
    threads.emplace_back([this] { bulk('D'); });
    threads.emplace_back([this] { bulk('U'); });
    threads.emplace_back([this] { shortConns(); });
    threads.emplace_back([this] {
      // web.test A to 1.1.1.1: the tunnel's DNS, answered by the internet's DNS.
      auto make = [](uint16_t id) {
        // A DNS header: the id in network byte order, the recursion-desired flag, and one
        // question. Id 258 becomes the bytes 1 and 2.
        std::string q = {char(id >> 8), char(id & 255), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        // The lengths are given because the strings hold zero bytes, at which a plain literal
        // would be cut. The name takes 1 + 3 + 1 + 4 + 1 = 10 bytes; type A and class IN follow.
        q += std::string("\3web\4test\0", 10) + std::string("\0\1\0\1", 4);
        return q;
      };
      auto good = [](uint16_t id, std::string_view a) {
        // Needs more than the 12-byte header, the same id and response code 0. The casts matter
        // where char is signed: byte 200 would otherwise compare as -56.
        return a.size() > 12 && uint8_t(a[0]) == (id >> 8) && uint8_t(a[1]) == (id & 255) &&
               (a[3] & 15) == 0;
      };
      datagrams("1.1.1.1", 53, 20ms, make, good, dnsOk, dnsFailed);
    });
    threads.emplace_back([this] {
      auto make = [](uint16_t id) { return "soak " + std::to_string(id); };
      auto good = [](uint16_t id, std::string_view a) {
        // Searching rather than comparing accepts an echo with other text around it. A late "soak
        // 9" does not match while "soak 10" is awaited.
        return a.find("soak " + std::to_string(id)) != std::string_view::npos;
      };
      datagrams(T::web4, 7, 10ms, make, good, udpOk, udpFailed);
    });
  }

  // The order must match kLoadNames, which runTraffic indexes with the same i. Failures are left
  // out because they are not progress.
  std::vector<uint64_t> progress() const { return {bulkBytes, shortOk, dnsOk, udpOk}; }
};

const char* const kLoadNames[] = {"bulk bytes", "short connections", "DNS answers", "UDP echoes"};

std::string line(double t, const ProcSample& e, const ProcSample& c, const Loads& l) {
  return strf(
      "t=%5.0f s engine rss %ld kB fds %ld threads %ld | core rss %ld kB fds %ld threads %ld | "
      "bulk %.1f MB (%llu broken) short %llu/%llu failed dns %llu/%llu failed udp %llu/%llu failed",
      t, e.rssKB, e.counts.fds, e.counts.threads, c.rssKB, c.counts.fds, c.counts.threads,
      double(l.bulkBytes) / 1e6, (unsigned long long)l.bulkErrors.load(),
      (unsigned long long)l.shortOk.load(), (unsigned long long)l.shortFailed.load(),
      (unsigned long long)l.dnsOk.load(), (unsigned long long)l.dnsFailed.load(),
      (unsigned long long)l.udpOk.load(), (unsigned long long)l.udpFailed.load());
}

}  // namespace

int runTraffic(EngineDriver& engine, const World& w, Kind kind, double minutes,
               const std::vector<std::string>& clean, std::ostream& results) {
  std::vector<std::string> failures;
  auto say = [&](const std::string& s) {
    std::cout << s << "\n" << std::flush;
    results << s << "\n" << std::flush;
  };
  // Both servers are declared outside the block that holds the loads, so they outlive every client
  // thread.
  BulkServer bulk(w.net->internetNamespace());
  AnswerServer answers(w.net->internetNamespace(), T::web4, kAnswerPort);
  if (!bulk.ok() || !answers.ok()) {
    say("traffic: servers in the internet did not start");
    return 1;
  }
  engine.request(connectRequest(w, kind));
  JsonValue status;
  engine.statesUntilSettled(&status);
  if (str(status, "state") != "connected") {
    say("traffic: connect failed: " + writeJson(status));
    return 1;
  }
  // Read once: later samples stay with this pid even if the engine starts another core child.
  const int64_t core = coreChildren(engine.pid()).empty() ? -1 : coreChildren(engine.pid())[0];
  say(strf("traffic: %s tunnel for %.1f min, core child %lld", kindName(kind), minutes,
           (long long)core));
  const auto t0 = Clock::now();
  const auto end =
      t0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(minutes * 60));
  std::vector<ProcSample> engineSamples, coreSamples;
  {
    Loads loads;
    loads.start();
    // Taken right after the start, so the first period also covers the time the loads need to get
    // going.
    std::vector<uint64_t> last = loads.progress();
    // Counting from t0 keeps delays from adding up. The extra second admits a last sample that
    // rounding would lose: 0.1666 minutes is 9.996 s, yet the sample at 10 s is still taken.
    for (auto next = t0 + kPeriod; next <= end + 1s; next += kPeriod) {
      std::this_thread::sleep_until(next);
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      engineSamples.push_back(sampleOf(engine.pid()));
      coreSamples.push_back(sampleOf(core));
      say(line(t, engineSamples.back(), coreSamples.back(), loads));
      const std::vector<uint64_t> now = loads.progress();
      for (size_t i = 0; i < now.size(); ++i) {
        if (now[i] == last[i]) {
          failures.push_back(strf("stall at t=%.0f s: no %s for 10 s", t, kLoadNames[i]));
          say("STALL: " + failures.back());
        }
      }
      last = now;
      if (const std::string st = str(engine.command("status"), "state"); st != "connected") {
        failures.push_back(strf("state %s at t=%.0f s", st.c_str(), t));
        say("LOST: " + failures.back());
        // Only the load ends early; the growth check, the disconnect and the search for leftovers
        // still run.
        break;
      }
    }
  }
  // Growth: the last sample against the one a quarter of the way in (warm).
  if (engineSamples.size() >= 2) {
    // With 60 samples this is index 15, printed as sample 16. With two or three it is the first
    // one.
    const size_t base = engineSamples.size() / 4;
    // The allowed increase of each figure. Reaching a limit passes, going over any one of them
    // fails, and a decrease is accepted.
    struct Limit {
      const char* who;
      const std::vector<ProcSample>& s;
      long rssKB, fds, threads;
    } limits[] = {{"engine", engineSamples, 1024, 4, 2}, {"core", coreSamples, 8192, 64, 4}};
    for (const auto& l : limits) {
      const ProcSample &a = l.s[base], &b = l.s.back();
      const std::string g =
          strf("%s growth from sample %zu: rss %+ld kB, fds %+ld, threads %+ld", l.who, base + 1,
               b.rssKB - a.rssKB, b.counts.fds - a.counts.fds, b.counts.threads - a.counts.threads);
      say(g);
      if (b.rssKB - a.rssKB > l.rssKB || b.counts.fds - a.counts.fds > l.fds ||
          b.counts.threads - a.counts.threads > l.threads) {
        failures.push_back("GROWTH: " + g);
      }
    }
  }
  // The loads have been joined by now, so their own sockets and threads cannot disturb the
  // disconnect.
  if (str(engine.command("disconnect"), "state") != "disconnected") {
    failures.push_back("disconnect failed");
  }
  for (const auto& l : leftovers(engine, clean)) failures.push_back(l);
  for (const auto& f : failures) say("traffic: " + f);
  say(failures.empty() ? "traffic: ok" : "traffic: FAILED");
  return failures.empty() ? 0 : 1;
}

}  // namespace vantik::soak
