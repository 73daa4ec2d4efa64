#include "proxycore/stack/stack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "large_segments.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/prot/tcp.h"
#include "lwip/prot/udp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "proxycore/stack/stack_impl.h"

namespace {

// lwIP's clock: milliseconds since the first stack of the process, moved only
// forward by the times the owner passes in.
vantik::TimePoint gEpoch;
uint32_t gNowMs = 0;
vantik::proxycore::stackimpl::StackImpl* gActive = nullptr;
bool gLwipReady = false;

}  // namespace

extern "C" {
u32_t sys_now(void) { return gNowMs; }

uint32_t vantikLwipRand(void) {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

void vantikLwipAssert(const char* message, const char* file, int line) {
  std::fprintf(stderr, "lwIP assertion failed: %s (%s:%d)\n", message, file, line);
  std::abort();
}
}

namespace vantik::proxycore {

using namespace stackimpl;

Result<std::unique_ptr<Stack>> Stack::create(const StackOptions& options, FlowAcceptor& acceptor,
                                             PacketOutput output) {
  if (options.mtu < 1280) return Error("the link MTU must be at least 1280");
  if (gActive != nullptr) return Error("a TCP/IP stack is already running in this process");
  auto s = std::make_unique<StackImpl>(
      options, acceptor,
      [out = std::move(output)](platform::PacketParts parts, const platform::TunOffload&) {
        // Without offload nothing is joined: every packet is one part.
        for (auto part : parts) out(part);
      },
      false);
  if (auto r = s->start(); !r) return r.error();
  return std::unique_ptr<Stack>(std::move(s));
}

Result<std::unique_ptr<Stack>> Stack::createOffloaded(const StackOptions& options,
                                                      FlowAcceptor& acceptor,
                                                      OffloadOutput output) {
  if (options.mtu < 1280) return Error("the link MTU must be at least 1280");
  if (gActive != nullptr) return Error("a TCP/IP stack is already running in this process");
  auto s = std::make_unique<StackImpl>(options, acceptor, std::move(output), true);
  if (auto r = s->start(); !r) return r.error();
  return std::unique_ptr<Stack>(std::move(s));
}

namespace stackimpl {

Endpoint toEndpoint(const ip_addr_t& a, uint16_t port) {
  Endpoint e;
  e.port = port;
  if (IP_IS_V6_VAL(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    e.addr = IPAddr::from16(b);
  } else {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    e.addr = IPAddr::from4(b);
  }
  return e;
}

ip_addr_t toLwip(const IPAddr& a) {
  ip_addr_t r;
  if (a.is4()) {
    auto b = a.as4();
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&r)->addr, b.data(), 4);
  } else {
    ip_addr_set_zero_ip6(&r);
    std::memcpy(ip_2_ip6(&r)->addr, a.as16().data(), 16);
  }
  return r;
}

StackImpl::StackImpl(const StackOptions& options, FlowAcceptor& acceptor, OffloadOutput output,
                     bool offload)
    : options_(options), acceptor_(acceptor), output_(std::move(output)) {
  if (offload) {
    // A joined segment's payload stays in lwIP's buffer until it was sent.
    SegmentBatcher::Pin pin{[](void* p) { pbuf_ref(static_cast<pbuf*>(p)); },
                            [](void* p) { pbuf_free(static_cast<pbuf*>(p)); }};
    batcher_ = std::make_unique<SegmentBatcher>(output_, pin);
  }
}

Result<void> StackImpl::start() {
  if (!gLwipReady) {
    gEpoch = Clock::now();
    lwip_init();
    gLwipReady = true;
  }
  now_ = gEpoch + std::chrono::milliseconds(gNowMs);
  ticksSeen_ = tcp_ticks;
  ticksAt_ = now_;
  // lwIP routes IPv4 only through an interface with an address: the IPv4
  // dummy address (RFC 7600). Packets leave with their flow's addresses.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 192, 0, 0, 8);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (netif_add(&netif_, &addr, &mask, &gw, this, &StackImpl::netifInit, ip_input) == nullptr) {
    return Error("cannot add the stack's interface");
  }
  gActive = this;
  netif_set_default(&netif_);
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);

  // One listener for both families; before each segment its port is set to
  // the segment's destination port, so a SYN to any port finds it.
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return Error("cannot create the TCP listener");
  if (tcp_bind(pcb, IP_ANY_TYPE, 1) != ERR_OK) {
    tcp_close(pcb);
    return Error("cannot bind the TCP listener");
  }
  listener_ = tcp_listen_with_backlog(pcb, 255);
  if (listener_ == nullptr) {
    tcp_close(pcb);
    return Error("cannot start the TCP listener");
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, &StackImpl::acceptCb);
  return success();
}

StackImpl::~StackImpl() {
  if (gActive != this) return;  // start failed before the interface was added
  newTcp_.clear();
  newUdp_.clear();
  for (TcpConn* c : std::vector<TcpConn*>(tcp_.begin(), tcp_.end())) c->orphan();
  tcp_.clear();
  for (auto& [key, c] : std::map<UdpKey, UdpConn*>(udp_)) c->end(true);
  udp_.clear();
  // Connections already handed back to lwIP (closing, TIME-WAIT).
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  if (listener_ != nullptr) tcp_close(listener_);
  flushSegments();
  netif_remove(&netif_);
  gActive = nullptr;
}

err_t StackImpl::netifInit(netif* nif) {
  auto* self = static_cast<StackImpl*>(nif->state);
  nif->name[0] = 't';
  nif->name[1] = 'n';
  nif->mtu = self->options_.mtu;
#if LWIP_ND6_ALLOW_RA_UPDATES
  nif->mtu6 = self->options_.mtu;
#endif
  nif->output = &StackImpl::outputCb4;
  nif->output_ip6 = &StackImpl::outputCb6;
  nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  // With offload the batcher writes every TCP checksum (a partial one).
  NETIF_SET_CHECKSUM_CTRL(nif, self->batcher_ ? NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP
                                              : NETIF_CHECKSUM_ENABLE_ALL);
  return ERR_OK;
}

err_t StackImpl::outputCb4(netif* nif, pbuf* p, const ip4_addr_t*) {
  static_cast<StackImpl*>(nif->state)->emit(p);
  return ERR_OK;
}

err_t StackImpl::outputCb6(netif* nif, pbuf* p, const ip6_addr_t*) {
  static_cast<StackImpl*>(nif->state)->emit(p);
  return ERR_OK;
}

void StackImpl::setNow(TimePoint now) {
  if (now > now_) now_ = now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - gEpoch).count();
  if (ms > 0 && static_cast<uint32_t>(ms) > gNowMs) gNowMs = static_cast<uint32_t>(ms);
  catchUpTicks();
}

void StackImpl::catchUpTicks() {
  constexpr auto period = std::chrono::milliseconds(TCP_SLOW_INTERVAL);
  if (tcp_ticks != ticksSeen_) {
    ticksSeen_ = tcp_ticks;
    ticksAt_ = now_;
    return;
  }
  // While the timer runs, tcp_ticks moves every period and the next poll
  // moves it again; only a longer gap (the timer parked) is made up here.
  const auto periods = (now_ - ticksAt_) / period;
  if (periods < 2) return;
  tcp_ticks += static_cast<u32_t>(periods - 1);
  ticksSeen_ = tcp_ticks;
  ticksAt_ += (periods - 1) * period;
}

void StackImpl::tcpTouched() {
  if (!tcpParked_) return;
  tcpParked_ = false;
  setNow(Clock::now());
  if (!dispatching_ && !inCall_ && options_.wakeup) options_.wakeup();
}

bool StackImpl::tcpTimerNeeded() {
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    const bool quiet =
        (p->state == ESTABLISHED || p->state == CLOSE_WAIT) && p->unsent == nullptr &&
        p->unacked == nullptr && p->ooseq == nullptr && p->refused_data == nullptr &&
        (p->flags & (TF_ACK_DELAY | TF_ACK_NOW | TF_CLOSEPEND)) == 0 && p->persist_backoff == 0 &&
        !ip_get_option(p, SOF_KEEPALIVE) && p->poll == nullptr;
    if (!quiet) return true;
  }
  return false;
}

std::optional<TimePoint> StackImpl::timeWaitEnd() const {
  constexpr u32_t limit = 2 * TCP_MSL / TCP_SLOW_INTERVAL;  // lwIP frees it past this age
  std::optional<TimePoint> end;
  for (const tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
    const u32_t age = tcp_ticks - p->tmr;
    const u32_t left = age > limit ? 0 : limit + 1 - age;
    TimePoint t = ticksAt_ + left * std::chrono::milliseconds(TCP_SLOW_INTERVAL);
    if (!end || t < *end) end = t;
  }
  return end;
}

void StackImpl::input(std::span<const uint8_t> packet, TimePoint now, bool checksumTrusted) {
  setNow(now);
  inCall_ = true;
  if (!packet.empty()) {
    trusted_ = checksumTrusted;
    holdAcks_ = options_.thinAcks;
    if ((packet[0] >> 4) == 4) {
      input4(packet);
    } else if ((packet[0] >> 4) == 6) {
      input6(packet);
    }
    holdAcks_ = false;
    trusted_ = false;
    if (++sinceFlush_ >= options_.ackBatch) releaseAcks();
  }
  inCall_ = false;
  dispatch();
}

void StackImpl::input4(std::span<const uint8_t> packet) {
  if (packet.size() < IP_HLEN) return;
  size_t hlen = (packet[0] & 0x0f) * 4u;
  size_t total = be16(&packet[2]);
  if (hlen < IP_HLEN || total < hlen || total > packet.size()) return;
  if (inet_chksum(packet.data(), static_cast<u16_t>(hlen)) != 0) return;
  // One buffer per packet, however large: a super-segment's payload stays in
  // one piece, which the relay can pass on in place.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(total));
  auto* hdr = static_cast<ip_hdr*>(p->payload);
  if ((IPH_OFFSET(hdr) & lwip_htons(IP_OFFMASK | IP_MF)) != 0) {
    p = ip4_reass(p);  // the whole datagram once its last fragment came
    if (p == nullptr) return;
    hdr = static_cast<ip_hdr*>(p->payload);
    hlen = IPH_HL_BYTES(hdr);
  }
  ip_data.current_ip4_header = hdr;
  ip_data.current_ip6_header = nullptr;
  ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, hdr->dest);
  ip_addr_copy_from_ip4(ip_data.current_iphdr_src, hdr->src);
  transport(p, IPH_PROTO(hdr), hlen);
}

void StackImpl::input6(std::span<const uint8_t> packet) {
  if (packet.size() < IP6_HLEN) return;
  size_t total = IP6_HLEN + be16(&packet[4]);
  if (total > packet.size() || total > 0xffff) return;  // no jumbograms
  uint8_t next = packet[6];
  // TCP and UDP right after the fixed header; extension headers (and with
  // them fragments) are not taken.
  if (next != IP_PROTO_TCP && next != IP_PROTO_UDP) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(total));
  auto* hdr = static_cast<ip6_hdr*>(p->payload);
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = hdr;
  ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, hdr->dest);
  ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, hdr->src);
  transport(p, next, IP6_HLEN);
}

void StackImpl::transport(pbuf* p, uint8_t proto, size_t headerLen) {
  ip_data.current_netif = &netif_;
  ip_data.current_input_netif = &netif_;
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(headerLen);
  size_t min = proto == IP_PROTO_TCP ? TCP_HLEN : UDP_HLEN;
  if (p->len < headerLen + min || pbuf_remove_header(p, headerLen) != 0) {
    pbuf_free(p);
  } else if (proto == IP_PROTO_TCP) {
    if (refusedSyn(static_cast<const uint8_t*>(p->payload))) {
      pbuf_free(p);
      return clearCurrent();
    }
    // The listener follows the destination port (see start).
    reinterpret_cast<tcp_pcb_listen*>(listener_)->local_port =
        be16(static_cast<const uint8_t*>(p->payload) + 2);
    const u16_t flags = netif_.chksum_flags;
    if (trusted_) NETIF_SET_CHECKSUM_CTRL(&netif_, flags & ~NETIF_CHECKSUM_CHECK_TCP);
    tcp_input(p, &netif_);  // takes p
    NETIF_SET_CHECKSUM_CTRL(&netif_, flags);
  } else if (proto == IP_PROTO_UDP) {
    udpInput(p);
  } else {
    pbuf_free(p);
  }
  clearCurrent();
}

bool StackImpl::atFlowCap() const {
  return options_.maxFlows != 0 && tcp_.size() + udp_.size() >= options_.maxFlows;
}

bool StackImpl::refusedSyn(const uint8_t* tcpHeader) {
  const uint8_t flags = tcpHeader[13];
  if ((flags & (TCP_SYN | TCP_ACK | TCP_RST)) != TCP_SYN || !atFlowCap()) return false;
  const uint16_t srcPort = be16(tcpHeader), dstPort = be16(tcpHeader + 2);
  // A repeated SYN of a connection that lwIP already holds is its business.
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->remote_port == srcPort && pcb->local_port == dstPort &&
        ip_addr_cmp(&pcb->remote_ip, ip_current_src_addr()) &&
        ip_addr_cmp(&pcb->local_ip, ip_current_dest_addr())) {
      return false;
    }
  }
  tcp_rst(nullptr, 0, be32(tcpHeader + 4) + 1, ip_current_dest_addr(), ip_current_src_addr(),
          dstPort, srcPort);
  return true;
}

void StackImpl::clearCurrent() {
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

void StackImpl::udpInput(pbuf* p) {
  const auto* u = static_cast<const uint8_t*>(p->payload);
  uint16_t len = be16(u + 4);
  uint16_t sum = be16(u + 6);
  bool v6 = ip_current_is_v6();
  if (len < UDP_HLEN || len > p->tot_len || (v6 && sum == 0)) {
    pbuf_free(p);
    return;
  }
  if (len < p->tot_len) pbuf_realloc(p, len);
  if (sum != 0 && !trusted_ &&
      ip_chksum_pseudo(p, IP_PROTO_UDP, len, ip_current_src_addr(), ip_current_dest_addr()) != 0) {
    pbuf_free(p);
    return;
  }
  Endpoint src = toEndpoint(*ip_current_src_addr(), be16(u));
  Endpoint dst = toEndpoint(*ip_current_dest_addr(), be16(u + 2));
  UdpKey key{};
  std::memcpy(key.data(), src.addr.as16().data(), 16);
  std::memcpy(key.data() + 16, dst.addr.as16().data(), 16);
  key[32] = static_cast<uint8_t>(src.port >> 8);
  key[33] = static_cast<uint8_t>(src.port);
  key[34] = static_cast<uint8_t>(dst.port >> 8);
  key[35] = static_cast<uint8_t>(dst.port);
  std::vector<uint8_t> payload(len - UDP_HLEN);
  pbuf_copy_partial(p, payload.data(), static_cast<u16_t>(payload.size()), UDP_HLEN);
  pbuf_free(p);

  auto it = udp_.find(key);
  if (it == udp_.end()) {
    if (atFlowCap()) return;
    auto flow = std::make_unique<UdpConn>(*this, FlowInfo{src, dst, options_.inboundTag}, now_);
    it = udp_.emplace(key, flow.get()).first;
    newUdp_.push_back(std::move(flow));
  }
  it->second->push(payload, now_);
}

void StackImpl::flush() {
  releaseAcks();
  dispatch();
  flushSegments();
}

void StackImpl::poll(TimePoint now) {
  setNow(now);
  inCall_ = true;
  flush();
  sys_check_timeouts();
  catchUpTicks();  // notes a tick of the slow timer
  expireUdp();
  inCall_ = false;
  dispatch();
  flushSegments();
}

void StackImpl::expireUdp() {
  std::vector<UdpConn*> idle;
  for (auto& [key, c] : udp_) {
    if (now_ - c->lastActive() >= options_.udpIdleTimeout) idle.push_back(c);
  }
  for (UdpConn* c : idle) c->end(false);
}

std::optional<TimePoint> StackImpl::nextPoll() const {
  std::optional<TimePoint> next;
  if (!held_.empty()) next = now_;
  tcpParked_ = false;
  if (tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr) {
    // lwIP's timers run while a pcb has work for them. Idle connections
    // need none, and a TIME-WAIT only its end: then they are parked until
    // that end, the next packet or the next touch of a flow (tcpTouched).
    std::optional<TimePoint> t;
    const u32_t ms = sys_timeouts_sleeptime();
    if (ms != SYS_TIMEOUTS_SLEEPTIME_INFINITE) t = now_ + std::chrono::milliseconds(ms);
    if (!tcpTimerNeeded()) {
      tcpParked_ = true;
      std::optional<TimePoint> end = timeWaitEnd();
      t = end && t ? std::max(*end, *t) : end;
    }
    if (t && (!next || *t < *next)) next = t;
  }
  for (auto& [key, c] : udp_) {
    TimePoint t = c->lastActive() + options_.udpIdleTimeout;
    if (!next || t < *next) next = t;
  }
  return next;
}

size_t StackImpl::tcpFlowCount() const {
  size_t n = 0;
  for (TcpConn* c : tcp_) n += c->open() ? 1 : 0;
  return n;
}

err_t StackImpl::acceptCb(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto* self = static_cast<StackImpl*>(arg);
  FlowInfo info{toEndpoint(pcb->remote_ip, pcb->remote_port),
                toEndpoint(pcb->local_ip, pcb->local_port), self->options_.inboundTag};
  // Through a device that cuts segments, lwIP's segments may be large.
  if (self->batcher_) vantik_tcp_large_segments(pcb);
  auto conn = std::make_unique<TcpConn>(*self, pcb, std::move(info));
  self->tcp_.insert(conn.get());
  self->newTcp_.push_back(std::move(conn));
  return ERR_OK;
}

void StackImpl::schedule(Pending* p) {
  if (p->scheduled) return;
  p->scheduled = true;
  pending_.push_back(p);
  if (!dispatching_ && !inCall_ && options_.wakeup) options_.wakeup();
}

void StackImpl::forget(Pending* p) {
  if (!p->scheduled) return;
  std::replace(pending_.begin(), pending_.end(), p, static_cast<Pending*>(nullptr));
  std::replace(delivering_.begin(), delivering_.end(), p, static_cast<Pending*>(nullptr));
  p->scheduled = false;
}

void StackImpl::forgetUdp(UdpConn* c) {
  for (auto it = udp_.begin(); it != udp_.end(); ++it) {
    if (it->second == c) {
      udp_.erase(it);
      return;
    }
  }
}

void StackImpl::dispatch() {
  if (dispatching_) return;  // the outer dispatch picks new work up
  dispatching_ = true;
  while (!newTcp_.empty() || !newUdp_.empty() || !pending_.empty()) {
    auto tcp = std::move(newTcp_);
    newTcp_.clear();
    for (auto& f : tcp) acceptor_.onTcpFlow(std::move(f));
    auto udp = std::move(newUdp_);
    newUdp_.clear();
    for (auto& f : udp) acceptor_.onUdpFlow(std::move(f));
    delivering_.swap(pending_);
    pending_.clear();
    for (size_t i = 0; i < delivering_.size(); ++i) {
      Pending* p = delivering_[i];
      if (p == nullptr) continue;
      p->scheduled = false;
      delivering_[i] = nullptr;
      p->deliver();
    }
    delivering_.clear();
  }
  dispatching_ = false;
}

}  // namespace stackimpl
}  // namespace vantik::proxycore
