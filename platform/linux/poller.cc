// The socket poller on poll(2), woken through an eventfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "platform/oserror.h"
#include "platform/poller.h"

namespace vantik::platform {
namespace {

class Poller final : public SocketPoller {
 public:
  explicit Poller(int wake) : wake_(wake) {}
  ~Poller() override { ::close(wake_); }

  void wake() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  Result<void> wait(std::span<Item> items, Duration limit) override {
    fds_.resize(items.size() + 1);
    fds_[0] = {wake_, POLLIN, 0};
    for (size_t i = 0; i < items.size(); ++i) {
      short ev = 0;
      if (items[i].read) ev |= POLLIN;
      if (items[i].write) ev |= POLLOUT;
      fds_[i + 1] = {static_cast<int>(items[i].socket), ev, 0};
      items[i].readable = items[i].writable = false;
    }
    int ms = 0;
    if (limit > Duration::zero()) {
      auto c = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
      ms = c > INT_MAX ? INT_MAX : static_cast<int>(c);
    }
    int n;
    do {
      n = ::poll(fds_.data(), fds_.size(), ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return osError("poll", errno);
    if (fds_[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      short re = fds_[i + 1].revents;
      bool broken = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      items[i].readable = broken || (re & POLLIN) != 0;
      items[i].writable = broken || (re & POLLOUT) != 0;
    }
    return success();
  }

 private:
  int wake_;
  std::vector<pollfd> fds_;
};

}  // namespace

Result<std::unique_ptr<SocketPoller>> newSocketPoller() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return osError("eventfd", errno);
  return std::unique_ptr<SocketPoller>(std::make_unique<Poller>(fd));
}

Result<size_t> sendSome(NativeSocket s, const void* data, size_t n) {
  for (;;) {
    ssize_t r = ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return osError("write", errno);
  }
}

Result<size_t> recvSome(NativeSocket s, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Error("EOF", ErrorKind::Eof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return osError("read", errno);
  }
}

}  // namespace vantik::platform

namespace vantik::platform {

Result<NativeWaitHandle> duplicateWaitHandle(NativeWaitHandle h) {
  int fd = fcntl(static_cast<int>(h), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return osError("dup", errno);
  return NativeWaitHandle{fd};
}

}  // namespace vantik::platform
