#include "bench/connload.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

namespace vantik {

namespace {

constexpr size_t kMessage = 64;

sockaddr_in address(const std::string& addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

bool enterNetns(const std::string& netns) {
  int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

int listenOn(const std::string& addr, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = address(addr, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4096) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

AnswerServer::AnswerServer(const std::string& netns, const std::string& addr, uint16_t port)
    : thread_([this, netns, addr, port] { run(netns, addr, port); }) {
  while (ready_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

AnswerServer::~AnswerServer() {
  stop_ = true;
  thread_.join();
}

void AnswerServer::run(std::string netns, std::string addr, uint16_t port) {
  int ls = enterNetns(netns) ? listenOn(addr, port) : -1;
  if (ls < 0) {
    ready_ = -1;
    return;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = ls}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  ready_ = 1;
  std::unordered_map<int, size_t> got;  // bytes of the request read so far
  static const char answer[kMessage] = {};
  epoll_event events[256];
  char buf[4096];
  while (!stop_) {
    int n = ::epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == ls) {
        for (;;) {
          int c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          got[c] = 0;
        }
        continue;
      }
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r > 0) got[fd] += static_cast<size_t>(r);
      if (r <= 0 || got[fd] >= kMessage) {
        if (r > 0) (void)::send(fd, answer, kMessage, MSG_NOSIGNAL);
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        got.erase(fd);
        ::close(fd);
      }
    }
  }
  for (auto& [fd, n] : got) ::close(fd);
  ::close(ep);
  ::close(ls);
}

HoldServer::HoldServer(const std::string& netns, const std::string& addr, uint16_t port)
    : thread_([this, netns, addr, port] { run(netns, addr, port); }) {
  while (ready_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HoldServer::~HoldServer() {
  stop_ = true;
  thread_.join();
  closeAll();
}

size_t HoldServer::count() {
  std::lock_guard lock(mu_);
  return held_.size();
}

size_t HoldServer::waitFor(size_t n, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (count() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count();
}

void HoldServer::closeAll() {
  std::lock_guard lock(mu_);
  for (int fd : held_) ::close(fd);
  held_.clear();
}

void HoldServer::run(std::string netns, std::string addr, uint16_t port) {
  int ls = enterNetns(netns) ? listenOn(addr, port) : -1;
  if (ls < 0) {
    ready_ = -1;
    return;
  }
  ready_ = 1;
  while (!stop_) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    std::lock_guard lock(mu_);
    held_.push_back(c);
  }
  ::close(ls);
}

ConnLoadResult runConnLoad(const std::string& addr, uint16_t port, int parallel, size_t count,
                           std::chrono::milliseconds limit) {
  ConnLoadResult r;
  const sockaddr_in to = address(addr, port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Conn {
    bool sent = false;
    size_t got = 0;
  };
  std::unordered_map<int, Conn> conns;
  size_t started = 0;
  static const char request[kMessage] = {1};
  auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + limit;
  auto startOne = [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // No TIME-WAIT left behind: the ports of a long run would run out.
    linger lg{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ++started;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      ::close(s);
      ++r.failed;
      return;
    }
    epoll_event ev{EPOLLOUT | EPOLLIN, {.fd = s}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    conns[s] = {};
  };
  auto finish = [&](int fd, bool ok) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
    ++(ok ? r.completed : r.failed);
  };
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    const bool more = started < count && std::chrono::steady_clock::now() < end;
    while (more && conns.size() < static_cast<size_t>(parallel) && started < count) startOne();
    if (conns.empty()) break;
    int n = ::epoll_wait(ep, events, 256, 100);
    if (n == 0 && std::chrono::steady_clock::now() > end + std::chrono::seconds(5)) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if ((events[i].events & EPOLLOUT) && !c.sent) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(fd, request, kMessage, MSG_NOSIGNAL) != kMessage) {
          finish(fd, false);
          continue;
        }
        c.sent = true;
        epoll_event ev{EPOLLIN, {.fd = fd}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.got += static_cast<size_t>(got);
          continue;
        }
        if (got < 0 && errno == EAGAIN) continue;
        finish(fd, got == 0 && c.got == kMessage);
      }
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& [fd, c] : conns) ::close(fd);
  ::close(ep);
  return r;
}

void HeldConns::close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

HeldConns openHeld(const std::string& addr, uint16_t port, size_t n) {
  HeldConns h;
  const sockaddr_in to = address(addr, port);
  for (size_t i = 0; i < n; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      continue;
    }
    h.fds_.push_back(s);
  }
  return h;
}

}  // namespace vantik
