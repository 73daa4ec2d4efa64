// The stack's output side: datagrams built for UDP flows, and packets from
// lwIP on their way to the device, with pure ACKs held back (thin ACKs) and
// segments joined for offload.
#include <algorithm>
#include <cstring>

#include "large_segments.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/prot/tcp.h"
#include "lwip/prot/udp.h"
#include "lwip/udp.h"
#include "proxycore/stack/stack_impl.h"

namespace vantik::proxycore::stackimpl {

Result<void> StackImpl::sendUdp(const Endpoint& from, const Endpoint& to,
                                std::span<const uint8_t> data) {
  IPAddr src = from.addr;
  if (to.addr.is6() && src.is4()) {
    auto b = src.as4();
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::memcpy(m.data() + 12, b.data(), 4);
    src = IPAddr::from16(m);
  } else if (to.addr.is4() && src.is6()) {
    if (!src.is4In6()) return Error("an IPv6 source cannot reach an IPv4 application");
    src = IPAddr::from4(src.as4());
  }
  size_t max = to.addr.is4() ? 0xffff - IP_HLEN - UDP_HLEN : 0xffff - UDP_HLEN;
  if (data.size() > max) return Error("the datagram is too large");
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(UDP_HLEN + data.size()), PBUF_RAM);
  if (p == nullptr) return Error("out of memory for a datagram");
  auto* u = static_cast<uint8_t*>(p->payload);
  u[0] = static_cast<uint8_t>(from.port >> 8);
  u[1] = static_cast<uint8_t>(from.port);
  u[2] = static_cast<uint8_t>(to.port >> 8);
  u[3] = static_cast<uint8_t>(to.port);
  u[4] = static_cast<uint8_t>(p->tot_len >> 8);
  u[5] = static_cast<uint8_t>(p->tot_len);
  u[6] = u[7] = 0;
  if (!data.empty()) std::memcpy(u + UDP_HLEN, data.data(), data.size());
  ip_addr_t s = toLwip(src), d = toLwip(to.addr);
  u16_t sum = ip_chksum_pseudo(p, IP_PROTO_UDP, p->tot_len, &s, &d);
  if (sum == 0) sum = 0xffff;
  std::memcpy(u + 6, &sum, 2);  // already in network order
  err_t err = ip_output_if_src(p, &s, &d, UDP_TTL, 0, IP_PROTO_UDP, &netif_);
  pbuf_free(p);
  if (err != ERR_OK) return Error("cannot send the datagram");
  return success();
}

void StackImpl::emit(pbuf* p) {
  // A large segment's connection cuts on the wire into segments of this size.
  const uint16_t wireMss = vantik_tcp_wire_mss;
  if (p->next == nullptr) {
    emitBytes({static_cast<uint8_t*>(p->payload), p->len}, p, wireMss);
    return;
  }
  scratch_.resize(p->tot_len);
  pbuf_copy_partial(p, scratch_.data(), p->tot_len, 0);
  emitBytes(scratch_, nullptr, wireMss);
}

namespace {

// For a TCP packet: its connection's key (family, addresses, ports), whether
// it is a pure ACK, and its acknowledgment number.
struct TcpInfo {
  std::array<uint8_t, 37> key{};
  bool pureAck = false;
  uint32_t ack = 0;
};

std::optional<TcpInfo> tcpInfo(std::span<const uint8_t> pkt) {
  TcpInfo t;
  size_t off, total;
  if ((pkt[0] >> 4) == 4) {
    off = (pkt[0] & 0x0f) * 4u;
    if (pkt[9] != IP_PROTO_TCP) return std::nullopt;
    total = pkt.size();
    t.key[0] = 4;
    std::memcpy(t.key.data() + 1, &pkt[12], 8);
  } else {
    off = IP6_HLEN;
    if (pkt[6] != IP_PROTO_TCP) return std::nullopt;
    total = pkt.size();
    t.key[0] = 6;
    std::memcpy(t.key.data() + 1, &pkt[8], 32);
  }
  if (total < off + TCP_HLEN) return std::nullopt;
  const uint8_t* h = &pkt[off];
  std::memcpy(t.key.data() + 33, h, 4);
  size_t thl = (h[12] >> 4) * 4u;
  uint8_t flags = h[13];
  t.ack = be32(h + 8);
  t.pureAck = flags == TCP_ACK && total == off + thl;
  return t;
}

}  // namespace

void StackImpl::send(std::span<uint8_t> packet, pbuf* owner, uint16_t wireMss) {
  if (batcher_) {
    batcher_->push(packet, owner, wireMss);
  } else {
    const std::span<const uint8_t> whole = packet;
    output_({&whole, 1}, {});
  }
}

void StackImpl::emitBytes(std::span<uint8_t> packet, pbuf* owner, uint16_t wireMss) {
  if (options_.thinAcks && !packet.empty()) {
    if (auto t = tcpInfo(packet)) {
      auto it = std::find_if(held_.begin(), held_.end(),
                             [&](const HeldAck& h) { return h.key == t->key; });
      if (it != held_.end()) {
        // A later segment carries a newer (or the same) acknowledgment and
        // window: the held ACK is superseded, unless both are pure ACKs of
        // the same number (a duplicate ACK), which must reach the peer.
        if (t->pureAck && it->ack == t->ack) send(it->packet);
        held_.erase(it);
      }
      if (t->pureAck && holdAcks_) {
        if (held_.size() >= 256) {
          send(held_.front().packet);
          held_.erase(held_.begin());
        }
        held_.push_back({t->key, t->ack, {packet.begin(), packet.end()}});
        return;
      }
    }
  }
  send(packet, owner, wireMss);
}

void StackImpl::releaseAcks() {
  flushSegments();
  sinceFlush_ = 0;
  std::vector<HeldAck> held;
  held.swap(held_);
  for (auto& h : held) send(h.packet);
}

}  // namespace vantik::proxycore::stackimpl
