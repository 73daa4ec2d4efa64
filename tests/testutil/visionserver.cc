#include "tests/testutil/visionserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace vantik::testutil {
namespace {

bool sendRaw(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// What the server learnt of the inner traffic (both directions).
struct Inner {
  int toInspect = 8;
  bool tls = false;
  bool serverHello = false;
  bool direct = false;
  uint16_t suite = 0;
  long helloLeft = -1;

  void look(const uint8_t* p, size_t n) {
    if (toInspect <= 0 || n == 0) return;
    --toInspect;
    if (n >= 6 && p[0] == 0x16 && p[1] == 3 && p[2] == 3 && p[5] == 2) {
      helloLeft = 5 + long(p[3] << 8 | p[4]);
      serverHello = tls = true;
      if (n >= 79 && helloLeft >= 79 && size_t(46 + p[43]) <= n) {
        suite = uint16_t(p[44 + p[43]] << 8 | p[45 + p[43]]);
      }
    } else if (n >= 6 && p[0] == 0x16 && p[1] == 3 && p[5] == 1) {
      tls = true;
    }
    if (helloLeft <= 0) return;
    static const uint8_t kTls13[] = {0, 0x2b, 0, 2, 3, 4};
    const size_t m = std::min(n, size_t(helloLeft));
    if (::memmem(p, m, kTls13, sizeof kTls13) != nullptr) {
      direct = suite >= 0x1301 && suite <= 0x1304;
      toInspect = 0;
      helloLeft = 0;
      return;
    }
    helloLeft -= long(m);
    if (helloLeft <= 0) toInspect = 0;
  }
  void lookAll(const std::vector<uint8_t>& b) {
    for (size_t at = 0; at < b.size() && toInspect > 0; at += 8192) {
      look(b.data() + at, std::min<size_t>(8192, b.size() - at));
    }
  }
};

// The client's blocks taken apart.
struct Unblocker {
  std::array<uint8_t, 16> id;
  bool idle = true;  // between block runs: the next buffer may start with the ID
  bool inHeader = false;
  std::vector<uint8_t> header;
  size_t content = 0, padding = 0;
  uint8_t command = 0;
  bool expect = true;
  bool direct = false;

  void buffer(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    if (idle) {
      if (n <= 20 || std::memcmp(p, id.data(), 16) != 0) {
        out.insert(out.end(), p, p + n);
        return;
      }
      i = 16;
      idle = false;
      inHeader = true;
      header.clear();
    }
    while (i < n) {
      if (inHeader) {
        header.push_back(p[i++]);
        if (header.size() < 5) continue;
        command = header[0];
        content = size_t(header[1]) << 8 | header[2];
        padding = size_t(header[3]) << 8 | header[4];
        inHeader = false;
      } else if (content > 0) {
        const size_t k = std::min(content, n - i);
        out.insert(out.end(), p + i, p + i + k);
        i += k;
        content -= k;
      } else {
        const size_t k = std::min(padding, n - i);
        i += k;
        padding -= k;
      }
      if (!inHeader && content == 0 && padding == 0) {
        if (command == 0) {
          inHeader = true;
          header.clear();
          continue;
        }
        idle = true;
        out.insert(out.end(), p + i, p + n);
        return;
      }
    }
  }
  void batch(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    for (size_t at = 0; at < in.size(); at += 8192) {
      buffer(in.data() + at, std::min<size_t>(8192, in.size() - at), out);
    }
    const bool midBlock = !idle && ((inHeader && !header.empty()) || content > 0 || padding > 0);
    if (midBlock || command == 0) return;
    expect = false;
    direct = command == 2;
  }
};

bool wholeAppRecords(const uint8_t* p, size_t n) {
  size_t at = 0;
  while (at + 5 <= n) {
    if (p[at] != 0x17 || p[at + 1] != 3 || p[at + 2] != 3) return false;
    const size_t len = size_t(p[at + 3]) << 8 | p[at + 4];
    if (len == 0) return false;
    at += 5 + len;
  }
  return n > 0 && at == n;
}

}  // namespace

struct VisionBlocks::State {
  explicit State(const std::array<uint8_t, 16>& id) : id(id), in{id} {}
  std::array<uint8_t, 16> id;
  Inner inner;
  Unblocker in;
  std::minstd_rand random{std::random_device{}()};
  bool idSent = false;
  bool blocks = true;

  void block(std::vector<uint8_t>& out, const uint8_t* p, size_t n, uint8_t command,
             bool longPadding) {
    if (!idSent) out.insert(out.end(), id.begin(), id.end());
    idSent = true;
    size_t pad = longPadding && n < 900 ? 900 - n + random() % 500 : random() % 256;
    pad = std::min(pad, 8171 - n);
    out.insert(out.end(), {command, uint8_t(n >> 8), uint8_t(n), uint8_t(pad >> 8), uint8_t(pad)});
    out.insert(out.end(), p, p + n);
    out.insert(out.end(), pad, 0);
  }
};

VisionBlocks::VisionBlocks(const std::array<uint8_t, 16>& id) : st_(std::make_unique<State>(id)) {}
VisionBlocks::~VisionBlocks() = default;

bool VisionBlocks::clientBlocks() const { return st_->in.expect; }
bool VisionBlocks::clientDirect() const { return st_->in.direct; }
bool VisionBlocks::serverBlocks() const { return st_->blocks; }

std::vector<uint8_t> VisionBlocks::fromClient(const std::vector<uint8_t>& got) {
  std::vector<uint8_t> payload;
  if (st_->in.expect || st_->inner.toInspect > 0) {
    st_->in.batch(got, payload);
  } else {
    payload = got;
  }
  st_->inner.lookAll(payload);
  return payload;
}

std::vector<uint8_t> VisionBlocks::toClient(const uint8_t* p, size_t n, uint8_t* command) {
  *command = 0;
  Inner& inner = st_->inner;
  inner.look(p, n);
  if (!st_->blocks) return std::vector<uint8_t>(p, p + n);
  std::vector<uint8_t> out;
  // Blocks of at most 8000 bytes; the last one carries `last`.
  auto blocks = [&](uint8_t last, bool longFirst, bool longRest) {
    for (size_t at = 0; at < n; at += 8000) {
      const size_t k = std::min<size_t>(8000, n - at);
      st_->block(out, p + at, k, at + k == n ? last : 0, at == 0 ? longFirst : longRest);
    }
  };
  if (n >= 6 && p[0] == 0x17 && p[1] == 3 && p[2] == 3 && inner.tls && wholeAppRecords(p, n)) {
    *command = inner.direct ? 2 : 1;
    blocks(*command, true, false);
    st_->blocks = false;
  } else if (!inner.serverHello && inner.toInspect <= 1) {
    *command = 1;
    blocks(1, inner.tls, inner.tls);
    st_->blocks = false;
  } else {
    blocks(0, inner.tls, inner.tls);
  }
  return out;
}

void serveVision(RealitySession& s, int dest, std::vector<uint8_t> first,
                 const std::array<uint8_t, 16>& id, const std::vector<uint8_t>& response,
                 VisionCounters& counters) {
  VisionBlocks vb(id);
  bool clientEnded = false, clientRaw = false, serverRaw = false, clientOpen = true;
  bool corked = false;

  auto fromClient = [&](const std::vector<uint8_t>& got) {
    std::vector<uint8_t> payload = vb.fromClient(got);
    if (!vb.clientBlocks() && !vb.clientDirect() && !clientEnded) {
      clientEnded = true;
      ++counters.clientEnded;
    }
    if (!sendRaw(dest, payload.data(), payload.size())) return false;
    if (vb.clientDirect() && !clientRaw) {
      clientRaw = true;
      ++counters.clientDirect;
      std::vector<uint8_t> rest = s.takeUnread();
      return sendRaw(dest, rest.data(), rest.size());
    }
    return true;
  };
  auto cork = [&](bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  };

  if (!s.write(response) || (!first.empty() && !fromClient(first))) return;
  while (!s.stopping()) {
    const bool waiting = clientOpen && !clientRaw && s.hasUnread();
    pollfd p[2] = {{s.fd(), short(clientOpen ? POLLIN : 0), 0}, {dest, POLLIN, 0}};
    if (::poll(p, 2, waiting ? 0 : 100) < 0) return;
    if (clientOpen && (waiting || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
      std::vector<uint8_t> got;
      if (clientRaw) {
        uint8_t buf[65536];
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, buf + n);
        if (n <= 0 || !sendRaw(dest, got.data(), got.size())) {
          clientOpen = false;
          ::shutdown(dest, SHUT_WR);
        }
      } else if ((vb.clientBlocks() ? s.readRecord(got) : s.readSome(got)) < 0 ||
                 !fromClient(got)) {
        clientOpen = false;
        ::shutdown(dest, SHUT_WR);
      }
    }
    if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (serverRaw) {
      // Plain copying: large reads, the cork taken off once.
      uint8_t big[65536];
      ssize_t n = ::recv(dest, big, sizeof big, 0);
      if (n <= 0 || !sendRaw(s.fd(), big, size_t(n))) return;
      if (corked) {
        cork(false);
        corked = false;
      }
      continue;
    }
    // From the destination: one batch per read; while blocks go out, one
    // whole TLS record per read (so that the blocks end at the first batch
    // of application data, whatever the timing).
    uint8_t buf[16384 + 256 + 5];
    size_t want = 8000;
    int flags = 0;
    uint8_t h[5];
    if (vb.serverBlocks() && ::recv(dest, h, sizeof h, MSG_PEEK) == 5 && h[0] >= 20 && h[0] <= 23 &&
        h[1] == 3 && 5 + (size_t(h[3]) << 8 | h[4]) <= sizeof buf) {
      want = 5 + (size_t(h[3]) << 8 | h[4]);
      flags = MSG_WAITALL;
    }
    ssize_t n = ::recv(dest, buf, want, flags);
    if (n <= 0) return;
    uint8_t command = 0;
    std::vector<uint8_t> out = vb.toClient(buf, size_t(n), &command);
    // The last block and the first direct bytes leave in one segment: the
    // client has to take the direct bytes out of what its TLS layer holds.
    if (command == 2) {
      cork(true);
      corked = true;
    }
    if (!s.write(out)) return;
    if (command == 2) {
      serverRaw = true;
      ++counters.serverDirect;
    } else if (command == 1) {
      ++counters.serverEnded;
    }
  }
}

}  // namespace vantik::testutil
