#include "proxycore/protocol/vless/wire.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace vantik::proxycore::vless {

namespace {

void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t getU16(std::span<const uint8_t> in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

// A varint of at most 10 bytes at in[at]; false when it does not end there.
bool readVarint(std::span<const uint8_t> in, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70 && at < in.size(); shift += 7) {
    const uint8_t b = in[at++];
    v |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

constexpr uint8_t kMuxStatusNew = 1;
constexpr uint8_t kMuxStatusKeep = 2;
constexpr uint8_t kMuxStatusKeepAlive = 4;
constexpr uint8_t kMuxOptionData = 1;
constexpr uint8_t kMuxNetworkUdp = 2;

}  // namespace

Result<void> appendAddress(std::vector<uint8_t>& out, const SocksAddr& a) {
  const size_t start = out.size();
  putU16(out, a.port);
  if (!a.host.empty()) {
    if (a.host.size() > 255) {
      out.resize(start);
      return Error("a domain name longer than 255 bytes cannot be sent");
    }
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(a.host.size()));
    out.insert(out.end(), a.host.begin(), a.host.end());
  } else if (a.ip.unmap().is4()) {
    auto b = a.ip.unmap().as4();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else if (a.ip.is6()) {
    out.push_back(3);
    out.insert(out.end(), a.ip.as16().begin(), a.ip.as16().end());
  } else {
    out.resize(start);
    return Error("no destination address");
  }
  return success();
}

Result<size_t> parseAddress(std::span<const uint8_t> in, SocksAddr& out) {
  if (in.size() < 3) return size_t{0};
  size_t need = 0;
  switch (in[2]) {
    case 1:
      need = 3 + 4;
      break;
    case 3:
      need = 3 + 16;
      break;
    case 2:
      if (in.size() < 4) return size_t{0};
      if (in[3] == 0) return Error("an empty domain name");
      need = 4 + size_t(in[3]);
      break;
    default:
      return errorf("unknown address type %d", in[2]);
  }
  if (in.size() < need) return size_t{0};
  out = SocksAddr{};
  out.port = getU16(in);
  if (in[2] == 1) {
    out.ip = IPAddr::from4(std::array<uint8_t, 4>{in[3], in[4], in[5], in[6]});
  } else if (in[2] == 3) {
    std::array<uint8_t, 16> b;
    std::copy_n(in.begin() + 3, 16, b.begin());
    out.ip = IPAddr::from16(b);
  } else {
    out.host.assign(reinterpret_cast<const char*>(in.data()) + 4, in[3]);
  }
  return need;
}

Result<Command> chooseCommand(Network network, uint16_t port, config::Flow flow) {
  if (network == Network::Tcp) return Command::Tcp;
  if (flow == config::Flow::Vision && port == 443) {
    return Error("UDP to port 443 is not carried with the flow xtls-rprx-vision");
  }
  if (flow != config::Flow::None) return Command::Mux;
  return port == 53 || port == 443 ? Command::Udp : Command::Mux;
}

Result<std::vector<uint8_t>> requestHeader(const std::array<uint8_t, 16>& id, config::Flow flow,
                                           Command command, const SocksAddr& destination) {
  std::vector<uint8_t> out;
  out.push_back(kVersion);
  out.insert(out.end(), id.begin(), id.end());
  if (flow == config::Flow::None) {
    out.push_back(0);
  } else {
    const size_t n = std::strlen(kVisionFlow);
    out.push_back(static_cast<uint8_t>(2 + n));
    out.push_back(0x0a);  // field 1, length-delimited
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), kVisionFlow, kVisionFlow + n);
  }
  out.push_back(static_cast<uint8_t>(command));
  if (command != Command::Mux) {
    if (auto r = appendAddress(out, destination); !r.ok()) return r.error();
  }
  return out;
}

bool extensionParses(std::span<const uint8_t> ext) {
  size_t at = 0;
  while (at < ext.size()) {
    uint64_t key = 0;
    if (!readVarint(ext, at, key) || (key >> 3) == 0) return false;
    uint64_t v = 0;
    switch (key & 7) {
      case 0:
        if (!readVarint(ext, at, v)) return false;
        break;
      case 1:
        if (ext.size() - at < 8) return false;
        at += 8;
        break;
      case 2:
        if (!readVarint(ext, at, v) || v > ext.size() - at) return false;
        // Flow (1) and Seed (2) are both length-delimited.
        at += size_t(v);
        break;
      case 5:
        if (ext.size() - at < 4) return false;
        at += 4;
        break;
      default:
        return false;
    }
    const uint64_t field = key >> 3;
    if ((field == 1 || field == 2) && (key & 7) != 2) return false;
  }
  return true;
}

Result<size_t> ResponseReader::feed(std::span<const uint8_t> in) {
  if (failed_) return *failed_;
  if (done_) return size_t{0};
  size_t taken = 0;
  auto fail = [this](Error e) -> Result<size_t> {
    failed_ = e;
    return e;
  };
  while (taken < in.size() && !done_) {
    got_.push_back(in[taken++]);
    if (got_.size() == 1 && got_[0] != kVersion) {
      return fail(errorf("vless: the server answered with version %d", got_[0]));
    }
    if (got_.size() >= 2 && got_.size() == 2 + size_t(got_[1])) {
      if (!extensionParses(std::span(got_).subspan(2))) {
        return fail(Error("vless: the server's header extension does not parse"));
      }
      done_ = true;
    }
  }
  return taken;
}

bool appendDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxUdpDatagram) return false;
  putU16(out, datagram.size());
  out.insert(out.end(), datagram.begin(), datagram.end());
  return true;
}

Result<void> DatagramReader::feed(std::span<const uint8_t> in, const DatagramSink& sink) {
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t at = 0;
  while (pending_.size() - at >= 2) {
    const size_t n = getU16(std::span(pending_).subspan(at));
    if (pending_.size() - at - 2 < n) break;
    sink(std::span(pending_).subspan(at + 2, n));
    at += 2 + n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
  return success();
}

bool MuxWriter::append(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxMuxDatagram) return false;
  std::vector<uint8_t> meta = {0, 0, first_ ? kMuxStatusNew : kMuxStatusKeep, kMuxOptionData};
  if (first_) {
    meta.push_back(kMuxNetworkUdp);
    if (!appendAddress(meta, destination_).ok()) return false;
  }
  first_ = false;
  putU16(out, meta.size());
  out.insert(out.end(), meta.begin(), meta.end());
  putU16(out, datagram.size());
  out.insert(out.end(), datagram.begin(), datagram.end());
  return true;
}

Result<void> MuxReader::feed(std::span<const uint8_t> in, const MuxSink& sink) {
  if (ended_) return *ended_;
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t at = 0;
  auto end = [this](Error e) -> Result<void> {
    ended_ = e;
    pending_.clear();
    return e;
  };
  for (;;) {
    std::span<const uint8_t> rest = std::span(pending_).subspan(at);
    if (rest.size() < 2) break;
    const size_t metaLen = getU16(rest);
    if (metaLen < 4) return end(Error("vless: the server ended the UDP flow", ErrorKind::Eof));
    if (rest.size() < 2 + metaLen) break;
    std::span<const uint8_t> meta = rest.subspan(2, metaLen);
    const uint8_t status = meta[2];
    const uint8_t option = meta[3];
    if (status != kMuxStatusKeep && status != kMuxStatusKeepAlive) {
      return end(Error("vless: the server ended the UDP flow", ErrorKind::Eof));
    }
    size_t frame = 2 + metaLen;
    std::span<const uint8_t> data;
    if ((option & kMuxOptionData) != 0) {
      if (rest.size() < frame + 2) break;
      const size_t n = getU16(rest.subspan(frame));
      if (rest.size() < frame + 2 + n) break;
      data = rest.subspan(frame + 2, n);
      frame += 2 + n;
    }
    if (status == kMuxStatusKeep && (option & kMuxOptionData) != 0) {
      std::optional<SocksAddr> from;
      if (metaLen > 4 && meta[4] == kMuxNetworkUdp) {
        SocksAddr a;
        auto n = parseAddress(meta.subspan(5), a);
        if (!n.ok()) return end(Error::wrap("vless: a UDP frame's source", n.error()));
        if (*n == 0) return end(Error("vless: a UDP frame's source is cut short"));
        from = std::move(a);
      }
      sink(from, data);
    }
    at += frame;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
  return success();
}

}  // namespace vantik::proxycore::vless
