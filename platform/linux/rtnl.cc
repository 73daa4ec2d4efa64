#include "platform/linux/rtnl.h"

// The kernel's NLMSG_OK macro compares a signed length with an unsigned one.
#pragma GCC diagnostic ignored "-Wsign-compare"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace vantik::platform::rtnl {
namespace {

std::atomic<uint32_t> nextSeq{1};

// A netlink route socket, closed on every way out.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    // The kernel answers at once; a generous limit keeps a lost answer from
    // blocking the caller for ever.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  Result<void> send(Request& req) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = ::sendto(fd_, req.header(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                           sizeof(kernel));
      if (n >= 0) return success();
      if (errno != EINTR) return sysError(errno);
    }
  }

  // Receives one datagram into buf; its length.
  Result<size_t> receive(std::vector<uint64_t>& buf) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size() * sizeof(uint64_t), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sysError(ETIMEDOUT);
      return sysError(errno);
    }
  }

 private:
  int fd_;
};

constexpr size_t kReceiveWords = 64 * 1024 / sizeof(uint64_t);

// The error carried by an NLMSG_ERROR message (0 for an acknowledgement).
int errorOf(const nlmsghdr& h) {
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
  return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
}

}  // namespace

Error sysError(int err) {
  ErrorKind kind = ErrorKind::None;
  if (err == ENOENT || err == ENODEV || err == ESRCH || err == EADDRNOTAVAIL) {
    kind = ErrorKind::NotFound;
  } else if (err == EOPNOTSUPP) {
    kind = ErrorKind::Unsupported;
  }
  return Error(std::strerror(err), kind, err);
}

void Request::init(uint16_t type, uint16_t flags, const void* header, size_t len) {
  len_ = NLMSG_LENGTH(len);
  buf_.assign((NLMSG_ALIGN(len_) + 3) / 4 + 64, 0);
  nlmsghdr* h = this->header();
  h->nlmsg_len = static_cast<uint32_t>(len_);
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  std::memcpy(NLMSG_DATA(h), header, len);
}

void Request::grow(size_t more) {
  size_t need = (NLMSG_ALIGN(len_) + RTA_ALIGN(more) + 3) / 4;
  if (need > buf_.size()) buf_.resize(need * 2, 0);
}

void Request::put(uint16_t type, const void* data, size_t len) {
  size_t attrLen = RTA_LENGTH(len);
  grow(attrLen);
  size_t at = NLMSG_ALIGN(len_);
  auto* base = reinterpret_cast<char*>(buf_.data());
  auto* a = reinterpret_cast<rtattr*>(base + at);
  a->rta_type = type;
  a->rta_len = static_cast<uint16_t>(attrLen);
  if (len > 0) std::memcpy(RTA_DATA(a), data, len);
  len_ = at + RTA_ALIGN(attrLen);
  header()->nlmsg_len = static_cast<uint32_t>(len_);
}

void Request::putString(uint16_t type, std::string_view s) {
  std::string z(s);
  put(type, z.c_str(), z.size() + 1);
}

size_t Request::beginNested(uint16_t type) {
  size_t at = NLMSG_ALIGN(len_);
  put(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return at;
}

void Request::endNested(size_t at) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(buf_.data()) + at);
  a->rta_len = static_cast<uint16_t>(len_ - at);
}

Result<void> exec(Request& req, const std::function<void(const nlmsghdr&)>& fn) {
  Socket s;
  if (s.fd() < 0) return sysError(errno);
  uint32_t seq = nextSeq.fetch_add(1);
  req.header()->nlmsg_seq = seq;
  req.header()->nlmsg_flags |= NLM_F_ACK;
  if (auto r = s.send(req); !r) return r;
  std::vector<uint64_t> buf(kReceiveWords);
  for (;;) {
    auto n = s.receive(buf);
    if (!n) return n.error();
    int len = static_cast<int>(*n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = errorOf(*h);
        if (err != 0) return sysError(err);
        return success();
      }
      if (fn && h->nlmsg_type != NLMSG_NOOP && h->nlmsg_type != NLMSG_DONE) fn(*h);
    }
  }
}

Result<void> dump(Request& req, const std::function<void(const nlmsghdr&)>& fn) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    Socket s;
    if (s.fd() < 0) return sysError(errno);
    uint32_t seq = nextSeq.fetch_add(1);
    req.header()->nlmsg_seq = seq;
    req.header()->nlmsg_flags |= NLM_F_DUMP;
    if (auto r = s.send(req); !r) return r;

    std::vector<std::vector<uint64_t>> chunks;  // each with its used length
    std::vector<size_t> lengths;
    bool interrupted = false;
    bool done = false;
    while (!done) {
      std::vector<uint64_t> buf(kReceiveWords);
      auto n = s.receive(buf);
      if (!n) return n.error();
      int len = static_cast<int>(*n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          int err = errorOf(*h);
          if (err != 0) return sysError(err);
        } else if (h->nlmsg_type == NLMSG_DONE) {
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
            int err = *reinterpret_cast<const int*>(NLMSG_DATA(h));
            if (err < 0) return sysError(-err);
          }
          done = true;
        }
      }
      lengths.push_back(*n);
      chunks.push_back(std::move(buf));
    }
    if (interrupted && attempt < kAttempts) continue;
    if (interrupted) return sysError(EINTR);

    for (size_t i = 0; i < chunks.size(); ++i) {
      int len = static_cast<int>(lengths[i]);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(chunks[i].data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR ||
            h->nlmsg_type == NLMSG_NOOP) {
          continue;
        }
        fn(*h);
      }
    }
    return success();
  }
}

Attrs::Attrs(const void* data, size_t len, int max) : a_(static_cast<size_t>(max) + 1, nullptr) {
  if (data == nullptr) return;
  int left = static_cast<int>(len);
  for (auto* a = static_cast<const rtattr*>(data); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    int type = a->rta_type & NLA_TYPE_MASK;
    if (type <= max) a_[type] = a;
  }
}

uint32_t Attrs::u32(int type, uint32_t def) const {
  const rtattr* a = get(type);
  if (a == nullptr || len(a) < sizeof(uint32_t)) return def;
  uint32_t v;
  std::memcpy(&v, data(a), sizeof(v));
  return v;
}

std::string_view Attrs::str(int type) const {
  const rtattr* a = get(type);
  if (a == nullptr) return {};
  std::string_view s(static_cast<const char*>(data(a)), len(a));
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

}  // namespace vantik::platform::rtnl
