// X25519 against RFC 7748, and the X25519MLKEM768 key shares: layout, both
// sides agreeing, and the checks on what the peer sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/hybrid.h"

namespace vantik::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

Bytes bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(X25519, Rfc7748KeyAgreement) {
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::span<const uint8_t, 32> a(alice.data(), 32), b(bob.data(), 32);
  auto alicePub = x25519PublicKey(a);
  auto bobPub = x25519PublicKey(b);
  ASSERT_TRUE(alicePub.ok() && bobPub.ok());
  EXPECT_EQ(bytes(*alicePub),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bytes(*bobPub),
            hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto s1 = x25519(a, *bobPub);
  auto s2 = x25519(b, *alicePub);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(bytes(*s1), shared);
  EXPECT_EQ(bytes(*s2), shared);
  // A low-order peer key gives the all-zero secret, which is refused; so is
  // a key of the wrong size.
  EXPECT_FALSE(x25519(a, Bytes(32, 0)).ok());
  EXPECT_FALSE(x25519(a, Bytes(31, 9)).ok());
}

class HybridGroups : public testing::TestWithParam<HybridGroup> {};

TEST_P(HybridGroups, BothSidesAgreeAndHalvesSitWhereTheGroupSays) {
  const bool xFirst = GetParam() == HybridGroup::X25519Kyber768Draft00;
  auto client = HybridKeyShare::generate(GetParam());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client->group(), GetParam());
  auto share = client->share();
  EXPECT_EQ(bytes(xFirst ? share.first(32) : share.last(32)), bytes(client->x25519Public()));
  auto xpub = x25519PublicKey(client->x25519Private());
  ASSERT_TRUE(xpub.ok());
  EXPECT_EQ(bytes(*xpub), bytes(client->x25519Public()));

  std::array<uint8_t, kHybridServerShareSize> serverShare;
  HybridSecret serverSecret;
  ASSERT_TRUE(hybridServerShare(share, serverShare, serverSecret, GetParam()).ok());
  auto clientSecret = client->finish(serverShare);
  ASSERT_TRUE(clientSecret.ok()) << clientSecret.error().message();
  EXPECT_EQ(*clientSecret, serverSecret);
  // The X25519 half of the secret is agreed with the server's key at the same
  // end of its share.
  std::span<const uint8_t> sx = std::span(serverShare), cs = std::span(*clientSecret);
  auto x = x25519(client->x25519Private(), xFirst ? sx.first(32) : sx.last(32));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(bytes(xFirst ? cs.first(32) : cs.last(32)), bytes(*x));
  // A share of one group does not finish an exchange of the other.
  auto other = HybridKeyShare::generate(xFirst ? HybridGroup::X25519MlKem768
                                               : HybridGroup::X25519Kyber768Draft00);
  ASSERT_TRUE(other.ok());
  auto mixed = other->finish(serverShare);
  EXPECT_TRUE(!mixed.ok() || *mixed != serverSecret);
}

INSTANTIATE_TEST_SUITE_P(Groups, HybridGroups,
                         testing::Values(HybridGroup::X25519MlKem768,
                                         HybridGroup::X25519Kyber768Draft00),
                         [](const auto& info) {
                           return info.param == HybridGroup::X25519MlKem768
                                      ? std::string("MlKem")
                                      : std::string("KyberDraft");
                         });

TEST(HybridKeyShare, FromSeedsPutsTheEncapsulationKeyFirst) {
  Bytes d(32, 1), z(32, 2), xp(32, 3);
  auto client = HybridKeyShare::fromSeeds(std::span<const uint8_t, 32>(d.data(), 32),
                                          std::span<const uint8_t, 32>(z.data(), 32),
                                          std::span<const uint8_t, 32>(xp.data(), 32));
  ASSERT_TRUE(client.ok());
  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  mlkem768::keyGen(std::span<const uint8_t, 32>(d.data(), 32),
                   std::span<const uint8_t, 32>(z.data(), 32), ek, dk);
  EXPECT_EQ(bytes(client->share().first(1184)), bytes(ek));
  EXPECT_EQ(bytes(client->x25519Private()), xp);
  // The first half of the secret is ML-KEM's.
  std::array<uint8_t, kHybridServerShareSize> serverShare;
  HybridSecret serverSecret;
  ASSERT_TRUE(hybridServerShare(client->share(), serverShare, serverSecret).ok());
  mlkem768::SharedSecret k;
  ASSERT_TRUE(mlkem768::decaps(dk, std::span(serverShare).first(1088), k).ok());
  EXPECT_EQ(bytes(std::span(serverSecret).first(32)), bytes(k));
}

TEST(HybridKeyShare, RefusesBadShares) {
  auto client = HybridKeyShare::generate();
  ASSERT_TRUE(client.ok());
  std::array<uint8_t, kHybridServerShareSize> serverShare;
  HybridSecret secret;
  EXPECT_FALSE(hybridServerShare(client->share().first(1215), serverShare, secret).ok());
  Bytes badKey = bytes(client->share());
  badKey[0] = 0xff;
  badKey[1] |= 0x0f;  // first coefficient 0xfff >= q
  EXPECT_FALSE(hybridServerShare(badKey, serverShare, secret).ok());
  Bytes zeroX = bytes(client->share());
  std::fill(zeroX.end() - 32, zeroX.end(), 0);
  EXPECT_FALSE(hybridServerShare(zeroX, serverShare, secret).ok());

  ASSERT_TRUE(hybridServerShare(client->share(), serverShare, secret).ok());
  EXPECT_FALSE(client->finish(std::span(serverShare).first(1119)).ok());
  Bytes lowOrder(serverShare.begin(), serverShare.end());
  std::fill(lowOrder.end() - 32, lowOrder.end(), 0);
  EXPECT_FALSE(client->finish(lowOrder).ok());
}

}  // namespace
}  // namespace vantik::crypto
