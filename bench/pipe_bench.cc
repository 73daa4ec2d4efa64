// Control channel throughput: "status" requests per second over a Unix socket,
// on one connection and on 16 at once, while the engine log is being written.
// Each case runs beside a baseline: the same framing and socket with a server
// that answers every line with a fixed reply, without decoding or the Manager.
//
// Usage: pipe_bench RESULT-FILE
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/result.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/pipe.h"
#include "platform/fs.h"

using namespace vantik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Shared by the connections of a case through one counter in drive, so with 16 connections each
// sends about 12500 requests, not 200000.
constexpr uint64_t kMaxRequests = 200000;  // per case, over all connections
constexpr auto kMaxTime = 10s;             // per case
constexpr uint64_t kLogEvery = 100;        // one log line per this many requests

const std::string kRequest = "{\"cmd\":\"status\"}\n";
// Fixed answer of the baseline server and also the text expected from the Manager. The comparison
// in drive is exact, so a status reply with another version or field order counts as wrong and
// main exits with 1.
const std::string kReply = "{\"ok\":true,\"state\":\"disconnected\",\"version\":\"1.0.0\"}\n";

struct Outcome {
  uint64_t requests = 0;
  // A wrong reply still counts in requests, but a failed dial, write or read does not.
  uint64_t wrong = 0;  // replies other than kReply, or failed exchanges
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// Runs `conns` clients against path until kMaxRequests or kMaxTime.
Outcome drive(const std::string& path, int conns) {
  // Tickets handed out, as opposed to done, which counts completed exchanges. A client takes a
  // ticket before it writes, so issued can end above kMaxRequests while no more than that many
  // requests are sent.
  std::atomic<uint64_t> issued{0};
  std::atomic<uint64_t> done{0}, wrong{0};
  const auto start = Clock::now();
  const auto stopAt = start + kMaxTime;
  std::vector<std::thread> clients;
  for (int i = 0; i < conns; ++i) {
    clients.emplace_back([&] {
      auto s = platform::dialLocal(path);
      if (!s.ok()) {
        wrong++;
        return;
      }
      LineReader reader(**s);
      uint64_t n = 0;
      // The deadline is checked only between exchanges, so a client waiting for a reply runs past
      // stopAt until readLine returns.
      while (Clock::now() < stopAt) {
        if (issued.fetch_add(1) >= kMaxRequests) break;
        if (!(*s)->write(kRequest).ok()) {
          wrong++;
          break;
        }
        auto line = readLine(reader);
        if (!line.ok()) {
          wrong++;
          break;
        }
        if (*line != kReply) wrong++;
        ++n;
        // n is local to the connection: 12500 requests on one give 125 log lines. The baseline run
        // logs in the same way, so this cost falls on both sides of the ratio.
        if (n % kLogEvery == 0) logf("bench: %d requests on this connection", n);
      }
      done += n;
      (*s)->close();
    });
  }
  for (auto& t : clients) t.join();
  Outcome o;
  // The span covers starting the threads, dialing and closing as well as the exchanges.
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.requests = done.load();
  o.wrong = wrong.load();
  return o;
}

// The baseline server: one thread per connection, a fixed reply per line.
class EchoServer {
 public:
  explicit EchoServer(std::unique_ptr<platform::Listener> l) : l_(std::move(l)) {
    // Started in the constructor body, not the initializer list, because the thread uses mu_,
    // conns_ and threads_, which are declared after acceptor_ and would not exist yet.
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c.ok()) return;
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(*c));
        // The raw pointer stays valid as connections are added, since conns_ owns the stream and
        // keeps it until the server is destroyed.
        platform::Stream* s = conns_.back().get();
        threads_.emplace_back([s] {
          LineReader reader(*s);
          while (readLine(reader).ok()) {
            if (!s->write(kReply).ok()) break;
          }
          s->close();
        });
      }
    });
  }
  ~EchoServer() {
    // Closing the listener is what makes accept fail and ends the acceptor. It is joined before
    // the loop over threads_, which it may still be appending to. The connection threads end when
    // their clients hang up, so drive must have returned by now.
    l_->close();
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }

 private:
  std::unique_ptr<platform::Listener> l_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<platform::Stream>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESULT-FILE\n", argv[0]);
    return 2;
  }
  // mkdtemp replaces the six X characters in place, so the string must be writable.
  std::string pattern = (fs::temp_directory_path() / "vantik-pipe-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  logdetail::openLogIn(dir + "/logs");
  logf("bench: started");

  Manager manager;
  auto pipeListener = platform::listenLocal(dir + "/ctl.sock");
  auto echoListener = platform::listenLocal(dir + "/echo.sock");
  if (!pipeListener.ok() || !echoListener.ok()) {
    std::fprintf(
        stderr, "listen: %s\n",
        (!pipeListener.ok() ? pipeListener.error() : echoListener.error()).message().c_str());
    return 1;
  }
  // Borrows the listener and manager by reference; both must outlive the join below.
  std::thread server([&] { servePipe(**pipeListener, manager); });

  struct Row {
    int conns;
    Outcome baseline, pipe;
  };
  std::vector<Row> rows;
  {
    EchoServer echo(std::move(*echoListener));
    for (int conns : {1, 16}) {
      // Braced initializers are evaluated left to right, so the baseline run finishes before the
      // pipe run starts and they never compete for the CPU.
      Row r{conns, drive(dir + "/echo.sock", conns), drive(dir + "/ctl.sock", conns)};
      rows.push_back(r);
    }
  }
  (*pipeListener)->close();
  server.join();

  auto logSize = platform::fileSize(dir + "/logs/engine.log");
  std::string out = "{\n  \"cases\": [\n";
  bool ok = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    ok = ok && r.pipe.wrong == 0 && r.baseline.wrong == 0;
    char line[512];
    std::snprintf(
        line, sizeof line,
        "    {\"connections\": %d, \"status_requests\": %llu, \"status_seconds\": %.3f, "
        "\"status_per_second\": %.0f, \"baseline_requests\": %llu, "
        "\"baseline_per_second\": %.0f, \"ratio_to_baseline\": %.3f, \"errors\": %llu}%s\n",
        r.conns, static_cast<unsigned long long>(r.pipe.requests), r.pipe.seconds,
        r.pipe.perSecond(), static_cast<unsigned long long>(r.baseline.requests),
        r.baseline.perSecond(),
        r.baseline.perSecond() > 0 ? r.pipe.perSecond() / r.baseline.perSecond() : 0.0,
        static_cast<unsigned long long>(r.pipe.wrong + r.baseline.wrong),
        i + 1 < rows.size() ? "," : "");
    out += line;
  }
  out += "  ],\n  \"log_bytes_written\": " + std::to_string(logSize.ok() ? *logSize : -1) + "\n}\n";

  std::fputs(out.c_str(), stdout);
  // The temporary stream is flushed and closed at the end of this statement, before ResultWriter
  // gets the same path.
  std::ofstream(argv[1]) << out;
  vantik::bench::ResultWriter results(argv[1], "pipe_bench");
  for (const Row& r : rows) {
    results.add({.measure = "pipe.status_per_s." + std::to_string(r.conns),
                 .label = "Pipe status requests per second, " + std::to_string(r.conns) +
                          (r.conns == 1 ? " connection" : " connections"),
                 .value = r.pipe.perSecond(),
                 .unit = "requests/s",
                 .baseline = r.baseline.perSecond(),
                 .baselineName = "echo over the same local socket"});
  }
  logdetail::closeLog();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
