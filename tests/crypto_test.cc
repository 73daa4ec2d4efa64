// The crypto primitives against published vectors: AEADs (RFC 8439, the
// XChaCha20 draft, the GCM specification), HKDF (RFC 5869), the Shadowsocks
// password-to-key derivation (against OpenSSL's own EVP_BytesToKey).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/kdf.h"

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

std::string toHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

struct AeadVector {
  const char* name;
  AeadKind kind;
  const char* key;
  const char* nonce;
  const char* aad;
  std::string plaintext;
  const char* sealed;  // ciphertext || tag
};

const AeadVector kAeadVectors[] = {
    // RFC 8439 section 2.8.2.
    {"rfc8439", AeadKind::ChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7", kSunscreen,
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da927"
     "28b"
     "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d"
     "7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
    // The XChaCha20 draft, appendix A.1.
    {"xchacha_draft", AeadKind::XChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "404142434445464748494a4b4c4d4e4f5051525354555657", "50515253c0c1c2c3c4c5c6c7", kSunscreen,
     "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7"
     "e39"
     "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3f"
     "ff9"
     "21f9664c97637da9768812f615c68b13b52e"
     "c0875924c1c7987947deafd8780acf49"},
    // The GCM specification (McGrew and Viega), test cases 4 and 16.
    {"gcm_case4", AeadKind::Aes128Gcm, "feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     std::string(
         "\xd9\x31\x32\x25\xf8\x84\x06\xe5\xa5\x59\x09\xc5\xaf\xf5\x26\x9a\x86\xa7\xa9\x53\x15"
         "\x34\xf7\xda\x2e\x4c\x30\x3d\x8a\x31\x8a\x72\x1c\x3c\x0c\x95\x95\x68\x09\x53\x2f\xcf"
         "\x0e\x24\x49\xa6\xb5\x25\xb1\x6a\xed\xf5\xaa\x0d\xe6\x57\xba\x63\x7b\x39",
         60),
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84a"
     "a05"
     "1ba30b396a0aac973d58e091"
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"gcm_case16", AeadKind::Aes256Gcm,
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     std::string(
         "\xd9\x31\x32\x25\xf8\x84\x06\xe5\xa5\x59\x09\xc5\xaf\xf5\x26\x9a\x86\xa7\xa9\x53\x15"
         "\x34\xf7\xda\x2e\x4c\x30\x3d\x8a\x31\x8a\x72\x1c\x3c\x0c\x95\x95\x68\x09\x53\x2f\xcf"
         "\x0e\x24\x49\xa6\xb5\x25\xb1\x6a\xed\xf5\xaa\x0d\xe6\x57\xba\x63\x7b\x39",
         60),
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828"
     "838"
     "c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

class AeadVectors : public testing::TestWithParam<AeadVector> {};

TEST_P(AeadVectors, SealsOpensAndRefusesTampering) {
  const AeadVector& v = GetParam();
  Bytes key = hex(v.key), nonce = hex(v.nonce), aad = hex(v.aad), pt = text(v.plaintext);
  Bytes want = hex(v.sealed);
  auto aead = Aead::create(v.kind, key);
  ASSERT_TRUE(aead.ok()) << aead.error().message();
  EXPECT_EQ(aead->keySize(), key.size());
  EXPECT_EQ(aead->nonceSize(), nonce.size());

  Bytes out(pt.size() + 16);
  auto n = aead->seal(nonce, aad, pt, out);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(toHex(out), toHex(want));

  // In place, both ways, twice on the same object (the context is reused).
  for (int round = 0; round < 2; ++round) {
    Bytes buf = pt;
    buf.resize(pt.size() + 16);
    ASSERT_TRUE(aead->seal(nonce, aad, std::span(buf).first(pt.size()), buf).ok());
    EXPECT_EQ(buf, want);
    auto m = aead->open(nonce, aad, buf, buf);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, pt.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(*m)), pt);
  }

  // Any changed bit of ciphertext, tag, nonce or AAD fails, and the output is
  // zeroed; a good record opens afterwards on the same object.
  struct Flip {
    Bytes* b;
    size_t at;
  };
  Bytes sealed = want;
  for (Flip f : {Flip{&sealed, 0}, Flip{&sealed, sealed.size() - 1}, Flip{&nonce, nonce.size() - 1},
                 Flip{&aad, 0}}) {
    (*f.b)[f.at] ^= 0x01;
    Bytes plain(pt.size(), 0xee);
    auto bad = aead->open(nonce, aad, sealed, plain);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(plain, Bytes(pt.size(), 0));
    (*f.b)[f.at] ^= 0x01;
  }
  Bytes plain(pt.size());
  ASSERT_TRUE(aead->open(nonce, aad, sealed, plain).ok());
  EXPECT_EQ(plain, pt);
}

INSTANTIATE_TEST_SUITE_P(Published, AeadVectors, testing::ValuesIn(kAeadVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Aead, RefusesWrongSizesAndOverlap) {
  EXPECT_FALSE(Aead::create(AeadKind::Aes128Gcm, Bytes(32)).ok());
  EXPECT_FALSE(Aead::create(AeadKind::Aes256Gcm, Bytes(16)).ok());
  EXPECT_FALSE(Aead::create(AeadKind::XChaCha20Poly1305, Bytes(31)).ok());
  auto aead = Aead::create(AeadKind::XChaCha20Poly1305, Bytes(32, 7));
  ASSERT_TRUE(aead.ok());
  Bytes buf(64);
  EXPECT_FALSE(aead->seal(Bytes(12), {}, std::span(buf).first(16), buf).ok());  // nonce of 12
  EXPECT_FALSE(aead->seal(Bytes(24), {}, std::span(buf).first(16), std::span(buf).first(31)).ok());
  EXPECT_FALSE(aead->seal(Bytes(24), {}, std::span(buf).first(16), std::span(buf).subspan(1)).ok());
  EXPECT_FALSE(
      aead->open(Bytes(24), {}, std::span(buf).first(15), buf).ok());  // shorter than a tag
  // The empty message: only a tag.
  auto n = aead->seal(Bytes(24), {}, {}, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16u);
  auto m = aead->open(Bytes(24), {}, std::span(buf).first(16), {});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, 0u);
}

TEST(Aead, MovedObjectKeepsWorking) {
  auto made = Aead::create(AeadKind::Aes256Gcm, Bytes(32, 1));
  ASSERT_TRUE(made.ok());
  Aead a = std::move(*made);
  Aead b = std::move(a);
  Bytes msg(1000, 0x5a), out(1016), back(1000);
  ASSERT_TRUE(b.seal(Bytes(12), {}, msg, out).ok());
  ASSERT_TRUE(b.open(Bytes(12), {}, out, back).ok());
  EXPECT_EQ(back, msg);
}

TEST(HChaCha20, DraftVector) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes in = hex("000000090000004a0000000031415927");
  std::array<uint8_t, 32> out;
  hchacha20(std::span<const uint8_t, 32>(key.data(), 32),
            std::span<const uint8_t, 16>(in.data(), 16), out);
  EXPECT_EQ(toHex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

struct HkdfVector {
  const char* name;
  HashKind kind;
  const char* ikm;
  const char* salt;
  const char* info;
  const char* prk;
  const char* okm;
};

// RFC 5869 appendix A; SHA-384 computed with Python's cryptography package.
const HkdfVector kHkdfVectors[] = {
    {"A1_sha256", HashKind::Sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"A2_sha256", HashKind::Sha256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2"
     "e2f"
     "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8"
     "e8f"
     "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcddd"
     "edf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590"
     "e09"
     "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"A3_sha256_empty_salt_info", HashKind::Sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    {"A4_sha1", HashKind::Sha1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
     "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
    {"A7_sha1_no_salt", HashKind::Sha1, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "",
     "2adccada18779e7c2077ad2eb19d3f3e731385dd",
     "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
    {"sha384", HashKind::Sha384, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
     "704b39990779ce1dc548052c7dc39f303570dd13fb39f7acc564680bef80e8dec70ee9a7e1f3e293ef68eceb072a5"
     "ade",
     "9b5097a86038b805309076a44b3a9f38063e25b516dcbf369f394cfab43685f748b6457763e4f0204fc5"},
};

class HkdfVectors : public testing::TestWithParam<HkdfVector> {};

TEST_P(HkdfVectors, ExtractExpandAndOneShot) {
  const HkdfVector& v = GetParam();
  Bytes ikm = hex(v.ikm), salt = hex(v.salt), info = hex(v.info), okmWant = hex(v.okm);
  Bytes prk(hashSize(v.kind)), okm(okmWant.size()), okm2(okmWant.size());
  ASSERT_TRUE(hkdfExtract(v.kind, salt, ikm, prk).ok());
  EXPECT_EQ(toHex(prk), v.prk);
  ASSERT_TRUE(hkdfExpand(v.kind, prk, info, okm).ok());
  EXPECT_EQ(toHex(okm), v.okm);
  ASSERT_TRUE(hkdf(v.kind, salt, ikm, info, okm2).ok());
  EXPECT_EQ(toHex(okm2), v.okm);
}

INSTANTIATE_TEST_SUITE_P(Published, HkdfVectors, testing::ValuesIn(kHkdfVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Extract is HMAC(salt, ikm) for any input, the empty key material included.
TEST(Hkdf, ExtractOfEmptyKeyMaterialIsTheHmacOfNothing) {
  Bytes salt = text("salt"), prk(32), want(32);
  ASSERT_TRUE(hkdfExtract(HashKind::Sha256, salt, {}, prk).ok());
  ASSERT_TRUE(hmac(HashKind::Sha256, salt, {}, want).ok());
  EXPECT_EQ(prk, want);
}

TEST(Hkdf, RefusesBadSizes) {
  Bytes prk(32), big(255 * 32 + 1), small(31);
  EXPECT_FALSE(hkdfExtract(HashKind::Sha256, {}, Bytes(8), small).ok());
  EXPECT_FALSE(hkdfExpand(HashKind::Sha256, prk, {}, big).ok());
  Bytes most(255 * 32);
  EXPECT_TRUE(hkdfExpand(HashKind::Sha256, prk, {}, most).ok());
}

TEST(Hmac, Rfc4231Case2) {
  Bytes out(32), out512(64);
  ASSERT_TRUE(hmac(HashKind::Sha256, text("Jefe"), text("what do ya want for nothing?"), out).ok());
  EXPECT_EQ(toHex(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  ASSERT_TRUE(
      hmac(HashKind::Sha512, text("Jefe"), text("what do ya want for nothing?"), out512).ok());
  EXPECT_EQ(toHex(out512),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f"
            "65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
  EXPECT_FALSE(hmac(HashKind::Sha256, text("k"), text("d"), out512).ok());
}

// RFC 4231 case 6 (a key longer than the hash's block is hashed first), and
// the empty key and message; one context serves each thread, so the keys in
// turn must not leak into each other.
TEST(Hmac, LongAndEmptyKeysInTurn) {
  Bytes out(32);
  for (int turn = 0; turn < 2; turn++) {
    ASSERT_TRUE(hmac(HashKind::Sha256, Bytes(131, 0xaa),
                     text("Test Using Larger Than Block-Size Key - Hash Key First"), out)
                    .ok());
    EXPECT_EQ(toHex(out), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    ASSERT_TRUE(hmac(HashKind::Sha256, {}, {}, out).ok());
    EXPECT_EQ(toHex(out), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  }
}

// A secret expanded in place, as a key schedule does, gives what an output
// apart gives.
TEST(Hkdf, ExpandIntoItsOwnInput) {
  Bytes prk = hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  Bytes info = text("a label of some length"), apart(64);
  ASSERT_TRUE(hkdfExpand(HashKind::Sha256, prk, info, apart).ok());
  Bytes buf = prk;
  buf.resize(64);
  ASSERT_TRUE(hkdfExpand(HashKind::Sha256, std::span(buf).first(32), info, buf).ok());
  EXPECT_EQ(buf, apart);
  Bytes both = info;
  both.resize(64);
  ASSERT_TRUE(hkdfExpand(HashKind::Sha256, prk, std::span(both).first(info.size()), both).ok());
  EXPECT_EQ(both, apart);
}

TEST(Sha256, Fips180Vector) {
  EXPECT_EQ(toHex(sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EvpBytesToKey, MatchesOpenSslForKeySizesAndPasswords) {
  for (const std::string& pw :
       std::vector<std::string>{"", "foobar", "a password with spaces", std::string(100, 'x')}) {
    for (const EVP_CIPHER* c : {EVP_aes_128_cbc(), EVP_aes_256_cbc()}) {
      uint8_t want[32], iv[16];
      int klen = EVP_BytesToKey(c, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(pw.data()),
                                int(pw.size()), 1, want, iv);
      Bytes got(size_t(klen), 0);
      evpBytesToKey(pw, got);
      EXPECT_EQ(toHex(got), toHex(std::span(want, size_t(klen)))) << pw;
    }
  }
  // D1 = MD5("foobar") begins the key.
  Bytes k(16);
  evpBytesToKey("foobar", k);
  EXPECT_EQ(toHex(k), "3858f62230ac3c915f300c664312c63f");
}

TEST(Random, FillsAndDiffers) {
  Bytes a(64), b(64);
  ASSERT_TRUE(randomBytes(a).ok());
  ASSERT_TRUE(randomBytes(b).ok());
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64));
}

TEST(ConstantTimeEqual, ComparesLengthAndContent) {
  EXPECT_TRUE(constantTimeEqual(text("abc"), text("abc")));
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_FALSE(constantTimeEqual(text("abc"), text("abd")));
  EXPECT_FALSE(constantTimeEqual(text("abc"), text("abcd")));
}

}  // namespace
}  // namespace vantik::crypto
