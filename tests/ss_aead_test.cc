// The Shadowsocks AEAD codecs on their own: round trips for every method with
// input split anywhere, the chunk limit, and refusals of tampered or
// over-long data. Interop with a real server is ss_interop_test.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/crypto/kdf.h"
#include "proxycore/config/proxy.h"
#include "proxycore/protocol/shadowsocks/aead.h"

namespace vantik::proxycore::shadowsocks {
namespace {

using config::SsMethod;

const SsMethod kMethods[] = {SsMethod::Aes128Gcm, SsMethod::Aes256Gcm, SsMethod::ChaCha20Poly1305,
                             SsMethod::XChaCha20Poly1305};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ShadowsocksAead, TcpRoundTripAnySplit) {
  for (SsMethod m : kMethods) {
    auto cipher = Cipher::create(m, "pass word");
    ASSERT_TRUE(cipher.ok());
    auto enc = TcpEncoder::create(*cipher);
    ASSERT_TRUE(enc.ok());
    // Writes of 0, 1, exactly one chunk, one byte over, and many chunks.
    const size_t sizes[] = {0, 1, kMaxChunk, kMaxChunk + 1, 200000};
    std::vector<uint8_t> wire, want;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      auto data = pattern(sizes[i], static_cast<uint32_t>(i));
      ASSERT_TRUE(enc->encode(data, wire).ok());
      want.insert(want.end(), data.begin(), data.end());
    }
    // 0 + 1 + 1 + 2 + 13 chunks, each with a sealed length and two tags.
    EXPECT_EQ(wire.size(), cipher->saltSize() + want.size() + 17 * (2 + 2 * 16));
    // Every split: one byte at a time, then random pieces.
    for (int mode = 0; mode < 2; ++mode) {
      TcpDecoder dec(*cipher);
      std::vector<uint8_t> got;
      std::mt19937 rng(7);
      for (size_t at = 0; at < wire.size();) {
        size_t n = mode == 0 ? 1 : std::min<size_t>(wire.size() - at, rng() % 40000);
        ASSERT_TRUE(dec.decode(std::span(wire).subspan(at, n), got).ok());
        at += n;
      }
      EXPECT_EQ(got, want) << static_cast<int>(m);
      EXPECT_EQ(dec.pending(), 0u);
    }
    // Opening straight into a span of just the room promised, and refusing
    // a span short of it.
    TcpDecoder dec(*cipher);
    std::vector<uint8_t> got;
    std::mt19937 rng(9);
    for (size_t at = 0; at < wire.size();) {
      const size_t n = std::min<size_t>(wire.size() - at, rng() % 70000);
      const auto in = std::span(wire).subspan(at, n);
      std::vector<uint8_t> room(dec.pending() + n);
      if (!room.empty()) {
        std::vector<uint8_t> small(room.size() - 1);
        EXPECT_FALSE(dec.decodeInto(in, small).ok());
      }
      auto opened = dec.decodeInto(in, room);
      ASSERT_TRUE(opened.ok());
      got.insert(got.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(*opened));
      at += n;
    }
    EXPECT_EQ(got, want) << static_cast<int>(m);
  }
}

// A stream arriving a byte at a time: until a chunk is complete nothing is
// opened, and the output is not grown by all that is held on every byte.
TEST(ShadowsocksAead, TcpHoldsAPartialChunkWithoutGrowingTheOutput) {
  auto cipher = Cipher::create(SsMethod::Aes256Gcm, "pass word");
  ASSERT_TRUE(cipher.ok());
  auto enc = TcpEncoder::create(*cipher);
  ASSERT_TRUE(enc.ok());
  const auto data = pattern(10000, 3);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(enc->encode(data, wire).ok());
  TcpDecoder dec(*cipher);
  std::vector<uint8_t> got;
  for (size_t at = 0; at + 1 < wire.size(); ++at) {
    ASSERT_TRUE(dec.decode(std::span(wire).subspan(at, 1), got).ok());
    // At most the salt's or the sealed length's size, never the held chunk's.
    ASSERT_LE(got.capacity(), 64u) << "after byte " << at;
  }
  ASSERT_TRUE(dec.decode(std::span(wire).last(1), got).ok());
  EXPECT_EQ(got, data);
  EXPECT_EQ(dec.pending(), 0u);
}

TEST(ShadowsocksAead, TcpRefusesTamperingAndLongChunks) {
  auto cipher = Cipher::create(SsMethod::Aes256Gcm, "k");
  ASSERT_TRUE(cipher.ok());
  auto enc = TcpEncoder::create(*cipher);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(enc->encode(pattern(100, 1), wire).ok());
  for (size_t flip : {size_t{0}, size_t{32}, size_t{32 + 18}, wire.size() - 1}) {
    auto bad = wire;
    bad[flip] ^= 1;  // the salt, the length, the payload, the tag
    TcpDecoder dec(*cipher);
    std::vector<uint8_t> got;
    EXPECT_FALSE(dec.decode(bad, got).ok()) << flip;
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(dec.decode(wire, got).ok()) << "a failed decoder stays failed";
  }
  // Another password opens nothing.
  auto other = Cipher::create(SsMethod::Aes256Gcm, "K");
  TcpDecoder dec(*other);
  std::vector<uint8_t> got;
  EXPECT_FALSE(dec.decode(wire, got).ok());

  // A length over 0x3FFF, properly sealed, is refused.
  std::vector<uint8_t> salt(32, 9);
  auto aead = cipher->session(salt);
  ASSERT_TRUE(aead.ok());
  const uint8_t len[2] = {0x40, 0x00};
  std::vector<uint8_t> sealed(18), nonce(12, 0);
  ASSERT_TRUE(aead->seal(nonce, {}, len, sealed).ok());
  std::vector<uint8_t> crafted = salt;
  crafted.insert(crafted.end(), sealed.begin(), sealed.end());
  TcpDecoder longer(*cipher);
  auto r = longer.decode(crafted, got);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a Shadowsocks chunk of 16384 bytes");
}

TEST(ShadowsocksAead, UdpPackets) {
  for (SsMethod m : kMethods) {
    auto cipher = Cipher::create(m, "udp");
    const SocksAddr dests[] = {{mustParseAddr("192.0.2.1"), "", 53},
                               {mustParseAddr("2001:db8::1"), "", 443},
                               {IPAddr(), "example.com", 8080}};
    for (const auto& d : dests) {
      auto data = pattern(1200, 3);
      auto p1 = sealPacket(*cipher, d, data);
      auto p2 = sealPacket(*cipher, d, data);
      ASSERT_TRUE(p1.ok() && p2.ok());
      EXPECT_NE(*p1, *p2) << "each packet has its own salt";
      auto opened = openPacket(*cipher, *p1);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(opened->address, d);
      EXPECT_EQ(opened->data, data);
      (*p1)[p1->size() / 2] ^= 0x80;
      EXPECT_FALSE(openPacket(*cipher, *p1).ok());
      EXPECT_FALSE(openPacket(*cipher, std::span(*p2).first(cipher->saltSize() + 15)).ok());
    }
  }
}

TEST(ShadowsocksAead, MethodNamesAndAddresses) {
  // The two spellings of each ChaCha20 method are one cipher: a stream sealed
  // under one opens under the other.
  auto a = Cipher::create(*config::ssMethodByName("chacha20-poly1305"), "x");
  auto b = Cipher::create(*config::ssMethodByName("CHACHA20-IETF-POLY1305"), "x");
  auto enc = TcpEncoder::create(*a);
  std::vector<uint8_t> wire, got;
  ASSERT_TRUE(enc->encode(pattern(10, 1), wire).ok());
  TcpDecoder dec(*b);
  ASSERT_TRUE(dec.decode(wire, got).ok());
  EXPECT_EQ(got, pattern(10, 1));
  EXPECT_EQ(*config::ssMethodByName("xchacha20-poly1305"),
            *config::ssMethodByName("xchacha20-ietf-poly1305"));
  EXPECT_FALSE(Cipher::create(SsMethod::Blake3Aes128Gcm, "x").ok());

  // SOCKS addresses: whole, cut short, unknown type, over-long name.
  std::vector<uint8_t> out;
  ASSERT_TRUE(appendSocksAddr(out, {mustParseAddr("1.2.3.4"), "", 0x1bb}).ok());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 2, 3, 4, 0x01, 0xbb}));
  SocksAddr parsed;
  EXPECT_EQ(*parseSocksAddr(std::span(out).first(6), parsed), 0u);
  EXPECT_EQ(*parseSocksAddr(out, parsed), 7u);
  EXPECT_EQ(parsed.ip.toString(), "1.2.3.4");
  const uint8_t unknown[] = {2, 0, 0};
  EXPECT_FALSE(parseSocksAddr(unknown, parsed).ok());
  EXPECT_FALSE(appendSocksAddr(out, {IPAddr(), std::string(256, 'a'), 1}).ok());
}

}  // namespace
}  // namespace vantik::proxycore::shadowsocks
