#include "engine/corechild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/threadsafety.h"
#include "engine/log.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace vantik {

namespace {

constexpr const char* kTag = "core";  // names the proxy core in relayed log lines
constexpr const char* kStoppedWhileConnecting = "The VPN engine stopped while connecting.";
constexpr size_t kOutputBuffer = 4096;
// A line of the child's output longer than this is handled in pieces of this
// size, so a child that never ends a line cannot exhaust the parent's memory.
constexpr size_t kMaxOutputLine = 1 << 20;

// Reads of the document: at most this much at a time.
constexpr size_t kDocumentBuffer = 64 * 1024;
// The document is one line; far more than any document the engine writes.
constexpr size_t kMaxDocument = 16 << 20;

constexpr const char* kProbeHost = "1.1.1.1";
constexpr uint16_t kProbePort = 80;
constexpr const char* kProbeRequest =
    "HEAD / HTTP/1.1\r\nHost: one.one.one.one\r\nConnection: close\r\n\r\n";
constexpr int kProbeAttempts = 2;

void logRelayed(std::string_view text) { logf("%s: %s", kTag, text); }

}  // namespace

// The one-line queue between the reader and the starter: holds the first
// verdict line; later puts are ignored, so the reader never blocks.
struct coreChild::Verdict {
  Mutex mu;
  std::optional<std::string> line GUARDED_BY(mu);
  Signal arrived;

  void put(std::string_view text) {
    {
      MutexLock lock(mu);
      if (line) return;
      line = std::string(text);
    }
    arrived.raise();
  }
  std::string get() {
    MutexLock lock(mu);
    return line.value_or("");
  }
};

coreChild::coreChild(std::unique_ptr<platform::Process> cmd,
                     std::shared_ptr<platform::PipeWriter> in, Duration grace)
    : cmd_(std::move(cmd)),
      stdinPipe_(std::move(in)),
      grace_(grace),
      verdict_(std::make_shared<Verdict>()) {}

coreChild::~coreChild() {
  stop();
  if (reader_.joinable()) {
    // The output ends with the child; a descendant that kept a copy of it
    // open must not keep the reader (and this destructor) waiting.
    if (!readerDone_.waitFor(grace_)) out_->close();
    reader_.join();
  }
  if (waiter_.joinable()) waiter_.join();
}

void coreChild::stop() {
  if (stdinPipe_) stdinPipe_->close();
  if (done_.waitFor(grace_)) return;
  (void)cmd_->kill();
  done_.wait();
}

void coreChild::startWaiter() {
  try {
    waiter_ = std::thread([this] {
      platform::setThreadName("core waiter");
      (void)cmd_->wait();
      done_.raise();
    });
  } catch (const std::exception&) {
    // No thread to wait with: end the child here, so that done still means
    // "ended and waited for".
    (void)cmd_->kill();
    (void)cmd_->wait();
    done_.raise();
  }
}

bool coreChild::startReader(std::unique_ptr<platform::PipeReader> out) {
  out_ = std::move(out);
  try {
    reader_ = std::thread([this] {
      platform::setThreadName("core output");
      readOutput(*out_, *verdict_);
      out_->close();
      readerDone_.raise();
    });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Reads the child's standard output line by line: the first "READY" or
// "ERROR ..." line is the verdict, every other non-empty line goes into the
// log. Without a verdict by the end of the output, the verdict is that the
// child stopped.
void coreChild::readOutput(platform::PipeReader& out, Verdict& verdict) {
  bool sent = false;
  auto handle = [&](std::string_view piece) {
    std::string_view text = trimSpace(piece);
    if (!sent && (text == "READY" || text.starts_with("ERROR "))) {
      verdict.put(text);
      sent = true;
      return;
    }
    if (!text.empty()) logRelayed(text);
  };

  std::string pending;
  char buf[kOutputBuffer];
  for (;;) {
    auto n = out.read(buf, sizeof buf);
    if (!n.ok()) break;  // the end of the output, or a failed read
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    while (pending.size() >= kMaxOutputLine) {
      handle(std::string_view(pending).substr(0, kMaxOutputLine));
      pending.erase(0, kMaxOutputLine);
    }
  }
  if (!pending.empty()) handle(pending);
  if (!sent) verdict.put(std::string("ERROR ") + kStoppedWhileConnecting);
}

Result<std::shared_ptr<coreChild>> startCoreProcess(const Context& ctx, std::string_view document,
                                                    const CoreChildOptions& options) {
  std::string exe = options.executable;
  if (exe.empty()) {
    auto path = platform::executablePath();
    if (!path.ok()) return path.error();
    exe = std::move(*path);
  }

  auto in = platform::createPipe();
  if (!in.ok()) return in.error();
  auto out = platform::createPipe();
  if (!out.ok()) return out.error();  // the first pipe closes with `in`

  platform::ProcessSpec spec;
  spec.path = exe;
  spec.args = options.arguments;
  spec.stdinFrom = in->reader.get();
  spec.stdoutTo = out->writer.get();
  spec.stderrSink = [](std::string_view chunk) { (void)logWriter{}.Write(chunk); };
  auto proc = platform::startProcess(spec);
  if (!proc.ok()) return errorf("start the VPN engine: %w", proc.error());

  // Only the child holds its ends now: the end of its output is seen as soon
  // as it has ended.
  in->reader.reset();
  out->writer.reset();
  if (options.onStarted) options.onStarted((*proc)->pid());

  std::shared_ptr<coreChild> child(
      new coreChild(std::move(*proc), std::move(in->writer), options.stopGrace));
  child->startWaiter();

  // The document, as one line, in one write. The write is bounded like the
  // wait for the verdict and ends early when the attempt is cancelled: a child
  // that never reads could otherwise hold the attempt here for good.
  std::string line(trimSpace(document));
  line.push_back('\n');
  std::shared_ptr<platform::PipeWriter> stdinPipe = child->stdinPipe_;
  uint64_t token = ctx.done().subscribe([stdinPipe] { stdinPipe->close(); });
  auto wrote = stdinPipe->write(line, Clock::now() + options.verdictLimit);
  ctx.done().unsubscribe(token);
  if (!wrote.ok()) {
    child->stop();
    out->reader.reset();
    if (auto err = ctx.err()) return *err;
    return Error("The VPN engine didn't start.");
  }

  if (!child->startReader(std::move(out->reader))) {
    child->stop();
    return Error("The VPN engine didn't start.");
  }

  // The cancellation comes first when both have happened, so that a cancelled
  // attempt never hands back a running child.
  int got = waitAny({ctx.done(), child->verdict_->arrived}, Clock::now() + options.verdictLimit);
  if (got == 0) {
    child->stop();
    return *ctx.err();
  }
  if (got < 0) {
    child->stop();
    return Error("The VPN server took too long to answer. Try another server or protocol.");
  }
  std::string verdict = child->verdict_->get();
  if (verdict == "READY") return child;
  child->stop();
  if (verdict.starts_with("ERROR ")) verdict.erase(0, 6);
  return Error(std::move(verdict));
}

Result<size_t> logWriter::Write(std::string_view chunk) const {
  std::string_view s = chunk;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view text = trimSpace(s.substr(0, nl));
    if (!text.empty()) logRelayed(text);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return chunk.size();
}

namespace {

// One probe attempt within its own limit. The closer thread closes the
// connection when the attempt's context ends, so that no step outlasts it.
Result<void> probeOnce(const Context& ctx, Duration limit, proxycore::Instance& instance) {
  auto attempt = withTimeout(ctx, limit);
  auto dialed = instance.dial(attempt.ctx, kProbeHost, kProbePort);
  if (!dialed.ok()) {
    attempt.cancel();
    return dialed.error();
  }
  proxycore::Conn& conn = **dialed;
  (void)conn.setDeadline(attempt.ctx.deadline());

  std::thread closer;
  try {
    closer = std::thread([&conn, done = attempt.ctx.done()] {
      platform::setThreadName("core probe");
      done.wait();
      conn.close();
    });
  } catch (const std::exception& e) {
    conn.close();
    attempt.cancel();
    return Error(std::string("server check: ") + e.what());
  }

  auto exchange = [&]() -> Result<void> {
    if (auto w = conn.write(kProbeRequest); !w.ok()) return w.error();
    char buf[12];
    auto n = conn.read(buf, sizeof buf);
    if (n.ok() && *n >= 4 && std::memcmp(buf, "HTTP", 4) == 0) return success();
    if (!n.ok()) return n.error();
    return Error("unexpected answer");
  };
  Result<void> result = exchange();
  conn.close();
  attempt.cancel();
  closer.join();
  return result;
}

}  // namespace

Result<void> checkThroughCore(const Context& ctx, proxycore::Instance& instance,
                              const ProbeOptions& options) {
  std::optional<Error> last;
  for (int i = 0; i < kProbeAttempts; ++i) {
    auto r = probeOnce(ctx, options.attemptLimit, instance);
    if (r.ok()) return success();
    if (ctx.cancelled()) return r.error();
    last = r.error();
  }
  logf("server check failed: %v", last);
  return Error("The VPN server isn't answering. Try another server or protocol.");
}

namespace {

// Reads up to and including the first line feed; `rest` keeps what came after.
Result<std::string> readLine(platform::PipeReader& in, std::string& rest) {
  std::string buf;
  std::string chunk(kDocumentBuffer, '\0');
  for (;;) {
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      rest = buf.substr(nl + 1);
      buf.resize(nl + 1);
      return buf;
    }
    if (buf.size() > kMaxDocument) {
      return Error("read the configuration document: longer than 16 MiB");
    }
    auto n = in.read(chunk.data(), chunk.size());
    if (!n.ok()) return Error::wrap("read the configuration document", n.error());
    buf.append(chunk.data(), *n);
  }
}

}  // namespace

Result<void> serveCoreChild(platform::PipeReader& in, platform::PipeWriter& out,
                            proxycore::Core& core, const std::function<void(int code)>& end,
                            const ProbeOptions& probe) {
  std::string rest;
  auto line = readLine(in, rest);
  if (!line.ok()) return line.error();

  auto fail = [&](std::string message) {
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    (void)out.write("ERROR " + message + "\n");
    end(1);
    return success();
  };

  std::string_view document(*line);
  document.remove_suffix(1);  // the line feed
  auto config = core.loadConfig(document);
  if (!config.ok()) return fail("The VPN configuration is invalid: " + config.error().message());
  auto instance = core.createInstance(*config);
  if (!instance.ok()) {
    return fail("Couldn't create the VPN adapter: " + instance.error().message());
  }
  if (auto r = (*instance)->start(); !r.ok()) {
    return fail("Couldn't start the VPN: " + r.error().message());
  }
  if (auto r = checkThroughCore(Context::background(), **instance, probe); !r.ok()) {
    return fail(r.error().message());
  }
  (void)out.write("READY\n");

  // Serve until the parent closes the lifeline (or the read fails); anything
  // the parent still writes is dropped. A small buffer: the core holds it for
  // its whole life.
  char sink[4096];
  while (in.read(sink, sizeof sink).ok()) {
  }
  end(0);
  return success();
}

Result<void> runCoreChild(proxycore::Core& core) {
  auto in = platform::standardInput();
  auto out = platform::standardOutput();
  // The core is never closed: ending the process releases the adapter and
  // everything else it holds, and no static destructor races its threads.
  return serveCoreChild(*in, *out, core, [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  });
}

}  // namespace vantik
