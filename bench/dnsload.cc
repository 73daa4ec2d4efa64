#include "bench/dnsload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/format.h"

namespace vantik::bench {

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> queryFor(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace

// Sends up to `count` queries to addr:port, kInFlight at a time, each for a
// name made of `tag` and a running number, for at most `limit`.
RunResult drive(const char* addr, uint16_t port, const std::string& tag, uint64_t count,
                Duration limit) {
  RunResult r;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    r.wrong = count;
    return r;
  }
  struct Slot {
    bool busy = false;
    uint16_t id = 0;
    uint16_t gen = 0;
    TimePoint sent;
    std::vector<uint8_t> q;
  };
  std::array<Slot, kInFlight> slots;
  r.latencyUs.reserve(count);
  uint64_t issued = 0, finished = 0;
  const TimePoint start = Clock::now();
  const TimePoint stopAt = start + limit;
  auto issue = [&](size_t i) {
    Slot& s = slots[i];
    s.gen = static_cast<uint16_t>((s.gen + 1) & 0x7FF);
    s.id = static_cast<uint16_t>(s.gen << 5 | i);
    s.q = queryFor(s.id, format("%s-%d.bench.test", tag, static_cast<long long>(issued)));
    s.sent = Clock::now();
    s.busy = true;
    ++issued;
    [[maybe_unused]] ssize_t n = ::send(fd, s.q.data(), s.q.size(), 0);
  };
  for (size_t i = 0; i < slots.size() && issued < count; ++i) issue(i);
  uint8_t buf[4096];
  while (finished < issued) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    const TimePoint now = Clock::now();
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      if (n < 12) {
        ++r.wrong;
        continue;
      }
      uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
      Slot& s = slots[id & (kInFlight - 1)];
      if (!s.busy || s.id != id) continue;  // a late answer to a query counted lost
      s.busy = false;
      ++finished;
      const size_t qlen = s.q.size();
      bool ok = static_cast<size_t>(n) > qlen && (buf[2] & 0x80) != 0 && (buf[3] & 0x0F) == 0 &&
                (buf[6] << 8 | buf[7]) >= 1 && std::equal(s.q.begin() + 12, s.q.end(), buf + 12);
      if (ok) {
        ++r.answered;
        r.latencyUs.push_back(std::chrono::duration<double, std::micro>(now - s.sent).count());
      } else {
        ++r.wrong;
      }
      if (issued < count && now < stopAt) issue(id & (kInFlight - 1));
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (!s.busy || now - s.sent < kLost) continue;
      s.busy = false;
      ++finished;
      ++r.lost;
      r.latencyUs.push_back(std::chrono::duration<double, std::micro>(kLost).count());
      if (issued < count && now < stopAt) issue(i);
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace vantik::bench
