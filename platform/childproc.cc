#include "platform/childproc.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/threadsafety.h"
#include "platform/thread.h"

namespace vantik::platform {

namespace {

class ChildProcess final : public Process {
 public:
  explicit ChildProcess(std::unique_ptr<NativeChild> child) : child_(std::move(child)) {}
  ~ChildProcess() override {
    bool finished;
    {
      MutexLock lock(mu_);
      finished = result_.has_value();
    }
    if (!finished) {
      (void)kill();
      (void)wait();
    }
    if (copier_.joinable()) copier_.join();  // only when wait() never ran
  }

  int64_t pid() const override { return child_->pid(); }

  Result<int> wait() override {
    {
      MutexLock lock(mu_);
      if (result_) return *result_;
      if (waiting_) {
        while (!result_.has_value()) lock.wait(cv_);
        return *result_;
      }
      waiting_ = true;
    }
    Result<int> res = child_->waitForExit();
    if (copier_.joinable()) copier_.join();
    {
      MutexLock lock(mu_);
      result_ = res;
    }
    cv_.notify_all();
    return res;
  }

  Result<void> kill() override { return child_->terminate(); }

  void startCopier(std::unique_ptr<NativeStreamReader> end,
                   std::function<void(std::string_view)> sink) {
    copier_ = std::thread([end = std::move(end), sink = std::move(sink)] {
      setThreadName("stderr copier");
      char buf[32768];
      for (size_t n; (n = end->readSome(buf, sizeof buf)) > 0;) {
        if (!sink) continue;
        try {
          sink(std::string_view(buf, n));
        } catch (...) {
          // a failing sink loses this chunk, never the process
        }
      }
    });
  }

 private:
  const std::unique_ptr<NativeChild> child_;
  std::thread copier_;
  Mutex mu_;
  std::condition_variable cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  std::optional<Result<int>> result_ GUARDED_BY(mu_);
};

Error closedPipe() { return Error("use of closed pipe", ErrorKind::Closed); }

// This process's standard streams; close() only marks the object closed.
class StdReader : public PipeReader {
 public:
  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return Error("read into an empty buffer");
    if (closed_.load()) return closedPipe();
    return readStandardInput(buf, n);
  }
  void close() override { closed_.store(true); }

 private:
  std::atomic<bool> closed_{false};
};

class StdWriter : public PipeWriter {
 public:
  Result<void> write(std::string_view data, std::optional<TimePoint>) override {
    while (!data.empty()) {
      if (closed_.load()) return closedPipe();
      auto n = writeStandardOutput(data);
      if (!n.ok()) return n.error();
      data.remove_prefix(*n);
    }
    return success();
  }
  void close() override { closed_.store(true); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<PipeReader> standardInput() { return std::make_unique<StdReader>(); }
std::unique_ptr<PipeWriter> standardOutput() { return std::make_unique<StdWriter>(); }

Result<std::unique_ptr<Process>> adoptChild(std::unique_ptr<NativeChild> child,
                                            std::unique_ptr<NativeStreamReader> errEnd,
                                            std::function<void(std::string_view)> sink) {
  auto proc = std::make_unique<ChildProcess>(std::move(child));
  try {
    proc->startCopier(std::move(errEnd), std::move(sink));
  } catch (const std::exception& e) {
    // proc's destructor kills and waits for the child.
    return Error(std::string("start the standard error copier: ") + e.what());
  }
  return std::unique_ptr<Process>(std::move(proc));
}

}  // namespace vantik::platform
