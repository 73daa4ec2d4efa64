#include "tests/testutil/streampeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "tests/testutil/nssocket.h"

namespace vantik::testutil {

using Clock = std::chrono::steady_clock;

// ---- the streaming server ----

struct StreamServer::Impl {
  std::string netns, addr;
  uint16_t port = 0;
  size_t chunk = 0;
  std::chrono::milliseconds every{};
  std::chrono::seconds limit{};
  int efd = -1;
  std::thread thread;
  std::string why;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::promise<std::string> started;

  struct Client {
    int fd;
    Clock::time_point start, next;
  };

  void run() {
    if (std::string why = joinNamespace(netns); !why.empty()) {
      started.set_value(why);
      return;
    }
    int listener = listenOn(addr, port);
    if (listener < 0) {
      started.set_value("listen on " + addr + ":" + std::to_string(port));
      return;
    }
    started.set_value("");
    std::vector<Client> clients;
    const std::string bytes(chunk, 'x');
    while (!stop) {
      const auto now = Clock::now();
      for (auto& c : clients) {
        if (c.fd < 0) continue;
        if (now - c.start > limit) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        if (now >= c.next) {
          ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
          c.next = now + every;
        }
      }
      std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
      std::vector<pollfd> fds = {{efd, POLLIN, 0}, {listener, POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), int(std::min<int64_t>(every.count(), 50)));
      if (fds[0].revents != 0) drainWake(efd);
      if (fds[1].revents != 0) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          ++accepted;
          clients.push_back({fd, Clock::now(), Clock::now()});
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(clients[i - 2].fd);
          clients[i - 2].fd = -1;
        }
      }
    }
    for (auto& c : clients) closeFd(c.fd);
    ::close(listener);
  }
};

StreamServer::StreamServer(const std::string& netns, const std::string& listenAddr, uint16_t port,
                           size_t chunk, std::chrono::milliseconds every,
                           std::chrono::seconds limit)
    : impl_(std::make_shared<Impl>()) {
  impl_->netns = netns;
  impl_->addr = listenAddr;
  impl_->port = port;
  impl_->chunk = chunk;
  impl_->every = every;
  impl_->limit = limit;
  impl_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto result = impl_->started.get_future();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  impl_->why = result.get();
  if (!impl_->why.empty()) impl_->thread.join();
}

StreamServer::~StreamServer() {
  impl_->stop = true;
  wake(impl_->efd);
  if (impl_->thread.joinable()) impl_->thread.join();
  closeFd(impl_->efd);
}

bool StreamServer::ok() const { return impl_->why.empty(); }
int StreamServer::accepted() const { return impl_->accepted; }

// ---- the client ----

const char* streamEndName(StreamEnd e) {
  switch (e) {
    case StreamEnd::Data:
      return "data";
    case StreamEnd::Closed:
      return "closed";
    case StreamEnd::Reset:
      return "reset";
    case StreamEnd::Silent:
      return "silent";
    case StreamEnd::Error:
      return "error";
  }
  return "?";
}

StreamClient::StreamClient(const std::string& addr, uint16_t port,
                           std::chrono::milliseconds within) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in sa = ipv4(addr, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, int(within.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

StreamClient::~StreamClient() { closeFd(fd_); }

StreamEnd StreamClient::readFor(std::chrono::milliseconds window) {
  if (fd_ < 0) return StreamEnd::Error;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(window.count())) != 1) return StreamEnd::Silent;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) return StreamEnd::Data;
  if (n == 0) return StreamEnd::Closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return StreamEnd::Data;
  return errno == ECONNRESET ? StreamEnd::Reset : StreamEnd::Error;
}

StreamEnd StreamClient::readUntilEnd(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return StreamEnd::Silent;
    StreamEnd e = readFor(left);
    if (e != StreamEnd::Data) return e;
  }
}

}  // namespace vantik::testutil
