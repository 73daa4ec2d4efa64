#include "net/packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantik::net {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// RFC 1071 verification written independently of the code under test: a
// 64-bit sum over byte pairs with the end-around carry added at the end. A
// region with its checksum in place sums to 0xFFFF.
uint16_t onesSum(const Bytes& b) {
  uint64_t s = 0;
  for (size_t i = 0; i < b.size(); ++i) s += (i % 2 == 0) ? uint64_t{b[i]} * 256 : b[i];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

void expectChecksumsVerify(const Bytes& pkt) {
  ASSERT_GE(pkt.size(), 28u);
  EXPECT_EQ(onesSum(Bytes(pkt.begin(), pkt.begin() + 20)), 0xFFFF) << "IPv4 header checksum";
  Bytes pseudo(pkt.begin() + 12, pkt.begin() + 20);  // source and destination
  pseudo.insert(pseudo.end(), {0, 17, pkt[24], pkt[25]});
  pseudo.insert(pseudo.end(), pkt.begin() + 20, pkt.end());
  EXPECT_EQ(onesSum(pseudo), 0xFFFF) << "UDP checksum";
}

// Golden packets computed with a separate script (Python's struct module and
// the RFC 1071 fold), not with this code.
TEST(BuildUDPPacket, GoldenPackets) {
  struct Case {
    const char* name;
    uint16_t src, dst, id;
    IPv4Bytes from, to;
    const char* payload;
    const char* want;
  } cases[] = {
      {"dns answer",
       53,
       51000,
       1,
       {10, 111, 222, 53},
       {10, 111, 222, 1},
       "123481800001000100000000076578616d706c6503636f6d0000010001c00c000100010000012c00045db8d822",
       "45000049000140004011698e0a6fde350a6fde010035c7380035eae6"
       "123481800001000100000000076578616d706c6503636f6d0000010001c00c000100010000012c00045db8d82"
       "2"},
      // An odd payload: the last byte counts as the high byte of a word.
      {"odd payload",
       53,
       40000,
       0xBEEF,
       {10, 0, 0, 53},
       {10, 0, 0, 7},
       "abcdef",
       "4500001fbeef4000401167a30a0000350a00000700359c40000bb458abcdef"},
      // A payload chosen so that the checksum folds to 0: sent as 0xFFFF.
      {"zero checksum",
       53,
       1234,
       7,
       {192, 168, 1, 53},
       {192, 168, 1, 2},
       "774b",
       "4500001e000740004011b740c0a80135c0a80102003504d2000affff774b"},
      {"empty payload",
       53,
       53,
       0,
       {0, 0, 0, 0},
       {255, 255, 255, 255},
       "",
       "4500001c0000400040113ad200000000ffffffff003500350008ff74"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = fromHex(c.payload);
    Bytes pkt = buildUDPPacket(c.src, c.dst, payload, c.id, c.from, c.to);
    EXPECT_EQ(pkt.size(), payload.size() + 28);
    EXPECT_EQ(toHex(pkt), c.want);
    expectChecksumsVerify(pkt);
  }
}

TEST(BuildUDPPacket, ChecksumsVerifyForEveryLength) {
  for (size_t len : {1u, 2u, 12u, 511u, 512u, 8192u, 65507u}) {
    Bytes payload(len);
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 0xF1);
    Bytes pkt = buildUDPPacket(53, 65535, payload, 0xFFFF, {255, 255, 255, 255}, {10, 0, 0, 1});
    SCOPED_TRACE(len);
    expectChecksumsVerify(pkt);
    EXPECT_EQ(pkt[2] << 8 | pkt[3], static_cast<int>(len + 28));
  }
}

TEST(BuildUDPPacket, ParsesBackToItsPayload) {
  Bytes payload = fromHex("abcd0100000100000000000003777777076578616d706c6503636f6d0000010001");
  Bytes pkt = buildUDPPacket(40123, 53, payload, 9, {192, 0, 2, 7}, {10, 1, 2, 53});
  DNSPacket got = parseDNSPacket(pkt, {10, 1, 2, 53});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.client, (IPv4Bytes{192, 0, 2, 7}));
  EXPECT_EQ(got.port, 40123);
  EXPECT_EQ(Bytes(got.query.begin(), got.query.end()), payload);
}

// A query from 10.111.222.1:40000 to 10.111.222.53:53, built by hand with IHL
// words of header (options filled with NOPs), then changed per case.
struct PacketSpec {
  int ihl = 5;
  int version = 4;
  int proto = 17;
  uint16_t flags = 0;
  IPv4Bytes dst{10, 111, 222, 53};
  uint16_t dstPort = 53;
  std::string payload = "q";
  int udpLenDelta = 0;  // added to the true UDP length
  int totalDelta = 0;   // added to the true total length
  size_t trailing = 0;  // bytes after the datagram
  size_t truncate = 0;  // bytes cut off the end of what is received
};

Bytes makePacket(const PacketSpec& s) {
  size_t hl = size_t(s.ihl) * 4;
  size_t udpLen = 8 + s.payload.size();
  Bytes p(hl + udpLen, 0);
  p[0] = static_cast<uint8_t>(s.version << 4 | s.ihl);
  size_t total = p.size() + s.totalDelta;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[6] = static_cast<uint8_t>(s.flags >> 8);
  p[7] = static_cast<uint8_t>(s.flags);
  p[8] = 64;
  p[9] = static_cast<uint8_t>(s.proto);
  IPv4Bytes src{10, 111, 222, 1};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(s.dst.begin(), s.dst.end(), p.begin() + 16);
  for (size_t i = 20; i < hl; ++i) p[i] = 1;  // NOP options
  uint8_t* u = p.data() + hl;
  u[0] = 40000 >> 8;
  u[1] = 40000 & 0xFF;
  u[2] = static_cast<uint8_t>(s.dstPort >> 8);
  u[3] = static_cast<uint8_t>(s.dstPort);
  size_t ul = udpLen + s.udpLenDelta;
  u[4] = static_cast<uint8_t>(ul >> 8);
  u[5] = static_cast<uint8_t>(ul);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + hl + 8);
  p.insert(p.end(), s.trailing, 0xEE);
  p.resize(p.size() - s.truncate);
  return p;
}

TEST(ParseDNSPacket, EdgeCases) {
  const IPv4Bytes dnsIP{10, 111, 222, 53};
  struct Case {
    const char* name;
    PacketSpec spec;
    bool ok;
    std::string query;  // when ok
  } cases[] = {
      {"plain query", {}, true, "q"},
      {"28 bytes, UDP length 8: empty query", {.payload = ""}, true, ""},
      {"27 bytes", {.payload = "", .truncate = 1}, false, ""},
      {"total length beyond the bytes received", {.payload = "abc", .truncate = 1}, false, ""},
      {"total length below header + 8", {.payload = "", .totalDelta = -1}, false, ""},
      {"trailing bytes after the total length ignored",
       {.payload = "abc", .trailing = 5},
       true,
       "abc"},
      {"IHL 6: UDP header at offset 24", {.ihl = 6, .payload = "abc"}, true, "abc"},
      {"IHL 4", {.ihl = 4}, false, ""},
      {"version 6", {.version = 6}, false, ""},
      {"don't-fragment set", {.flags = 0x4000}, true, "q"},
      {"more-fragments set", {.flags = 0x2000}, false, ""},
      {"fragment offset", {.flags = 0x0001}, false, ""},
      {"reserved flag bit is not examined either", {.flags = 0x8000}, true, "q"},
      {"port 5353", {.dstPort = 5353}, false, ""},
      {"TCP to port 53", {.proto = 6}, false, ""},
      {"another address", {.dst = {10, 111, 222, 54}}, false, ""},
      {"UDP length 7", {.payload = "", .udpLenDelta = -1}, false, ""},
      {"UDP length beyond the datagram", {.payload = "abc", .udpLenDelta = 1}, false, ""},
      {"UDP length shorter than the datagram",
       {.payload = "abcdef", .udpLenDelta = -2},
       true,
       "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pkt = makePacket(c.spec);
    DNSPacket got = parseDNSPacket(pkt, dnsIP);
    ASSERT_EQ(got.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.port, 0);
      EXPECT_EQ(got.client, (IPv4Bytes{}));
      EXPECT_TRUE(got.query.empty());
      continue;
    }
    EXPECT_EQ(got.port, 40000);
    EXPECT_EQ(got.client, (IPv4Bytes{10, 111, 222, 1}));
    EXPECT_EQ(std::string(got.query.begin(), got.query.end()), c.query);
    // The query is a view into the packet, not a copy.
    if (!got.query.empty()) {
      EXPECT_GE(got.query.data(), pkt.data());
      EXPECT_LE(got.query.data() + got.query.size(), pkt.data() + pkt.size());
    }
  }
}

TEST(ParseDNSPacket, RejectsEveryShortPrefix) {
  Bytes pkt = makePacket({.payload = "0123456789"});
  for (size_t n = 0; n < pkt.size(); ++n) {
    EXPECT_FALSE(parseDNSPacket(std::span(pkt.data(), n), {10, 111, 222, 53}).ok) << n;
  }
}

TEST(Servfail, Cases) {
  // Header of a standard query with RD set: ID 0xBEEF, flags 0x01 0x20, one
  // question, one additional record.
  const std::string hdr = "beef01200001000000000001";
  const std::string question = "076578616d706c6503636f6d0000010001";  // example.com A IN
  const std::string opt = "0000291000000000000000";                   // EDNS OPT, no options
  struct Case {
    const char* name;
    std::string query;
    std::string want;  // empty: nothing
  } cases[] = {
      {"RD and EDNS: header and question only", hdr + question + opt,
       "beef81820001000000000000" + question},
      {"RD clear, other flag bits cleared", "beef7c300001000300040005" + question,
       "beef80820001000000000000" + question},
      {"root name", "00000100000100000000000000000f0001", "00008182000100000000000000000f0001"},
      {"QDCOUNT 2", "beef01200002000000000000" + question + question, ""},
      {"QDCOUNT 0", "beef01200000000000000000", ""},
      {"compressed name", "beef01200001000000000000c00c00010001", ""},
      {"reserved label type", "beef01200001000000000000400000010001", ""},
      {"name runs past the end", "beef0120000100000000000007657861", ""},
      {"no zero byte before the end", "beef01200001000000000000036f7267", ""},
      {"question cut in QCLASS",
       "beef01200001000000000000"
       "00000100",
       ""},
      {"11 bytes", "beef0120000100000000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(servfail(fromHex(c.query))), c.want);
  }
}

}  // namespace
}  // namespace vantik::net
