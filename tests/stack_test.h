// The harness of the stack's in-memory tests: the test plays the
// applications with packets it builds itself (its own checksums, its own
// minimal TCP that relies on the lossless, ordered link), so these tests use
// no OS facility and run under Wine as on Linux.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "proxycore/stack/stack.h"

namespace vantik::proxycore::stacktest {

using Bytes = std::vector<uint8_t>;

inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void wr32(uint8_t* p, uint32_t v) {
  wr16(p, static_cast<uint16_t>(v >> 16));
  wr16(p + 2, static_cast<uint16_t>(v));
}

inline uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += rd16(p + i);
  if (n & 1) s += uint32_t{p[n - 1]} << 8;
  return s;
}
inline uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

inline Endpoint ep(std::string_view addr, uint16_t port) { return {mustParseAddr(addr), port}; }

// An IP packet from src to dst carrying l4 (TCP or UDP), with the checksums
// filled in (RFC 791, 793, 768, 8200).
inline Bytes ipPacket(const Endpoint& src, const Endpoint& dst, uint8_t proto, Bytes l4) {
  bool v4 = src.addr.is4();
  size_t sumAt = proto == 6 ? 16 : 6;
  wr16(&l4[sumAt], 0);
  uint32_t s = 0;
  Bytes pkt;
  if (v4) {
    auto a = src.addr.as4(), b = dst.addr.as4();
    s = sumBytes(a.data(), 4, s);
    s = sumBytes(b.data(), 4, s);
    s += proto + static_cast<uint32_t>(l4.size());
    pkt.assign(20, 0);
    pkt[0] = 0x45;
    wr16(&pkt[2], static_cast<uint16_t>(20 + l4.size()));
    pkt[8] = 64;
    pkt[9] = proto;
    std::memcpy(&pkt[12], a.data(), 4);
    std::memcpy(&pkt[16], b.data(), 4);
    wr16(&pkt[10], fold(sumBytes(pkt.data(), 20)));
  } else {
    s = sumBytes(src.addr.as16().data(), 16, s);
    s = sumBytes(dst.addr.as16().data(), 16, s);
    s += proto + static_cast<uint32_t>(l4.size());
    pkt.assign(40, 0);
    pkt[0] = 0x60;
    wr16(&pkt[4], static_cast<uint16_t>(l4.size()));
    pkt[6] = proto;
    pkt[7] = 64;
    std::memcpy(&pkt[8], src.addr.as16().data(), 16);
    std::memcpy(&pkt[24], dst.addr.as16().data(), 16);
  }
  uint16_t c = fold(sumBytes(l4.data(), l4.size(), s));
  if (proto == 17 && c == 0) c = 0xffff;
  wr16(&l4[sumAt], c);
  pkt.insert(pkt.end(), l4.begin(), l4.end());
  return pkt;
}

// A parsed packet from the stack, with its checksums verified.
struct Parsed {
  Endpoint src, dst;
  uint8_t proto = 0;
  bool fragment = false;
  bool lastFragment = true;
  uint16_t fragOffset = 0;
  uint16_t ipId = 0;
  Bytes l4;  // transport header and payload
};

inline Parsed parse(const Bytes& pkt) {
  Parsed p;
  size_t hl;
  uint32_t s;
  if ((pkt[0] >> 4) == 4) {
    hl = (pkt[0] & 15) * 4u;
    EXPECT_EQ(rd16(&pkt[2]), pkt.size());
    EXPECT_EQ(fold(sumBytes(pkt.data(), hl)), 0) << "IPv4 header checksum";
    p.src = {IPAddr::from4({pkt[12], pkt[13], pkt[14], pkt[15]}), 0};
    p.dst = {IPAddr::from4({pkt[16], pkt[17], pkt[18], pkt[19]}), 0};
    p.proto = pkt[9];
    uint16_t frag = rd16(&pkt[6]);
    p.fragOffset = static_cast<uint16_t>((frag & 0x1fff) * 8);
    p.lastFragment = (frag & 0x2000) == 0;
    p.fragment = p.fragOffset != 0 || !p.lastFragment;
    p.ipId = rd16(&pkt[4]);
    auto a = p.src.addr.as4(), b = p.dst.addr.as4();
    s = sumBytes(b.data(), 4, sumBytes(a.data(), 4));
  } else {
    hl = 40;
    EXPECT_EQ(40u + rd16(&pkt[4]), pkt.size());
    std::array<uint8_t, 16> a, b;
    std::memcpy(a.data(), &pkt[8], 16);
    std::memcpy(b.data(), &pkt[24], 16);
    p.src = {IPAddr::from16(a), 0};
    p.dst = {IPAddr::from16(b), 0};
    p.proto = pkt[6];
    s = sumBytes(b.data(), 16, sumBytes(a.data(), 16));
  }
  p.l4.assign(pkt.begin() + static_cast<long>(hl), pkt.end());
  if (!p.fragment && p.l4.size() >= 8) {
    s += p.proto + static_cast<uint32_t>(p.l4.size());
    EXPECT_EQ(fold(sumBytes(p.l4.data(), p.l4.size(), s)), 0) << "transport checksum";
    p.src.port = rd16(&p.l4[0]);
    p.dst.port = rd16(&p.l4[2]);
  }
  return p;
}

constexpr uint8_t FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16;

// What a device with segmentation offload makes of a packet it is given
// (virtio-net semantics, as Linux does them): a super-segment is cut into
// segments of segmentSize payload bytes (headers copied, sequence numbers
// advanced, PSH and FIN only on the last, the IPv4 identification counted
// up), and a partial checksum is completed from the pseudo-header sum in the
// field, adjusted to each segment's length.
// A packet given in parts, as the device reads it.
inline Bytes joinParts(platform::PacketParts parts) {
  Bytes p;
  for (auto part : parts) p.insert(p.end(), part.begin(), part.end());
  return p;
}

inline std::vector<Bytes> deviceCut(std::span<const uint8_t> pkt, const platform::TunOffload& off) {
  Bytes whole(pkt.begin(), pkt.end());
  if (!off.checksumPartial && off.segmentSize == 0) return {whole};
  const bool v4 = (whole[0] >> 4) == 4;
  const size_t ipLen = v4 ? (whole[0] & 15) * 4u : 40;
  // The headers of what is given must hold as they are (the kernel checks).
  if (v4) {
    EXPECT_EQ(rd16(&whole[2]), whole.size()) << "IPv4 total length";
    EXPECT_EQ(fold(sumBytes(whole.data(), ipLen)), 0) << "IPv4 header checksum";
  } else {
    EXPECT_EQ(40u + rd16(&whole[4]), whole.size()) << "IPv6 payload length";
  }
  const uint8_t proto = v4 ? whole[9] : whole[6];
  const size_t field = proto == 6 ? 16 : 6;
  const size_t l4Len = whole.size() - ipLen;
  const size_t hdrLen = proto == 6 ? ipLen + (whole[ipLen + 12] >> 4) * 4u : ipLen + 8;
  const size_t payload = whole.size() - hdrLen;
  const size_t seg = off.segmentSize != 0 && proto == 6 ? off.segmentSize : payload;
  std::vector<Bytes> out;
  for (size_t at = 0, i = 0; at < payload || (payload == 0 && i == 0); at += seg, ++i) {
    const size_t n = std::min(seg, payload - at);
    Bytes p(whole.begin(), whole.begin() + static_cast<long>(hdrLen));
    p.insert(p.end(), whole.begin() + static_cast<long>(hdrLen + at),
             whole.begin() + static_cast<long>(hdrLen + at + n));
    uint8_t* h = &p[ipLen];
    if (proto == 6 && n < payload) {
      wr32(h + 4, rd32(h + 4) + static_cast<uint32_t>(at));
      if (at + n < payload) h[13] &= static_cast<uint8_t>(~(PSH | FIN));
    }
    if (v4) {
      wr16(&p[2], static_cast<uint16_t>(p.size()));
      wr16(&p[4], static_cast<uint16_t>(rd16(&whole[4]) + i));
      wr16(&p[10], 0);
      wr16(&p[10], fold(sumBytes(p.data(), ipLen)));
    } else {
      wr16(&p[4], static_cast<uint16_t>(p.size() - 40));
    }
    if (off.checksumPartial) {
      // The field's pseudo-header sum is for the whole length: swap it for
      // this segment's (ones' complement arithmetic, as the kernel does).
      const size_t segL4 = p.size() - ipLen;
      uint32_t base =
          rd16(h + field) + static_cast<uint32_t>(segL4) + (~static_cast<uint32_t>(l4Len) & 0xffff);
      wr16(h + field, static_cast<uint16_t>(~fold(base)));
      uint16_t c = fold(sumBytes(h, segL4));
      if (proto == 17 && c == 0) c = 0xffff;
      wr16(h + field, c);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Collects flows and plays their consumer: reads everything unless paused,
// echoes or sinks, writes what it is told to with back-pressure.
struct Consumer : StreamHandler {
  std::unique_ptr<TcpFlow> flow;
  Bytes received;
  Bytes toSend;
  size_t sent = 0;
  bool paused = false;
  bool eof = false;
  bool reset = false;
  bool shutdownAfterSend = false;

  void onReadable() override { drain(); }
  void onWritable() override { push(); }
  void drain() {
    uint8_t buf[32768];
    while (!paused && !eof && !reset) {
      auto r = flow->read(buf);
      if (!r) {
        if (r.error().is(ErrorKind::Eof)) eof = true;
        if (isReset(r.error())) reset = true;
        return;
      }
      if (*r == 0) return;
      received.insert(received.end(), buf, buf + *r);
    }
  }
  void push() {
    while (sent < toSend.size()) {
      auto r = flow->write(std::span<const uint8_t>(toSend).subspan(sent));
      if (!r) {
        if (isReset(r.error())) reset = true;
        return;
      }
      if (*r == 0) return;
      sent += *r;
    }
    if (shutdownAfterSend) flow->shutdownWrite();
  }
};

struct UdpConsumer : UdpFlowHandler {
  std::unique_ptr<UdpFlow> flow;
  std::vector<Bytes> datagrams;
  bool closed = false;
  void onDatagrams() override {
    uint8_t buf[65536];
    while (size_t n = flow->receive(buf)) datagrams.emplace_back(buf, buf + n);
  }
  void onClosed() override { closed = true; }
};

// The harness: one stack, the device's packets both ways, the consumers.
class StackTest : public ::testing::Test, public FlowAcceptor {
 public:
  void SetUp() override { make({}); }
  // The stack's last resets go to out_, so it ends before the members do.
  void TearDown() override {
    tcp_.clear();
    udp_.clear();
    stack_.reset();
  }

  // With offload, the test plays a device with segmentation offload
  // (deviceCut) and counts the super-segments it was given.
  void make(StackOptions o, bool offload = false) {
    stack_.reset();
    o.wakeup = [this] { woken_ = true; };
    auto s = !offload ? Stack::create(o, *this,
                                      [this](std::span<const uint8_t> p) {
                                        EXPECT_LE(p.size(), mtu_) << "a packet above the link MTU";
                                        out_.emplace_back(p.begin(), p.end());
                                      })
                      : Stack::createOffloaded(
                            o, *this,
                            [this](platform::PacketParts parts, const platform::TunOffload& off) {
                              const Bytes p = joinParts(parts);
                              EXPECT_LE(p.size(), 0xffffu);
                              ++writes_;
                              if (off.segmentSize != 0) ++superWrites_;
                              for (auto& q : deviceCut(p, off)) {
                                EXPECT_LE(q.size(), mtu_) << "a packet above the link MTU";
                                out_.push_back(std::move(q));
                              }
                            });
    ASSERT_TRUE(s.ok()) << s.error().message();
    mtu_ = o.mtu;
    stack_ = std::move(*s);
  }

  void onTcpFlow(std::unique_ptr<TcpFlow> flow) override {
    auto c = std::make_unique<Consumer>();
    c->flow = std::move(flow);
    c->flow->setHandler(c.get());
    tcp_.push_back(std::move(c));
  }
  void onUdpFlow(std::unique_ptr<UdpFlow> flow) override {
    auto c = std::make_unique<UdpConsumer>();
    c->flow = std::move(flow);
    c->flow->setHandler(c.get());
    udp_.push_back(std::move(c));
  }

  // Feeds one batch of packets and flushes, as a device read would.
  void feed(const std::vector<Bytes>& batch) {
    for (auto& p : batch) stack_->input(p, now_, trustedInput_ && vouched_);
    stack_->flush();
  }
  std::vector<Bytes> take() {
    std::vector<Bytes> r(out_.begin(), out_.end());
    out_.clear();
    return r;
  }
  void advance(Duration d) {
    now_ += d;
    stack_->poll(now_);
  }

  std::unique_ptr<Stack> stack_;
  std::deque<Bytes> out_;
  size_t writes_ = 0, superWrites_ = 0;  // device writes, of them super-segments
  // Input as a device with offloads gives it: the application's TCP checksum
  // fields hold only the pseudo-header sum, and input() is told to trust them.
  bool trustedInput_ = false;
  bool vouched_ = true;  // with trustedInput_: whether input() is told so
  size_t mtu_ = 1500;
  bool woken_ = false;
  TimePoint now_ = Clock::now();
  std::vector<std::unique_ptr<Consumer>> tcp_;
  std::vector<std::unique_ptr<UdpConsumer>> udp_;
};

// The application's side of one TCP connection: just enough TCP for a
// lossless, ordered link (no retransmission, no reordering).
class AppTcp {
 public:
  AppTcp(StackTest& t, Endpoint self, Endpoint peer, uint16_t mss = 1460)
      : t_(t), self_(self), peer_(peer), mss_(mss) {}

  // The three-way handshake; false when the stack did not answer a SYN-ACK.
  bool connect() {
    Bytes opt = {2, 4, static_cast<uint8_t>(mss_ >> 8), static_cast<uint8_t>(mss_), 1, 3, 3, 7};
    t_.feed({segment(SYN, {}, opt)});
    snd_nxt_ = iss_ + 1;
    process(t_.take());
    if (!synAcked_) return false;
    t_.feed({segment(ACK, {})});
    process(t_.take());
    return true;
  }

  // Sends data in MSS segments, a window's worth per batch, until all is
  // sent or `rounds` batches found the window closed.
  void send(const Bytes& data, int stallRounds = 3) {
    size_t off = 0;
    int stalled = 0;
    while (off < data.size() && stalled < stallRounds) {
      std::vector<Bytes> batch;
      while (off < data.size()) {
        uint32_t inFlight = snd_nxt_ - snd_una_;
        if (inFlight >= peerWnd_) break;
        size_t n = std::min<size_t>(
            {data.size() - off, sendSegment != 0 ? sendSegment : peerMss_, peerWnd_ - inFlight});
        batch.push_back(segment(ACK | PSH, {data.begin() + static_cast<long>(off),
                                            data.begin() + static_cast<long>(off + n)}));
        snd_nxt_ += static_cast<uint32_t>(n);
        off += n;
        sentBytes += n;
        if (batch.size() == 64) break;
      }
      stalled = batch.empty() ? stalled + 1 : 0;
      t_.feed(batch);
      process(t_.take());
    }
  }
  void fin() {
    t_.feed({segment(FIN | ACK, {})});
    snd_nxt_ += 1;
    process(t_.take());
  }
  void rst() {
    t_.feed({segment(RST | ACK, {})});
    process(t_.take());
  }
  // Lets the stack's side run: feeds back ACKs for what arrived until quiet.
  void settle(int rounds = 2000) {
    for (int i = 0; i < rounds; ++i) {
      auto pkts = t_.take();
      if (pkts.empty() && !needAck_) return;
      process(pkts);
      if (needAck_) {
        needAck_ = false;
        t_.feed({segment(ACK, {})});
      }
    }
  }
  void process(const std::vector<Bytes>& pkts) {
    for (auto& raw : pkts) {
      Parsed p = parse(raw);
      if (p.proto != 6 || !(p.src == peer_) || !(p.dst == self_)) {
        other.push_back(raw);
        continue;
      }
      const uint8_t* h = p.l4.data();
      size_t thl = (h[12] >> 4) * 4u;
      uint8_t flags = h[13];
      uint32_t seq = rd32(h + 4);
      Bytes payload(p.l4.begin() + static_cast<long>(thl), p.l4.end());
      segments++;
      if (flags & RST) {
        gotRst = true;
        continue;
      }
      if ((flags & ACK) && payload.empty() && !(flags & (SYN | FIN))) pureAcks++;
      if (flags & SYN) {
        synAcked_ = (flags & ACK) != 0;
        rcv_nxt_ = seq + 1;
        for (size_t i = 20; i < thl;) {
          uint8_t kind = h[i];
          if (kind == 0) break;
          if (kind == 1) {
            ++i;
            continue;
          }
          if (kind == 2) peerMss_ = rd16(h + i + 2);
          if (kind == 3) peerShift_ = h[i + 2];
          i += h[i + 1];
        }
        mssOption = peerMss_;
      } else {
        EXPECT_EQ(seq, rcv_nxt_) << "segment out of order";
        received.insert(received.end(), payload.begin(), payload.end());
        maxPayload = std::max(maxPayload, payload.size());
        rcv_nxt_ += static_cast<uint32_t>(payload.size());
        if (!payload.empty()) needAck_ = true;
        if (flags & FIN) {
          gotFin = true;
          rcv_nxt_ += 1;
          needAck_ = true;
        }
      }
      if (flags & ACK) {
        uint32_t ack = rd32(h + 8);
        if (static_cast<int32_t>(ack - snd_una_) > 0) snd_una_ = ack;
        peerWnd_ = static_cast<uint32_t>(rd16(h + 14)) << ((flags & SYN) ? 0 : peerShift_);
        lastWindow = peerWnd_;
      }
    }
  }

  Bytes received;
  std::vector<Bytes> other;
  size_t sendSegment = 0;  // payload bytes per segment sent; 0: the peer's MSS
  uint32_t window = 0;     // the receive window advertised; 0: 8 MiB
  size_t maxPayload = 0;   // the largest segment payload received
  size_t sentBytes = 0;
  size_t segments = 0;
  size_t pureAcks = 0;
  uint32_t lastWindow = 0;
  uint16_t mssOption = 0;
  bool gotFin = false;
  bool gotRst = false;
  uint32_t unacked() const { return snd_nxt_ - snd_una_; }

 private:
  Bytes segment(uint8_t flags, Bytes payload, Bytes options = {}) {
    Bytes l4(20 + options.size(), 0);
    wr16(&l4[0], self_.port);
    wr16(&l4[2], peer_.port);
    wr32(&l4[4], (flags & SYN) ? iss_ : snd_nxt_);
    wr32(&l4[8], (flags & ACK) ? rcv_nxt_ : 0);
    l4[12] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    l4[13] = flags;
    // With shift 7: an 8 MiB window unless `window` says less.
    wr16(&l4[14], window != 0 && !(flags & SYN) ? static_cast<uint16_t>(window >> 7) : 0xffff);
    std::copy(options.begin(), options.end(), l4.begin() + 20);
    l4.insert(l4.end(), payload.begin(), payload.end());
    Bytes pkt = ipPacket(self_, peer_, 6, std::move(l4));
    if (t_.trustedInput_) {
      // Only the pseudo-header sum, as a device with checksum offload leaves
      // it: the stack must not check it.
      size_t ipLen = self_.addr.is4() ? 20 : 40;
      uint32_t pseudo = 0;
      if (self_.addr.is4()) {
        pseudo = sumBytes(&pkt[12], 8);
      } else {
        pseudo = sumBytes(&pkt[8], 32);
      }
      pseudo += 6 + static_cast<uint32_t>(pkt.size() - ipLen);
      wr16(&pkt[ipLen + 16], static_cast<uint16_t>(~fold(pseudo)));
    }
    return pkt;
  }

  StackTest& t_;
  Endpoint self_, peer_;
  uint16_t mss_;
  uint32_t iss_ = 0x10000000;
  uint32_t snd_nxt_ = 0, snd_una_ = iss_ + 1, rcv_nxt_ = 0;
  uint32_t peerWnd_ = 0;
  uint16_t peerMss_ = 536;
  uint8_t peerShift_ = 0;
  bool synAcked_ = false;
  bool needAck_ = false;
};

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

struct Pair {
  const char* app;
  const char* dest;
};
const Pair kPairs[] = {{"10.111.222.2", "93.184.216.34"}, {"fd00::2", "2001:db8:85a3::7334"}};

// A UDP datagram from the application.
inline Bytes udpPacket(const Endpoint& src, const Endpoint& dst, const Bytes& payload) {
  Bytes l4(8, 0);
  wr16(&l4[0], src.port);
  wr16(&l4[2], dst.port);
  wr16(&l4[4], static_cast<uint16_t>(8 + payload.size()));
  l4.insert(l4.end(), payload.begin(), payload.end());
  return ipPacket(src, dst, 17, std::move(l4));
}

}  // namespace vantik::proxycore::stacktest
