// The core child: a second copy of the engine's executable, started with the
// argument "core", that runs the proxy core for one proxied tunnel.
//
// Parent side: startCoreProcess starts the child, writes it the configuration
// document as one line on its standard input, and waits for the verdict on its
// standard output ("READY" or "ERROR <message>"); every other line of its
// standard output and everything on its standard error goes into the engine
// log with the tag "core". The child's standard input is its lifeline: closing
// it asks a ready child to end.
//
// Child side: runCoreChild reads the document, loads it into the proxy core,
// creates and starts the core, checks through it that the VPN server answers
// (checkThroughCore) and prints the verdict.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/manager.h"
#include "platform/process.h"
#include "proxycore/core.h"

namespace vantik {

// Where and how the child is started, and the parent's time limits. The
// defaults are the product's; tests shorten them and start a child of their own.
struct CoreChildOptions {
  std::string executable;  // empty: the running executable
  std::vector<std::string> arguments{"core"};
  Duration verdictLimit = std::chrono::seconds(45);  // from the written document to the verdict
  Duration stopGrace = std::chrono::seconds(3);      // from closed input to the kill
  std::function<void(int64_t pid)> onStarted;        // tests: learns the child's process id
};

// A running core child: the process (`cmd`), the parent's end of its standard
// input (the lifeline), and `done`, raised once the child has ended and its
// standard error has been relayed. Threads: a waiter (raises `done`) and a
// reader of standard output; both end once the child has ended, and the
// destructor (which stops a child still running) joins them.
class coreChild final : public coreProc {
 public:
  ~coreChild() override;
  coreChild(const coreChild&) = delete;
  coreChild& operator=(const coreChild&) = delete;

  // Closes standard input, waits up to the grace period for the child to end,
  // then kills it and waits for it. Any thread, any number of times.
  void stop() override;
  const Signal& done() const override { return done_; }

  platform::Process& cmd() { return *cmd_; }

 private:
  friend Result<std::shared_ptr<coreChild>> startCoreProcess(const Context&, std::string_view,
                                                             const CoreChildOptions&);
  struct Verdict;

  coreChild(std::unique_ptr<platform::Process> cmd, std::shared_ptr<platform::PipeWriter> in,
            Duration grace);
  void startWaiter();
  bool startReader(std::unique_ptr<platform::PipeReader> out);
  static void readOutput(platform::PipeReader& out, Verdict& verdict);

  std::unique_ptr<platform::Process> cmd_;
  // The parent's end of the child's standard input ("stdin" is a macro of the
  // C library on some systems).
  // Shared with a cancellation callback that may run late.
  std::shared_ptr<platform::PipeWriter> stdinPipe_;
  Signal done_;
  const Duration grace_;
  std::shared_ptr<Verdict> verdict_;
  std::unique_ptr<platform::PipeReader> out_;  // the child's standard output, read by reader_
  Signal readerDone_;
  std::thread waiter_;
  std::thread reader_;
};

// Starts the child and returns it once it has reported "READY", or an error
// meant for the user. Every error that comes after the start leaves no child
// behind.
Result<std::shared_ptr<coreChild>> startCoreProcess(const Context& ctx, std::string_view document,
                                                    const CoreChildOptions& options = {});

// The sink of the child's standard error: each chunk's lines go into the
// engine log as "core: <line>". Always reports the whole chunk written.
struct logWriter {
  Result<size_t> Write(std::string_view chunk) const;
};

// The reachability probe's settings; tests shorten the attempt limit.
struct ProbeOptions {
  Duration attemptLimit = std::chrono::seconds(10);
};

// Checks through the running core that the VPN server carries traffic: up to
// two attempts of "HEAD /" to 1.1.1.1 port 80, each within its limit.
Result<void> checkThroughCore(const Context& ctx, proxycore::Instance& instance,
                              const ProbeOptions& options = {});

// The child's work on the given streams: reads the document line from `in`,
// drives `core`, writes the verdict line to `out`, waits for the end of `in`
// once ready, and then calls `end` with the exit code (0 after a ready child's
// input ended, 1 after a failure). Returns an error, without calling `end`,
// only when the document cannot be read.
Result<void> serveCoreChild(platform::PipeReader& in, platform::PipeWriter& out,
                            proxycore::Core& core, const std::function<void(int code)>& end,
                            const ProbeOptions& probe = {});

// The child mode of the executable, on the process's standard streams. Ends
// the process itself, except when the document cannot be read: then it
// returns that error, which the caller prints before exiting with code 1.
Result<void> runCoreChild(proxycore::Core& core = proxycore::productCore());

}  // namespace vantik
