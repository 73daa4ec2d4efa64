#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/threadsafety.h"
#include "platform/childproc.h"
#include "platform/deadline.h"
#include "platform/oserror.h"

extern char** environ;

namespace vantik::platform {

namespace {

// Moves fd to a number of 3 or more (close-on-exec), so that handing it to a
// child as a standard stream is always a real dup2. Returns the new number or -1.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

Result<void> setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return osError("fcntl", errno);
  int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return osError("fcntl", errno);
  return success();
}

// write(2) that reports a vanished reader as EPIPE instead of raising SIGPIPE:
// the signal is blocked on this thread for the call and a SIGPIPE that the
// call itself raised is taken off the thread before it is unblocked.
ssize_t writeNoSignal(int fd, const char* data, size_t n) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);

  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

Error closedError() { return Error("use of closed pipe", ErrorKind::Closed); }

// One end of a pipe made by createPipe. The descriptor is non-blocking while
// the parent uses it (startProcess makes a child's copy blocking). close()
// raises an eventfd that every blocked operation polls, waits until the
// operation has left, and only then releases the descriptor, so a number that
// the system reuses is never touched.
class PosixPipeEnd {
 public:
  PosixPipeEnd(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~PosixPipeEnd() {
    closeEnd();
    ::close(wake_);
  }

  int fd() const { return fd_; }

  Result<size_t> read(char* buf, size_t n) {
    if (n == 0) return Error("read into an empty buffer");
    MutexLock op(opMu_);
    for (;;) {
      if (closed_.load()) return closedError();
      ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return Error("read: end of stream", ErrorKind::Eof);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("read", errno);
      auto r = waitReady(POLLIN, std::nullopt);
      if (!r.ok()) return r.error();
    }
  }

  Result<void> write(std::string_view data, std::optional<TimePoint> deadline) {
    MutexLock op(opMu_);
    while (!data.empty()) {
      if (closed_.load()) return closedError();
      ssize_t n = writeNoSignal(fd_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("write", errno);
      auto r = waitReady(POLLOUT, deadline);
      if (!r.ok()) return r.error();
    }
    return success();
  }

  void closeEnd() {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    MutexLock op(opMu_);  // wait for a blocked operation to leave
    ::close(fd_);
  }

 private:
  // Waits until the descriptor is ready for `events`, close() or the deadline.
  Result<void> waitReady(short events, std::optional<TimePoint> deadline) REQUIRES(opMu_) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        timeout = static_cast<int>(millisUntil(*deadline, INT_MAX));
        if (timeout == 0) return Error("write: i/o timeout", ErrorKind::Timeout);
      }
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return osError("poll", errno);
      }
      if (closed_.load() || p[1].revents != 0) return closedError();
      if (r > 0) return success();  // ready, or an error/hang-up the next call reports
    }
  }

  const int fd_;
  const int wake_;
  std::atomic<bool> closed_{false};
  Mutex opMu_;  // held by the one read or write in progress, and by the close
};

class PosixPipeReader : public PipeReader {
 public:
  explicit PosixPipeReader(std::unique_ptr<PosixPipeEnd> end) : end_(std::move(end)) {}
  Result<size_t> read(char* buf, size_t n) override { return end_->read(buf, n); }
  void close() override { end_->closeEnd(); }
  PosixPipeEnd& end() { return *end_; }

 private:
  std::unique_ptr<PosixPipeEnd> end_;
};

class PosixPipeWriter : public PipeWriter {
 public:
  explicit PosixPipeWriter(std::unique_ptr<PosixPipeEnd> end) : end_(std::move(end)) {}
  Result<void> write(std::string_view data, std::optional<TimePoint> deadline) override {
    return end_->write(data, deadline);
  }
  void close() override { end_->closeEnd(); }
  PosixPipeEnd& end() { return *end_; }

 private:
  std::unique_ptr<PosixPipeEnd> end_;
};

Result<std::unique_ptr<PosixPipeEnd>> makeEnd(int fd) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return osError("eventfd", err);
  }
  return std::make_unique<PosixPipeEnd>(fd, wake);
}

// A spawned child. The exit is first observed without reaping (WNOWAIT), then
// reaped under mu_, so terminate() (also under mu_) never signals a process
// number that has been released and possibly reused.
class PosixChild : public NativeChild {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  int64_t pid() const override { return pid_; }

  Result<int> waitForExit() override {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    int err = r < 0 ? errno : 0;
    int status = 0;
    {
      MutexLock lock(mu_);
      if (r == 0) {
        pid_t w;
        do {
          w = ::waitpid(pid_, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w < 0) err = errno;
      }
      reaped_ = true;  // also when the system reaped it for us (ECHILD)
    }
    return err != 0              ? Result<int>(osError("wait", err))
           : WIFEXITED(status)   ? Result<int>(WEXITSTATUS(status))
           : WIFSIGNALED(status) ? Result<int>(128 + WTERMSIG(status))
                                 : Result<int>(Error("wait: unexpected status"));
  }

  Result<void> terminate() override {
    MutexLock lock(mu_);
    if (reaped_) return success();
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return osError("kill", errno);
    return success();
  }

 private:
  const pid_t pid_;
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
};

// The reading end of the child's standard error; closed when it goes.
class FdReader : public NativeStreamReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  size_t readSome(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
  }

 private:
  const int fd_;
};

// posix_spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false;
  bool haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

int childEnd(PipeReader* r) { return r ? static_cast<PosixPipeReader*>(r)->end().fd() : -1; }
int childEnd(PipeWriter* w) { return w ? static_cast<PosixPipeWriter*>(w)->end().fd() : -1; }

}  // namespace

Result<Pipe> createPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return osError("pipe", errno);
  int r = aboveStandard(fds[0]);
  if (r < 0) {
    int err = errno;
    ::close(fds[1]);
    return osError("pipe", err);
  }
  int w = aboveStandard(fds[1]);
  if (w < 0) {
    int err = errno;
    ::close(r);
    return osError("pipe", err);
  }
  auto re = makeEnd(r);
  if (!re.ok()) {
    ::close(w);
    return re.error();
  }
  auto we = makeEnd(w);
  if (!we.ok()) return we.error();  // re's destructor closes r
  Pipe p;
  p.reader = std::make_unique<PosixPipeReader>(std::move(*re));
  p.writer = std::make_unique<PosixPipeWriter>(std::move(*we));
  return p;
}

Result<size_t> readStandardInput(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Error("read: end of stream", ErrorKind::Eof);
    if (errno != EINTR) return osError("read", errno);
  }
}

Result<size_t> writeStandardOutput(std::string_view data) {
  for (;;) {
    ssize_t n = writeNoSignal(STDOUT_FILENO, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return osError("write", errno);
  }
}

Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec) {
  const int in = childEnd(spec.stdinFrom);
  const int out = childEnd(spec.stdoutTo);
  // The child's copies must block: a non-blocking flag belongs to the open
  // pipe end that the child shares.
  if (in >= 0) {
    if (auto r = setBlocking(in, true); !r.ok()) return r.error();
  }
  if (out >= 0) {
    if (auto r = setBlocking(out, true); !r.ok()) return r.error();
  }

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return osError("pipe", errno);
  int errR = aboveStandard(errPipe[0]);
  int errW = errR < 0 ? -1 : aboveStandard(errPipe[1]);
  if (errR < 0 || errW < 0) {
    int err = errno;
    if (errR >= 0) ::close(errR);
    if (errR < 0) ::close(errPipe[1]);
    return osError("pipe", err);
  }
  auto closeErrPipe = [&] {
    ::close(errR);
    ::close(errW);
  };

  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc == 0) {
    s.haveActions = true;
    rc = posix_spawnattr_init(&s.attr);
  }
  if (rc == 0) s.haveAttr = true;
  if (rc == 0) {
    rc = in >= 0
             ? posix_spawn_file_actions_adddup2(&s.actions, in, STDIN_FILENO)
             : posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) {
    rc = out >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, out, STDOUT_FILENO)
                  : posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null",
                                                     O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, errW, STDERR_FILENO);
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  // Every descriptor of ours is close-on-exec; this also covers any that a
  // library or our own parent left without the flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
#endif
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    closeErrPipe();
    return osError("spawn", rc);
  }

  std::vector<std::string> argStore;
  argStore.reserve(spec.args.size() + 1);
  argStore.push_back(spec.path);
  for (const auto& a : spec.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, spec.path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) {
    closeErrPipe();
    return osError(spec.path, rc);
  }
  ::close(errW);

  return adoptChild(std::make_unique<PosixChild>(pid), std::make_unique<FdReader>(errR),
                    spec.stderrSink);
}

}  // namespace vantik::platform
