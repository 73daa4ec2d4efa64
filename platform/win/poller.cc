// The socket poller on WSAPoll, woken through a UDP socket on 127.0.0.1 that
// is connected to itself: wake() sends it one datagram.
#include "platform/poller.h"

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "platform/oserror.h"
#include "platform/win/winsock.h"

namespace vantik::platform {
namespace {

class Poller final : public SocketPoller {
 public:
  explicit Poller(SOCKET wake) : wake_(wake) {}

  void wake() override {
    char one = 1;
    ::send(wake_.get(), &one, 1, 0);  // a full buffer already holds a wake-up
  }

  Result<void> wait(std::span<Item> items, Duration limit) override {
    fds_.clear();
    index_.clear();
    WSAPOLLFD w{};
    w.fd = wake_.get();
    w.events = POLLRDNORM;
    fds_.push_back(w);
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].readable = items[i].writable = false;
      if (items[i].socket == invalidSocket) continue;  // as poll(2) passes over a negative one
      WSAPOLLFD f{};
      f.fd = static_cast<SOCKET>(items[i].socket);
      if (items[i].read) f.events |= POLLRDNORM;
      if (items[i].write) f.events |= POLLWRNORM;
      fds_.push_back(f);
      index_.push_back(i);
    }
    INT ms = 0;
    if (limit > Duration::zero()) {
      auto c = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
      ms = c > INT_MAX ? INT_MAX : static_cast<INT>(c);
    }
    int n = ::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), ms);
    if (n == SOCKET_ERROR) return osError("poll", ::WSAGetLastError());
    if (fds_[0].revents != 0) {
      char buf[64];
      while (::recv(wake_.get(), buf, sizeof buf, 0) > 0) {
      }
    }
    for (size_t k = 1; k < fds_.size(); ++k) {
      short re = fds_[k].revents;
      bool broken = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      Item& item = items[index_[k - 1]];
      item.readable = broken || (re & POLLRDNORM) != 0;
      item.writable = broken || (re & POLLWRNORM) != 0;
    }
    return success();
  }

 private:
  win::Socket wake_;
  std::vector<WSAPOLLFD> fds_;
  std::vector<size_t> index_;  // the item of each socket after the first
};

}  // namespace

Result<std::unique_ptr<SocketPoller>> newSocketPoller() {
  if (auto r = win::startWinsock(); !r) return r.error();
  win::Socket s(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) return osError("socket", ::WSAGetLastError());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return osError("wake socket", ::WSAGetLastError());
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
    return osError("wake socket", ::WSAGetLastError());
  }
  return std::unique_ptr<SocketPoller>(std::make_unique<Poller>(s.release()));
}

Result<size_t> sendSome(NativeSocket s, const void* data, size_t n) {
  int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
  int r = ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), chunk, 0);
  if (r != SOCKET_ERROR) return static_cast<size_t>(r);
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return size_t{0};
  return osError("write", err);
}

Result<size_t> recvSome(NativeSocket s, void* buf, size_t n) {
  int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
  int r = ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), chunk, 0);
  if (r > 0) return static_cast<size_t>(r);
  if (r == 0) return Error("EOF", ErrorKind::Eof);
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return size_t{0};
  return osError("read", err);
}

}  // namespace vantik::platform

namespace vantik::platform {

Result<NativeWaitHandle> duplicateWaitHandle(NativeWaitHandle h) {
  HANDLE self = ::GetCurrentProcess();
  HANDLE out = nullptr;
  if (!::DuplicateHandle(self, reinterpret_cast<HANDLE>(h), self, &out, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return osError("DuplicateHandle", static_cast<int>(::GetLastError()));
  }
  return reinterpret_cast<NativeWaitHandle>(out);
}

}  // namespace vantik::platform
