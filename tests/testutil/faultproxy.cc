#include "tests/testutil/faultproxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/testutil/nssocket.h"

namespace vantik::testutil {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kQueueLimit = 256 * 1024;  // bytes held per direction before reading stops
constexpr auto kCutDrain = 3s;              // a cut connection is closed at the latest then

// One direction of a proxied connection: bytes read from one side, each
// chunk due at a time, and whether its source has ended and the FIN gone on.
struct Flow {
  struct Chunk {
    Clock::time_point due;
    std::string data;
  };
  std::deque<Chunk> queue;
  size_t bytes = 0;
  bool srcEnded = false;
  bool finSent = false;
  bool wantOut = false;
};

struct Conn {
  int client = -1;
  int up = -1;
  bool connecting = true;
  Flow toUp, toClient;
  bool cut = false;  // ended with FIN: read and discard until both sides end
  Clock::time_point cutAt;
  bool dead = false;
};

}  // namespace

const char* faultName(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::Delay:
      return "delay";
    case Fault::Cut:
      return "cut";
    case Fault::Reset:
      return "reset";
    case Fault::Blackhole:
      return "blackhole";
    case Fault::Refuse:
      return "refuse";
  }
  return "?";
}

struct FaultProxy::Impl {
  std::string netns, listenAddr, upAddr;
  uint16_t listenPort = 0, upPort = 0;
  int efd = -1;
  std::thread thread;
  std::string why;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, open{0};
  std::promise<std::string> started;

  std::mutex mu;
  std::condition_variable cv;
  Fault wanted = Fault::None;  // guarded by mu
  std::chrono::milliseconds wantedDelay{0};
  uint64_t asked = 0, applied = 0;

  // Owned by the loop thread.
  Fault fault = Fault::None;
  std::chrono::milliseconds delay{0};
  int listener = -1;
  std::list<Conn> conns;

  void run() {
    if (std::string why = joinNamespace(netns); !why.empty()) {
      started.set_value(why);
      return;
    }
    listener = listenOn(listenAddr, listenPort);
    if (listener < 0) {
      started.set_value("listen on " + listenAddr + ":" + std::to_string(listenPort) + ": " +
                        std::strerror(errno));
      return;
    }
    started.set_value("");
    loop();
    closeFd(listener);
    for (auto& c : conns) {
      closeFd(c.client);
      closeFd(c.up);
    }
    conns.clear();
  }

  void applyCommands() {
    std::lock_guard<std::mutex> lock(mu);
    if (applied == asked) return;
    fault = wanted;
    delay = wantedDelay;
    if (fault == Fault::Refuse) {
      closeFd(listener);
      listener = -1;
    } else if (listener < 0) {
      listener = listenOn(listenAddr, listenPort);
    }
    for (auto& c : conns) {
      if (c.cut) continue;
      if (fault == Fault::Cut) startCut(c);
      if (fault == Fault::Reset) {
        closeWithReset(c.client);
        closeWithReset(c.up);
        c.client = c.up = -1;
        c.dead = true;
      }
    }
    applied = asked;
    cv.notify_all();
  }

  void startCut(Conn& c) {
    ::shutdown(c.client, SHUT_WR);
    if (c.connecting) {
      closeFd(c.up);
      c.up = -1;
    } else if (c.up >= 0) {
      ::shutdown(c.up, SHUT_WR);
    }
    c.cut = true;
    c.cutAt = Clock::now();
    c.toUp = Flow{};
    c.toClient = Flow{};
  }

  void acceptOne() {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ++accepted;
    if (fault == Fault::Reset) {
      closeWithReset(fd);
      return;
    }
    Conn c;
    c.client = fd;
    if (fault == Fault::Cut) {
      c.connecting = false;
      conns.push_back(std::move(c));
      startCut(conns.back());
      return;
    }
    c.up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa = ipv4(upAddr, upPort);
    if (c.up < 0 || (::connect(c.up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
                     errno != EINPROGRESS)) {
      closeWithReset(c.client);
      closeFd(c.up);
      return;
    }
    conns.push_back(std::move(c));
  }

  // Reads what src has into flow (or discards it); false when src failed.
  bool readInto(int src, Flow* flow, bool* ended) {
    char buf[16384];
    ssize_t n = ::recv(src, buf, sizeof buf, 0);
    if (n > 0) {
      if (flow != nullptr) {
        flow->queue.push_back({Clock::now() + delay, std::string(buf, size_t(n))});
        flow->bytes += size_t(n);
      }
      return true;
    }
    if (n == 0) {
      *ended = true;
      return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Writes the due chunks of flow to dst; false when dst failed.
  bool flush(Flow& f, int dst, Clock::time_point now) {
    f.wantOut = false;
    while (!f.queue.empty() && f.queue.front().due <= now) {
      std::string& d = f.queue.front().data;
      ssize_t n = ::send(dst, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          f.wantOut = true;
          return true;
        }
        return false;
      }
      f.bytes -= size_t(n);
      if (size_t(n) == d.size()) {
        f.queue.pop_front();
      } else {
        d.erase(0, size_t(n));
      }
    }
    if (f.queue.empty() && f.srcEnded && !f.finSent) {
      ::shutdown(dst, SHUT_WR);
      f.finSent = true;
    }
    return true;
  }

  // One side failed: the other side learns it by a reset.
  void fail(Conn& c) {
    closeWithReset(c.client);
    closeWithReset(c.up);
    c.client = c.up = -1;
    c.dead = true;
  }

  void loop() {
    while (!stop) {
      applyCommands();
      const auto now = Clock::now();
      auto next = now + 100ms;
      std::vector<pollfd> fds;
      std::vector<std::pair<Conn*, bool>> owners;  // (conn, client side) per entry after the first
      fds.push_back({efd, POLLIN, 0});
      owners.push_back({nullptr, false});
      if (listener >= 0) {
        fds.push_back({listener, POLLIN, 0});
        owners.push_back({nullptr, true});
      }
      for (auto& c : conns) {
        if (c.dead) continue;
        if (c.cut) {
          if (now - c.cutAt > kCutDrain) {
            closeFd(c.client);
            closeFd(c.up);
            c.client = c.up = -1;
            c.dead = true;
            continue;
          }
          if (c.client >= 0) {
            fds.push_back({c.client, POLLIN, 0});
            owners.push_back({&c, true});
          }
          if (c.up >= 0) {
            fds.push_back({c.up, POLLIN, 0});
            owners.push_back({&c, false});
          }
          continue;
        }
        if (fault == Fault::Blackhole) continue;
        if (c.connecting) {
          fds.push_back({c.up, POLLOUT, 0});
          owners.push_back({&c, false});
          continue;
        }
        if (!flush(c.toClient, c.client, now) || !flush(c.toUp, c.up, now)) {
          fail(c);
          continue;
        }
        for (Flow* f : {&c.toClient, &c.toUp}) {
          if (!f->queue.empty() && !f->wantOut) next = std::min(next, f->queue.front().due);
        }
        short ce = 0, ue = 0;
        if (!c.toUp.srcEnded && c.toUp.bytes < kQueueLimit) ce |= POLLIN;
        if (c.toClient.wantOut) ce |= POLLOUT;
        if (!c.toClient.srcEnded && c.toClient.bytes < kQueueLimit) ue |= POLLIN;
        if (c.toUp.wantOut) ue |= POLLOUT;
        if (c.toUp.finSent && c.toClient.finSent) {
          closeFd(c.client);
          closeFd(c.up);
          c.client = c.up = -1;
          c.dead = true;
          continue;
        }
        fds.push_back({c.client, ce, 0});
        owners.push_back({&c, true});
        fds.push_back({c.up, ue, 0});
        owners.push_back({&c, false});
      }
      conns.remove_if([](const Conn& c) { return c.dead; });
      open = int(conns.size());
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      ::poll(fds.data(), fds.size(), int(std::max<int64_t>(0, wait.count())));
      if (fds[0].revents != 0) drainWake(efd);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn* c = owners[i].first;
        if (c == nullptr) {
          acceptOne();
          continue;
        }
        if (c->dead) continue;
        const bool clientSide = owners[i].second;
        if (c->cut) {
          bool ended = false;
          int& fd = clientSide ? c->client : c->up;
          if (!readInto(fd, nullptr, &ended) || ended) {
            closeFd(fd);
            fd = -1;
          }
          if (c->client < 0 && c->up < 0) c->dead = true;
          continue;
        }
        if (c->connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c->up, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            fail(*c);
          } else {
            c->connecting = false;
          }
          continue;
        }
        const int fd = clientSide ? c->client : c->up;
        Flow& in = clientSide ? c->toUp : c->toClient;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !in.srcEnded) {
          if (!readInto(fd, &in, &in.srcEnded)) fail(*c);
        }
      }
    }
  }
};

FaultProxy::FaultProxy(const std::string& netns, const std::string& listenAddr, uint16_t listenPort,
                       const std::string& upstreamAddr, uint16_t upstreamPort)
    : impl_(std::make_shared<Impl>()) {
  impl_->netns = netns;
  impl_->listenAddr = listenAddr;
  impl_->listenPort = listenPort;
  impl_->upAddr = upstreamAddr;
  impl_->upPort = upstreamPort;
  impl_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto result = impl_->started.get_future();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  impl_->why = result.get();
  if (!impl_->why.empty()) impl_->thread.join();
}

FaultProxy::~FaultProxy() {
  impl_->stop = true;
  wake(impl_->efd);
  if (impl_->thread.joinable()) impl_->thread.join();
  closeFd(impl_->efd);
}

bool FaultProxy::ok() const { return impl_->why.empty(); }
std::string FaultProxy::why() const { return impl_->why; }
int FaultProxy::accepted() const { return impl_->accepted; }
int FaultProxy::open() const { return impl_->open; }

void FaultProxy::set(Fault f, std::chrono::milliseconds delay) {
  if (!ok()) return;
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->wanted = f;
  impl_->wantedDelay = delay;
  const uint64_t mine = ++impl_->asked;
  wake(impl_->efd);
  impl_->cv.wait_for(lock, 5s, [&] { return impl_->applied >= mine; });
}

}  // namespace vantik::testutil
