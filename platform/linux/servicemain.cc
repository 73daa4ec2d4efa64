// The service dispatcher on Linux: the handler runs on the calling thread; a
// thread reads SIGTERM (a STOP request) and SIGINT (SHUTDOWN) from a signalfd
// while both signals are blocked, and ends before the dispatcher returns.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/threadsafety.h"
#include "platform/linux/inet4.h"
#include "platform/oserror.h"
#include "platform/service.h"
#include "platform/thread.h"

namespace vantik::platform {

namespace {

using OwnedFd = linuxdetail::Fd;

class CurrentStatus {
 public:
  void set(const ServiceStatus& s) {
    MutexLock lock(mu_);
    s_ = s;
  }
  ServiceStatus get() {
    MutexLock lock(mu_);
    return s_;
  }

 private:
  Mutex mu_;
  ServiceStatus s_ GUARDED_BY(mu_);
};

}  // namespace

bool startedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return ::getppid() == 1 && id != nullptr && *id != '\0';
}

Result<int> runServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Signals that are ignored would be dropped before the signalfd sees them.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction oldTerm = {}, oldInt = {};
  ::sigaction(SIGTERM, &dfl, &oldTerm);
  ::sigaction(SIGINT, &dfl, &oldInt);
  sigset_t oldMask;
  ::pthread_sigmask(SIG_BLOCK, &set, &oldMask);
  auto restore = [&] {
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
  };

  OwnedFd sfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sfd.fd < 0) {
    int err = errno;
    restore();
    return osError("signalfd", err);
  }
  OwnedFd efd(::eventfd(0, EFD_CLOEXEC));
  if (efd.fd < 0) {
    int err = errno;
    restore();
    return osError("eventfd", err);
  }

  CurrentStatus current;
  ControlQueue queue;
  auto drain = [&] {
    signalfd_siginfo si;
    while (::read(sfd.fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      ChangeRequest r;
      r.cmd = si.ssi_signo == SIGTERM ? ServiceCmd::Stop : ServiceCmd::Shutdown;
      r.currentStatus = current.get();
      queue.push(r);
    }
  };
  std::thread watcher([&] {
    setThreadName("signal watcher");
    pollfd fds[2] = {{sfd.fd, POLLIN, 0}, {efd.fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0) drain();
    }
  });

  StatusReporter report = [&current](const ServiceStatus& s) { current.set(s); };
  ServiceExit exit = handler.Execute({std::string(name)}, queue, report);
  const ServiceStatus stopped = stoppedStatus(exit);
  report(stopped);

  const uint64_t one = 1;
  while (::write(efd.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  watcher.join();
  drain();  // a signal that came late is dropped, not left pending to end the process
  restore();
  if (exit.code == 0) return 0;
  return exit.code <= 255 ? static_cast<int>(exit.code) : 1;
}

}  // namespace vantik::platform
