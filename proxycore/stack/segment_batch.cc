#include "proxycore/stack/segment_batch.h"

#include <cstring>

namespace vantik::proxycore {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kPsh = 0x08, kAck = 0x10;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Sets the IPv4 header's total length and checksum, or the IPv6 payload
// length, for a packet of `size` bytes.
void setIpLength(uint8_t* p, size_t ipLen, size_t size) {
  if ((p[0] >> 4) == 6) {
    put16(p + 4, static_cast<uint16_t>(size - 40));
    return;
  }
  put16(p + 2, static_cast<uint16_t>(size));
  put16(p + 10, 0);
  put16(p + 10, static_cast<uint16_t>(~fold(sumWords(p, ipLen, 0))));
}

bool isTcp(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  if ((p[0] >> 4) == 4) return p.size() >= 20 && p[9] == kProtoTcp;
  return (p[0] >> 4) == 6 && p.size() >= 40 && p[6] == kProtoTcp;
}

// The largest packet a super-segment becomes (the IPv4 total length field).
constexpr size_t kMaxJoined = 0xffff;

}  // namespace

void setPartialChecksum(std::span<uint8_t> p) { setPartialChecksum(p, p.size()); }

void setPartialChecksum(std::span<uint8_t> p, size_t size) {
  if (p.empty()) return;
  uint32_t sum = 0;
  size_t ipLen;
  uint8_t proto;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return;
    ipLen = (p[0] & 0x0f) * 4u;
    proto = p[9];
    if (ipLen < 20 || p.size() < ipLen) return;
    sum = sumWords(&p[12], 8, 0);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return;
    ipLen = 40;
    proto = p[6];
    sum = sumWords(&p[8], 32, 0);
  } else {
    return;
  }
  const size_t field = proto == kProtoTcp ? 16 : proto == kProtoUdp ? 6 : 0;
  if (field == 0 || p.size() < ipLen + field + 2) return;
  const size_t len = size - ipLen;
  sum += proto + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  put16(&p[ipLen + field], fold(sum));
}

SegmentBatcher::SegmentBatcher(Output output, Pin pin) : output_(std::move(output)), pin_(pin) {
  buf_.resize(kMaxJoined);
  parts_.reserve(kMaxParts);
}

SegmentBatcher::~SegmentBatcher() {
  for (void* o : owners_) pin_.release(o);
}

bool SegmentBatcher::parse(std::span<const uint8_t> p, Tcp& t) {
  if (p.empty()) return false;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return false;
    t.v6 = false;
    t.ipLen = (p[0] & 0x0f) * 4u;
    // Whole, unfragmented TCP datagrams whose length is the packet's.
    if (t.ipLen < 20 || p[9] != kProtoTcp || be16(&p[2]) != p.size() ||
        (be16(&p[6]) & 0x3fff) != 0) {
      return false;
    }
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return false;
    t.v6 = true;
    t.ipLen = 40;
    if (p[6] != kProtoTcp || size_t{be16(&p[4])} + 40 != p.size()) return false;
  } else {
    return false;
  }
  if (p.size() < t.ipLen + 20) return false;
  const uint8_t* h = &p[t.ipLen];
  t.tcpLen = (h[12] >> 4) * 4u;
  if (t.tcpLen < 20 || p.size() < t.ipLen + t.tcpLen) return false;
  t.payload = p.size() - t.ipLen - t.tcpLen;
  t.seq = be32(h + 4);
  t.flags = h[13];
  return true;
}

bool SegmentBatcher::joins(std::span<const uint8_t> p, const Tcp& t) const {
  // Without large segments, none is larger than the first (the wire's size).
  if (len_ == 0 || t.v6 != held_.v6 || t.ipLen != held_.ipLen || t.tcpLen != held_.tcpLen ||
      t.seq != nextSeq_ || t.payload == 0 || t.wireMss != held_.wireMss ||
      (t.wireMss == 0 && t.payload > held_.payload) || len_ + t.payload > kMaxJoined ||
      parts_.size() >= kMaxParts || (t.flags & ~kPsh) != kAck) {
    return false;
  }
  const uint8_t* a = buf_.data();
  const uint8_t* b = p.data();
  if (t.v6) {
    // Version, class and flow label; next header, hop limit, addresses.
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    // Version, header length and TOS; flags, TTL, protocol; addresses and
    // options. The identification may differ (the device numbers segments).
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 ||
        std::memcmp(a + 12, b + 12, t.ipLen - 12) != 0) {
      return false;
    }
  }
  a += t.ipLen;
  b += t.ipLen;
  // Ports; acknowledgment and data offset; window; urgent pointer and options.
  return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 8, b + 8, 5) == 0 &&
         std::memcmp(a + 14, b + 14, 2) == 0 && std::memcmp(a + 18, b + 18, t.tcpLen - 18) == 0;
}

void SegmentBatcher::hold(std::span<const uint8_t> payload, void* owner) {
  if (owner != nullptr && pin_.retain != nullptr) {
    pin_.retain(owner);
    owners_.push_back(owner);
    parts_.push_back(payload);
  } else {
    std::memcpy(&buf_[used_], payload.data(), payload.size());
    parts_.emplace_back(&buf_[used_], payload.size());
    used_ += payload.size();
  }
  len_ += payload.size();
}

void SegmentBatcher::sendOne(std::span<uint8_t> packet, const platform::TunOffload& off) {
  const std::span<const uint8_t> whole = packet;
  output_({&whole, 1}, off);
}

void SegmentBatcher::push(std::span<uint8_t> packet, void* owner, uint16_t wireMss) {
  Tcp t;
  t.wireMss = wireMss;
  if (!parse(packet, t)) {
    flush();
    // Other protocols carry their own checksums; a TCP packet in a form not
    // joined (fragments) still leaves its checksum to the device.
    platform::TunOffload off;
    off.checksumPartial = isTcp(packet);
    if (off.checksumPartial) setPartialChecksum(packet);
    sendOne(packet, off);
    return;
  }
  const auto payload = std::span<const uint8_t>(packet).subspan(t.ipLen + t.tcpLen);
  if (joins(packet, t)) {
    hold(payload, owner);
    nextSeq_ += static_cast<uint32_t>(t.payload);
    buf_[held_.ipLen + 13] |= t.flags & kPsh;
    ++count_;
    // A short segment ends the run; so does a full buffer.
    if ((held_.wireMss == 0 && t.payload < held_.payload) || len_ + segmentSize() > kMaxJoined) {
      flush();
    }
    return;
  }
  flush();
  // Data with ACK (and PSH) only, with room for one more segment (a large
  // segment is cut in any case).
  const bool startsRun = t.payload > 0 && (t.flags & ~kPsh) == kAck &&
                         (t.wireMss != 0 || packet.size() + t.payload <= kMaxJoined);
  if (startsRun) {
    const size_t headers = t.ipLen + t.tcpLen;
    std::memcpy(buf_.data(), packet.data(), headers);
    used_ = len_ = headers;
    parts_.emplace_back(buf_.data(), headers);
    hold(payload, owner);
    held_ = t;
    count_ = 1;
    nextSeq_ = t.seq + static_cast<uint32_t>(t.payload);
    if (len_ + segmentSize() > kMaxJoined) flush();
    return;
  }
  setPartialChecksum(packet);
  platform::TunOffload off;
  off.checksumPartial = true;
  sendOne(packet, off);
}

void SegmentBatcher::flush() {
  if (len_ == 0) return;
  std::span<uint8_t> headers(buf_.data(), held_.ipLen + held_.tcpLen);
  platform::TunOffload off;
  off.checksumPartial = true;
  if (count_ > 1) setIpLength(headers.data(), held_.ipLen, len_);
  if (len_ - headers.size() > segmentSize()) off.segmentSize = segmentSize();
  setPartialChecksum(headers, len_);
  output_(parts_, off);
  for (void* o : owners_) pin_.release(o);
  parts_.clear();  // both keep their room for the next run
  owners_.clear();
  len_ = used_ = 0;
  count_ = 0;
}

}  // namespace vantik::proxycore
