#include "tests/testutil/vlessserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "tests/testutil/visionserver.h"

namespace vantik::testutil {
namespace {

struct Dest {
  sockaddr_storage addr{};  // IPv4 or IPv6, with the port
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// An address in the request's form (port, type, address) at in[at]:
// the bytes it takes, 0 when in ends first, -1 for a type this server does
// not serve (domain names).
int parseDest(const std::vector<uint8_t>& in, size_t at, Dest& d) {
  if (in.size() < at + 3) return 0;
  const uint16_t port = uint16_t(in[at] << 8 | in[at + 1]);
  d = Dest{};
  if (in[at + 2] == 1) {
    if (in.size() < at + 7) return 0;
    auto* a = reinterpret_cast<sockaddr_in*>(&d.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, &in[at + 3], 4);
    d.len = sizeof(sockaddr_in);
    return 7;
  }
  if (in[at + 2] == 3) {
    if (in.size() < at + 19) return 0;
    auto* a = reinterpret_cast<sockaddr_in6*>(&d.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, &in[at + 3], 16);
    d.len = sizeof(sockaddr_in6);
    return 19;
  }
  return -1;
}

void putDest(std::vector<uint8_t>& out, const sockaddr_storage& from) {
  const bool six = from.ss_family == AF_INET6;
  std::array<uint8_t, 16> ip{};
  uint16_t port;
  if (six) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    port = ntohs(a.sin6_port);
    std::memcpy(ip.data(), &a.sin6_addr, 16);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    port = ntohs(a.sin_port);
    std::memcpy(ip.data(), &a.sin_addr, 4);
  }
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  out.push_back(six ? 3 : 1);
  for (size_t i = 0; i < (six ? 16u : 4u); ++i) out.push_back(ip[i]);
}

// A socket of the family, bound to source when source is of that family
// (an IPv4 source leaves IPv6 sockets to the system's choice).
int boundSocket(int family, int type, const std::string& source) {
  int fd = ::socket(family, type, 0);
  if (fd < 0 || source.empty()) return fd;
  sockaddr_storage s{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    if (::inet_pton(AF_INET, source.c_str(), &a->sin_addr) != 1) return fd;
    a->sin_family = AF_INET;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    if (::inet_pton(AF_INET6, source.c_str(), &a->sin6_addr) != 1) return fd;
    a->sin6_family = AF_INET6;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAllTo(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

uint16_t u16(const std::vector<uint8_t>& in, size_t at) {
  return uint16_t(in[at] << 8 | in[at + 1]);
}

void u16to(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Polls the session and one socket until the session ends (and, for TCP,
// the socket's direction too). onSession gets the session's new bytes;
// onSocket is called when the socket is readable and returns false at its end.
// sock is read anew on each round (a UDP socket may come with a frame; -1 is
// not polled).
template <class OnSession, class OnSocket>
void relay(RealitySession& s, const int& sock, bool untilSocketEnds, OnSession onSession,
           OnSocket onSocket) {
  bool sessionOpen = true;
  while (!s.stopping()) {
    pollfd p[2] = {{s.fd(), short(sessionOpen ? POLLIN : 0), 0}, {sock, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) return;
    if (sessionOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::vector<uint8_t> in;
      if (s.readSome(in) < 0) {
        sessionOpen = false;
        if (!untilSocketEnds) return;
        ::shutdown(sock, SHUT_WR);
      } else if (!onSession(in)) {
        return;
      }
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !onSocket()) return;
  }
}

}  // namespace

VlessTestServer::VlessTestServer(VlessServerOptions o) : o_(std::move(o)) {
  RealityServerOptions r = o_.reality;
  r.onSession = [this](RealitySession& s) { serve(s); };
  reality_ = std::make_unique<RealityTestServer>(std::move(r));
}

void VlessTestServer::serve(RealitySession& s) {
  std::vector<uint8_t> in;
  size_t headerLen = 0;
  uint8_t command = 0;
  Dest dest;
  while (headerLen == 0) {
    if (s.readSome(in) < 0) return;
    if (in.empty()) continue;
    if (in[0] != 0) return;
    if (in.size() < 18 || in.size() < size_t(18) + in[17] + 1) continue;
    const size_t at = 18 + in[17];
    command = in[at];
    if (command == 3) {
      headerLen = at + 1;
      break;
    }
    if (command != 1 && command != 2) return;
    int n = parseDest(in, at + 1, dest);
    if (n < 0) return;
    if (n > 0) headerLen = at + 1 + size_t(n);
  }
  std::array<uint8_t, 16> id;
  std::copy_n(in.begin() + 1, 16, id.begin());
  static constexpr std::string_view kVision = "\x0a\x10xtls-rprx-vision";
  const bool vision =
      in[17] == kVision.size() && std::equal(kVision.begin(), kVision.end(), in.begin() + 18);
  if (std::find(o_.users.begin(), o_.users.end(), id) == o_.users.end()) {
    ++refused_;
    return;
  }
  if (vision && command == 2) return;  // UDP goes as frames under the flow
  ++served_[command];
  in.erase(in.begin(), in.begin() + long(headerLen));
  std::vector<uint8_t> response = {o_.responseVersion, uint8_t(o_.responseExtension.size())};
  response.insert(response.end(), o_.responseExtension.begin(), o_.responseExtension.end());

  if (command == 1) {
    int fd = boundSocket(dest.family(), SOCK_STREAM, o_.sourceAddress);
    if (fd < 0 || ::connect(fd, dest.sa(), dest.len) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (vision) {
      serveVision(s, fd, std::move(in), id, response, vision_);
    } else if (s.write(response) && sendAllTo(fd, in.data(), in.size())) {
      relay(
          s, fd, true,
          [&](const std::vector<uint8_t>& b) { return sendAllTo(fd, b.data(), b.size()); },
          [&] {
            uint8_t buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            return n > 0 && s.write(std::span<const uint8_t>(buf, size_t(n)));
          });
    }
    ::close(fd);
    return;
  }

  // The socket's family is the first destination's (command 2's now,
  // command 3's with its first frame); datagrams to the other are dropped.
  int fd = -1;
  if (command == 2) {
    fd = boundSocket(dest.family(), SOCK_DGRAM, o_.sourceAddress);
    if (fd < 0) return;
  }
  if (!s.write(response)) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Under the Vision flow the frames travel in blocks.
  std::optional<VisionBlocks> blocks;
  if (vision) {
    blocks.emplace(id);
    in = blocks->fromClient(in);
  }
  std::optional<Dest> first;
  if (command == 2) first = dest;
  bool sentFirst = false;
  // Datagrams from the client, out of the framing of the command.
  auto takeFrames = [&](std::vector<uint8_t>& buf) {
    for (;;) {
      if (command == 2) {
        if (buf.size() < 2 || buf.size() < 2 + size_t(u16(buf, 0))) return true;
        const size_t n = u16(buf, 0);
        ::sendto(fd, buf.data() + 2, n, 0, first->sa(), first->len);
        buf.erase(buf.begin(), buf.begin() + long(2 + n));
        continue;
      }
      if (buf.size() < 2) return true;
      const size_t metaLen = u16(buf, 0);
      if (metaLen < 4 || buf.size() < 2 + metaLen) return metaLen >= 4;
      const uint8_t status = buf[4], option = buf[5];
      std::optional<Dest> to;
      if (metaLen > 4 && buf[6] == 2) {
        Dest d;
        if (parseDest(buf, 7, d) <= 0) return false;
        to = d;
      }
      size_t frame = 2 + metaLen;
      std::vector<uint8_t> data;
      if (option & 1) {
        if (buf.size() < frame + 2 || buf.size() < frame + 2 + u16(buf, frame)) return true;
        const size_t n = u16(buf, frame);
        data.assign(buf.begin() + long(frame + 2), buf.begin() + long(frame + 2 + n));
        frame += 2 + n;
      }
      if (status == 1) {
        if (sentFirst || !to) return false;
        first = to;
        fd = boundSocket(first->family(), SOCK_DGRAM, o_.sourceAddress);
        if (fd < 0) return false;
      } else if (status != 2 || !first) {
        return false;
      }
      sentFirst = true;
      const Dest& d = to ? *to : *first;
      if (!data.empty() && d.family() == first->family()) {
        ::sendto(fd, data.data(), data.size(), 0, d.sa(), d.len);
      }
      buf.erase(buf.begin(), buf.begin() + long(frame));
    }
  };
  if (!takeFrames(in)) {
    if (fd >= 0) ::close(fd);
    return;
  }
  relay(
      s, fd, false,
      [&](const std::vector<uint8_t>& b) {
        const std::vector<uint8_t> payload = blocks ? blocks->fromClient(b) : b;
        in.insert(in.end(), payload.begin(), payload.end());
        return takeFrames(in);
      },
      [&] {
        uint8_t buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return true;
        std::vector<uint8_t> out;
        if (command == 2) {
          u16to(out, size_t(n));
        } else {
          std::vector<uint8_t> meta = {0, 0, 2, 1, 2};
          putDest(meta, from);
          u16to(out, meta.size());
          out.insert(out.end(), meta.begin(), meta.end());
          u16to(out, size_t(n));
        }
        out.insert(out.end(), buf, buf + n);
        if (!blocks) return s.write(out);
        for (size_t at = 0; at < out.size(); at += 8000) {
          uint8_t command = 0;
          auto part =
              blocks->toClient(out.data() + at, std::min<size_t>(8000, out.size() - at), &command);
          if (!s.write(part)) return false;
        }
        return true;
      });
  if (fd >= 0) ::close(fd);
}

}  // namespace vantik::testutil
