#include "engine/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace vantik {
namespace {

using signdetail::loadSigningKey;
using signdetail::signedMessage;
using signdetail::verifyEd25519;
using signdetail::verifySignedWith;

const std::string kMissingKey =
    "The VPN service is missing its signing key. Please reinstall Vantik VPN.";
const std::string kNotOurs =
    "This server isn't from Vantik. Refresh the server list and try again.";
const std::string kExpired = "The server list is out of date. Refresh it and try again.";

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

PublicKey toKey(const std::string& raw) {
  PublicKey k{};
  EXPECT_EQ(raw.size(), k.size());
  std::memcpy(k.data(), raw.data(), std::min(raw.size(), k.size()));
  return k;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string sign(EVP_PKEY* key, std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  std::string sig(64, '\0');
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  sig.resize(len);
  return sig;
}

PublicKey publicOf(EVP_PKEY* key) {
  PublicKey pub{};
  size_t len = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, pub.data(), &len), 1);
  EXPECT_EQ(len, pub.size());
  return pub;
}

Pkey newKey() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_NE(k, nullptr);
  return k;
}

std::string b64(std::string_view raw) {
  return base64::encode(raw, base64::Alphabet::Standard, true);
}

// RFC 8032 section 7.1.
struct Vector {
  const char* name;
  std::string secret, pub, msg, sig;
  size_t msgLen;
};

std::vector<Vector> rfc8032Vectors() {
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
       0},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
       1},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
       2},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
       "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
       "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
       "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
       "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
       "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
       "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
       "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
       "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
       "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
       "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
       "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
       "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
       "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
       "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
       "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
       "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
       "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
       "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
       "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
       "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
       "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03",
       1023},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
       64},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : rfc8032Vectors()) {
    SCOPED_TRACE(v.name);
    std::string msg = unhex(v.msg), sig = unhex(v.sig);
    ASSERT_EQ(msg.size(), v.msgLen);
    ASSERT_EQ(sig.size(), 64u);
    PublicKey pub = toKey(unhex(v.pub));

    // The transcription is right: the secret key gives the same key and signature.
    std::string secret = unhex(v.secret);
    Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(secret.data()),
                                           secret.size()));
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(publicOf(priv.get()), pub);
    EXPECT_EQ(sign(priv.get(), msg), sig);

    EXPECT_TRUE(verifyEd25519(pub, msg, sig));
    std::string badSig = sig;
    badSig[5] ^= 0x01;
    EXPECT_FALSE(verifyEd25519(pub, msg, badSig));
    std::string badMsg = msg + "x";
    EXPECT_FALSE(verifyEd25519(pub, badMsg, sig));
    PublicKey badPub = pub;
    badPub[0] ^= 0x01;
    EXPECT_FALSE(verifyEd25519(badPub, msg, sig));
  }
}

// Plain Ed25519 only: an Ed25519ctx signature (RFC 8032 section 7.2, "foo") is refused.
TEST(Ed25519, ContextSignatureIsNotPlain) {
  PublicKey pub = toKey(unhex("dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292"));
  std::string msg = unhex("f726936d19c800494e3fdaff20b276a8");
  std::string sig = unhex(
      "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
      "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d");
  EXPECT_FALSE(verifyEd25519(pub, msg, sig));
}

TEST(Sign, SignedMessage) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {signedMessage("vless", "vless://id@host:443", 1700000000),
       "vantik-sig-v1\nvless\nvless://id@host:443\n1700000000"},
      {signedMessage("doh", "https://Dns.Example/q", 0),
       "vantik-sig-v1\ndoh\nhttps://Dns.Example/q\n0"},
      {signedMessage("shadowsocks", "", -5), "vantik-sig-v1\nshadowsocks\n\n-5"},
      {signedMessage("doh", "u", std::numeric_limits<int64_t>::min()),
       "vantik-sig-v1\ndoh\nu\n-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sign, VerifySigned) {
  Pkey key = newKey(), other = newKey();
  const PublicKey pub = publicOf(key.get());
  const int64_t now = 1700000000;
  const std::string vlessKey = "vless://11111111-2222-3333-4444-555555555555@vpn.example:443";
  const std::string doh = "https://dns.example/dns-query";
  auto sigFor = [&](EVP_PKEY* k, std::string_view kind, std::string_view value, int64_t exp) {
    return b64(sign(k, signedMessage(kind, value, exp)));
  };
  const std::string good = sigFor(key.get(), "vless", vlessKey, now + 3600);
  const std::string raw = sign(key.get(), signedMessage("vless", vlessKey, now + 3600));

  struct Case {
    const char* name;
    std::optional<PublicKey> key;
    std::string kind, value;
    int64_t expires;
    std::string sig;
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid", pub, "vless", vlessKey, now + 3600, good, ""},
      {"expiry equal to now", pub, "vless", vlessKey, now,
       sigFor(key.get(), "vless", vlessKey, now), ""},
      {"expiry one second ago", pub, "vless", vlessKey, now - 1,
       sigFor(key.get(), "vless", vlessKey, now - 1), kExpired},
      {"missing expiry signed as 0", pub, "doh", doh, 0, sigFor(key.get(), "doh", doh, 0),
       kExpired},
      {"line feed after sig", pub, "vless", vlessKey, now + 3600, good + "\n", ""},
      {"white space around sig", pub, "vless", vlessKey, now + 3600, " \t" + good + "\r\n ", ""},
      {"63-byte sig", pub, "vless", vlessKey, now + 3600, b64(raw.substr(0, 63)), kNotOurs},
      {"65-byte sig", pub, "vless", vlessKey, now + 3600, b64(raw + "A"), kNotOurs},
      {"sig without padding", pub, "vless", vlessKey, now + 3600,
       base64::encode(raw, base64::Alphabet::Standard, false), kNotOurs},
      {"sig not Base64", pub, "vless", vlessKey, now + 3600, "not a signature!", kNotOurs},
      {"empty sig", pub, "vless", vlessKey, now + 3600, "", kNotOurs},
      {"kind differs", pub, "shadowsocks", vlessKey, now + 3600, good, kNotOurs},
      {"value differs", pub, "vless", vlessKey + "x", now + 3600, good, kNotOurs},
      {"expiry differs", pub, "vless", vlessKey, now + 3601, good, kNotOurs},
      {"doh letter case differs", pub, "doh", "https://DNS.example/dns-query", now + 3600,
       sigFor(key.get(), "doh", doh, now + 3600), kNotOurs},
      {"other signer", pub, "vless", vlessKey, now + 3600,
       sigFor(other.get(), "vless", vlessKey, now + 3600), kNotOurs},
      // The expiry is looked at only once the signature holds.
      {"forged and expired", pub, "vless", vlessKey, now - 100,
       sigFor(other.get(), "vless", vlessKey, now - 100), kNotOurs},
      {"no key, good sig", std::nullopt, "vless", vlessKey, now + 3600, good, kMissingKey},
      {"no key, bad sig", std::nullopt, "vless", vlessKey, now - 100, "garbage", kMissingKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifySignedWith(c.key, c.kind, c.value, c.expires, c.sig, now);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Sign, KeyFile) {
  fs::path dir = fs::temp_directory_path() /
                 ("vantik-sign-" +
                  std::to_string(std::chrono::system_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  Pkey key = newKey();
  const PublicKey pub = publicOf(key.get());
  const std::string raw(reinterpret_cast<const char*>(pub.data()), pub.size());
  const std::string text = b64(raw);

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool loads;
  } cases[] = {
      {"Base64 and a line break", text + "\n", true},
      {"CR LF and blanks around", "  " + text + "\r\n\r\n", true},
      {"line break inside", text.substr(0, 20) + "\r\n" + text.substr(20) + "\n", true},
      {"31 bytes", b64(raw.substr(0, 31)) + "\n", false},
      {"33 bytes", b64(raw + "x") + "\n", false},
      {"without padding", base64::encode(raw, base64::Alphabet::Standard, false), false},
      {"blank inside", text.substr(0, 20) + " " + text.substr(20), false},
      {"not Base64", "-----BEGIN PUBLIC KEY-----\n", false},
      {"empty", "", false},
      {"missing file", std::nullopt, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / ("key" + std::to_string(i++) + ".txt");
    if (c.content) std::ofstream(p, std::ios::binary) << *c.content;
    auto loaded = loadSigningKey(p.string());
    ASSERT_EQ(loaded.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(*loaded, pub);
    }
  }

  // A key file of 31 bytes leaves no key: a well-signed request gets the reinstall message.
  fs::path short31 = dir / "short.txt";
  std::ofstream(short31, std::ios::binary) << b64(raw.substr(0, 31));
  const int64_t now = 1700000000;
  auto r = verifySignedWith(loadSigningKey(short31.string()), "vless", "k", now,
                            b64(sign(key.get(), signedMessage("vless", "k", now))), now);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kMissingKey);

  fs::remove_all(dir);
}

// The process-wide key: loaded once from beside the executable, same answer for
// concurrent first callers. The test binary ships no key file.
TEST(Sign, ProcessKeyWithoutFile) {
  std::string dir = platform::executableDir();
  ASSERT_FALSE(dir.empty());
  if (fs::exists(platform::joinPath(dir, "signing-public-key.txt"))) {
    GTEST_SKIP() << "a key file lies beside the test binary";
  }
  std::vector<std::thread> threads;
  std::atomic<int> withKey{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (signingKey()) ++withKey;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(withKey.load(), 0);
  auto r = verifySigned("vless", "k", 1700000000, "", 1700000000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kMissingKey);
}

}  // namespace
}  // namespace vantik
