#include "platform/stream.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/deadline.h"
#include "platform/fs.h"
#include "platform/oserror.h"

namespace vantik::platform {

namespace {

constexpr int64_t kNoDeadline = INT64_MAX;

// A connected stream socket. close() shuts the socket down, which wakes a
// blocked poll or send and makes the peer see the end of the stream; the
// descriptor itself is released only by the destructor, so no other thread can
// ever use a descriptor number that has been reused.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  ~SocketStream() override { ::close(fd_); }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return Error("read into an empty buffer");
    for (;;) {
      if (closed_.load()) return closedError();
      int64_t d = deadline_.load();
      int timeout = -1;
      if (d != kNoDeadline) {
        timeout = static_cast<int>(millisUntil(TimePoint(Duration(d)), INT_MAX));
        if (timeout == 0) return Error("read: i/o timeout", ErrorKind::Timeout);
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return osError("poll", errno);
      }
      if (r == 0) continue;  // the deadline is checked at the top
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) {
        if (closed_.load()) return closedError();
        return Error("read: end of stream", ErrorKind::Eof);
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (closed_.load()) return closedError();
      if (errno == ECONNRESET) return Error("read: connection reset", ErrorKind::Eof, errno);
      return osError("read", errno);
    }
  }

  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return closedError();
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closed_.load()) return closedError();
        return osError("write", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return success();
  }

  void setReadDeadline(std::optional<TimePoint> deadline) override {
    deadline_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static Error closedError() { return Error("use of closed connection", ErrorKind::Closed); }

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_{kNoDeadline};
};

// A listening Unix-domain socket. close() raises an eventfd that every accept
// polls together with the socket, shuts the socket down so that new clients are
// refused, and removes the socket file if it is still the one bound here.
class UnixListener : public Listener {
 public:
  UnixListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override {
    close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::unique_ptr<Stream>> accept() override {
    for (;;) {
      if (closed_.load()) return closedError();
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return osError("poll", errno);
      }
      if (closed_.load() || p[1].revents != 0) return closedError();
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<Stream>(new SocketStream(c));
      int err = errno;
      switch (err) {
        case EINTR:
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
          continue;  // the client went away before it was accepted
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          // Out of descriptors or memory: wait a little (or for close) and try
          // again rather than stop serving for good.
          pollfd w{wake_, POLLIN, 0};
          ::poll(&w, 1, 100);
          continue;
        }
        default:
          if (closed_.load()) return closedError();
          return osError("accept", err);
      }
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  static Error closedError() { return Error("use of closed listener", ErrorKind::Closed); }

  const int fd_;
  const int wake_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Fills addr for path; false when the path does not fit or holds a NUL.
bool unixAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Removes a socket file that no process listens on any more. A live socket, a
// link or any other kind of file is left alone and reported.
Result<void> removeStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return success();
    return osError("lstat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return errorf("%s exists and is not a socket", path);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return osError("socket", errno);
  int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(probe);
  if (r == 0) return errorf("%s is in use by another process", path);
  if (err != ECONNREFUSED) return osError("connect " + path, err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("unlink " + path, errno);
  return success();
}

// Lets the control group connect: the group controlGroupName (when it exists)
// and mode 0660 on the socket file, set through a descriptor of the file
// itself so that a link put in its place is never followed. Returns the
// file's identity for the removal at close.
// The id of the group name, none when there is no such group.
std::optional<gid_t> groupId(const char* name) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name, &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

Result<struct stat> openToControlGroup(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return osError("stat " + path, err);
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return errorf("%s was replaced while it was being set up", path);
  }
  if (auto gid = groupId(controlGroupName)) {
    if (::fchownat(fd, "", static_cast<uid_t>(-1), *gid, AT_EMPTY_PATH) != 0) {
      int err = errno;
      ::close(fd);
      return osError("chown " + path, err);
    }
  }
  // chmod through /proc follows the descriptor's own file, not a path.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int r = ::chmod(self.c_str(), 0660);
  int err = errno;
  ::close(fd);
  if (r != 0) return osError("chmod " + path, err);
  return st;
}

Result<std::unique_ptr<Listener>> listenAt(const std::string& path) {
  sockaddr_un addr;
  if (!unixAddress(path, addr)) return errorf("socket path %q is not usable", path);
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    auto made = createDirectories(path.substr(0, slash));
    if (!made.ok()) return made.error();
  }
  auto removed = removeStaleSocket(path, addr);
  if (!removed.ok()) return removed.error();

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return osError("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return osError("bind " + path, err);
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<Listener>> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  auto st = openToControlGroup(path);
  if (!st.ok()) {
    ::close(fd);  // the file at path may not be ours any more: leave it
    return st.error();
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail(osError("listen " + path, errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(osError("eventfd", errno));
  return std::unique_ptr<Listener>(new UnixListener(fd, wake, path, st->st_dev, st->st_ino));
}

}  // namespace

Result<std::unique_ptr<Listener>> listenLocal(const std::string& path) {
  auto l = listenAt(path);
  if (!l.ok()) return Error::wrap("control socket", l.error());
  return l;
}

Result<std::unique_ptr<Stream>> dialLocal(const std::string& path) {
  sockaddr_un addr;
  if (!unixAddress(path, addr)) return errorf("socket path %q is not usable", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return osError("connect " + path, err);
  }
  return std::unique_ptr<Stream>(new SocketStream(fd));
}

Result<std::unique_ptr<Stream>> dialLocalSystemServer(const std::string& path) {
  auto conn = dialLocal(path);
  if (!conn.ok()) return conn;
  // The credentials of the process that made the listening socket.
  ucred peer{};
  socklen_t len = sizeof peer;
  int fd = static_cast<SocketStream&>(**conn).fd();
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return osError("peer of " + path, errno);
  }
  if (peer.uid != 0) {
    return Error(format("%s is not served by root (uid %d)", path, peer.uid),
                 ErrorKind::PermissionDenied);
  }
  return conn;
}

Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> streamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return osError("socketpair", errno);
  }
  return std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>(
      std::unique_ptr<Stream>(new SocketStream(fds[0])),
      std::unique_ptr<Stream>(new SocketStream(fds[1])));
}

}  // namespace vantik::platform
