#include "net/packets.h"

#include <algorithm>
#include <cstring>

namespace vantik::net {

namespace {

constexpr uint8_t protoUDP = 17;
constexpr uint16_t dnsPort = 53;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds the big-endian 16-bit words of b to sum; an odd last byte counts as the
// high byte of a word padded with zero.
uint32_t addWords(uint32_t sum, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += be16(b + i);
  if (i < n) sum += uint32_t{b[i]} << 8;
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

}  // namespace

DNSPacket parseDNSPacket(std::span<const uint8_t> pkt, const IPv4Bytes& dnsIP) {
  const uint8_t* p = pkt.data();
  if (pkt.size() < 28) return {};
  if (p[0] >> 4 != 4) return {};
  size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20) return {};
  size_t total = be16(p + 2);
  if (total > pkt.size() || total < ihl + 8) return {};
  if (p[9] != protoUDP) return {};
  if ((be16(p + 6) & 0x3FFF) != 0) return {};
  if (!std::equal(dnsIP.begin(), dnsIP.end(), p + 16)) return {};
  const uint8_t* udp = p + ihl;
  size_t datagram = total - ihl;
  if (be16(udp + 2) != dnsPort) return {};
  size_t udpLen = be16(udp + 4);
  if (udpLen < 8 || udpLen > datagram) return {};

  DNSPacket r;
  r.ok = true;
  std::copy(p + 12, p + 16, r.client.begin());
  r.port = be16(udp);
  r.query = pkt.subspan(ihl + 8, udpLen - 8);
  return r;
}

std::vector<uint8_t> buildUDPPacket(uint16_t srcPort, uint16_t dstPort,
                                    std::span<const uint8_t> payload, uint16_t id,
                                    const IPv4Bytes& src, const IPv4Bytes& dst) {
  const size_t len = payload.size();
  std::vector<uint8_t> out(len + 28);
  uint8_t* ip = out.data();
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint32_t>(len + 28));
  put16(ip + 4, id);
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = protoUDP;
  std::copy(src.begin(), src.end(), ip + 12);
  std::copy(dst.begin(), dst.end(), ip + 16);
  put16(ip + 10, static_cast<uint16_t>(~fold(addWords(0, ip, 20))));

  uint8_t* udp = ip + 20;
  const uint32_t udpLen = static_cast<uint32_t>(len + 8);
  put16(udp, srcPort);
  put16(udp + 2, dstPort);
  put16(udp + 4, udpLen);
  if (len > 0) std::memcpy(udp + 8, payload.data(), len);

  uint32_t sum = addWords(0, ip + 12, 8);  // pseudo-header: source and destination
  sum += protoUDP;
  sum += udpLen;
  sum = addWords(sum, udp, udpLen);
  uint16_t ck = static_cast<uint16_t>(~fold(sum));
  put16(udp + 6, ck == 0 ? 0xFFFF : ck);
  return out;
}

std::vector<uint8_t> servfail(std::span<const uint8_t> query) {
  const size_t n = query.size();
  if (n < 12 || be16(query.data() + 4) != 1) return {};
  size_t pos = 12;
  for (;;) {
    if (pos >= n) return {};  // the name runs past the end of the message
    uint8_t l = query[pos];
    if (l == 0) break;
    if (l >= 0x40) return {};  // a compression pointer or a reserved label type
    pos += size_t{l} + 1;
  }
  size_t end = pos + 5;  // the zero byte, QTYPE, QCLASS
  if (end > n) return {};

  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  out[2] = static_cast<uint8_t>((query[2] & 0x01) | 0x80);
  out[3] = 0x82;
  std::fill(out.begin() + 6, out.begin() + 12, uint8_t{0});
  return out;
}

}  // namespace vantik::net
