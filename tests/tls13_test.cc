// The TLS 1.3 client's parts without a peer: the key schedule against the
// RFC 8448 trace, the record layer's protection, padding and limits, the
// handshake message parsers' refusals, certificate decompression, and the
// system trust store holding the roots of the platform's own store.
#if TLS13_TEST_COMPRESSION
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>
#endif

#include <openssl/x509.h>

#include <set>

#include <gtest/gtest.h>

#include "net/tls13/certcheck.h"
#include "net/tls13/compress.h"
#include "net/tls13/keyschedule.h"
#include "net/tls13/messages.h"
#include "net/tls13/record.h"
#include "platform/truststore.h"

namespace vantik::net::tls13 {
namespace {

Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8448 section 3 (simple 1-RTT handshake), SHA-256: the secrets from the
// (EC)DHE secret and the transcript hash the trace gives; and the early
// secret of section 4 from its PSK.
TEST(Tls13KeySchedule, Rfc8448SimpleHandshake) {
  KeySchedule ks(HashKind::Sha256);
  ks.handshake(unhex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"),
               unhex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));
  EXPECT_EQ(ks.handshakeSecret(),
            unhex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
  EXPECT_EQ(ks.clientHandshake(),
            unhex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(ks.serverHandshake(),
            unhex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));
  const CipherSuite* aes128 = findSuite(0x1301);
  ASSERT_NE(aes128, nullptr);
  TrafficKeys k = trafficKeys(*aes128, ks.serverHandshake());
  EXPECT_EQ(k.key, unhex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(k.iv, unhex("5d313eb2671276ee13000b30"));
  ks.application(Bytes(32, 0));
  EXPECT_EQ(ks.masterSecret(),
            unhex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
  EXPECT_EQ(hkdfExtract(HashKind::Sha256, {},
                        unhex("4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3")),
            unhex("9b2188e9b2fc6d64d71dc329900e20bb41915000f678aa839cbb797cb7d8332c"));
}

struct Pair {
  RecordLayer writer, reader;
  explicit Pair(uint16_t suite) {
    Bytes secret(hashLen(findSuite(suite)->hash), 7);
    EXPECT_TRUE(writer.setWriteKey(*findSuite(suite), secret));
    EXPECT_TRUE(reader.setReadKey(*findSuite(suite), secret));
  }
};

TEST(Tls13Record, RoundTripFragmentsAndSequenceForEverySuite) {
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    Pair p(suite);
    p.writer.setWriteLimit(1000);
    Bytes data(2500, 0x5a), wire;
    ASSERT_TRUE(p.writer.write(kApplicationData, data, wire));
    ASSERT_TRUE(p.writer.write(kHandshake, Bytes{24, 0, 0, 1, 0}, wire));
    // Fed a byte at a time: records come out whole and in order.
    Bytes got;
    int records = 0;
    for (uint8_t b : wire) {
      p.reader.append(ByteView(&b, 1));
      uint8_t type, alert;
      Bytes plain;
      std::string why;
      while (p.reader.next(type, plain, alert, why) == RecordLayer::Read::Record) {
        ++records;
        if (type == kApplicationData) got.insert(got.end(), plain.begin(), plain.end());
      }
    }
    EXPECT_EQ(records, 4) << suite;
    EXPECT_EQ(got, data);
    EXPECT_TRUE(p.reader.buffered().empty());
  }
}

// One protected record with an inner plaintext of our making.
Bytes sealRecord(uint16_t suite, const Bytes& inner, size_t fakeLen = 0) {
  Bytes secret(32, 7);
  TrafficKeys k = trafficKeys(*findSuite(suite), secret);
  auto aead = RecordAead::create(findSuite(suite)->aead, k.key);
  size_t len = fakeLen ? fakeLen : inner.size() + 16;
  Bytes out = {kApplicationData, 3, 3, uint8_t(len >> 8), uint8_t(len)};
  Bytes header = out;
  EXPECT_TRUE((*aead)->seal(k.iv, header, inner, out));
  return out;
}

TEST(Tls13Record, PaddingAndRefusals) {
  struct Case {
    const char* name;
    Bytes inner;
    bool tamper;
    RecordLayer::Read want;
    uint8_t alert;
  };
  Bytes padded = {'h', 'i', kApplicationData};
  padded.resize(padded.size() + 300, 0);
  Bytes huge(kMaxPlaintext + 2, 'x');
  huge.back() = kApplicationData;
  const Case cases[] = {
      {"zero padding is stripped", padded, false, RecordLayer::Read::Record, 0},
      {"all-zero inner plaintext", Bytes(20, 0), false, RecordLayer::Read::Failed,
       kUnexpectedMessage},
      {"tampered ciphertext",
       {'x', kApplicationData},
       true,
       RecordLayer::Read::Failed,
       kBadRecordMac},
      {"inner plaintext over 2^14+1", huge, false, RecordLayer::Read::Failed, kRecordOverflow},
      {"empty handshake record",
       {kHandshake},
       false,
       RecordLayer::Read::Failed,
       kUnexpectedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLayer r;
    ASSERT_TRUE(r.setReadKey(*findSuite(0x1301), Bytes(32, 7)));
    Bytes rec = sealRecord(0x1301, c.inner);
    if (c.tamper) rec[6] ^= 1;
    r.append(rec);
    uint8_t type = 0, alert = 0;
    Bytes plain;
    std::string why;
    EXPECT_EQ(r.next(type, plain, alert, why), c.want);
    if (c.want == RecordLayer::Read::Record) {
      EXPECT_EQ(type, kApplicationData);
      EXPECT_EQ(plain, (Bytes{'h', 'i'}));
    } else {
      EXPECT_EQ(alert, c.alert) << why;
    }
  }
  // A header announcing more than 2^14+256 is refused before the body arrives.
  RecordLayer r;
  ASSERT_TRUE(r.setReadKey(*findSuite(0x1301), Bytes(32, 7)));
  r.append(Bytes{kApplicationData, 3, 3, 0x41, 0x01});
  uint8_t type, alert = 0;
  Bytes plain;
  std::string why;
  EXPECT_EQ(r.next(type, plain, alert, why), RecordLayer::Read::Failed);
  EXPECT_EQ(alert, kRecordOverflow);
}

TEST(Tls13Messages, ServerHelloAndRetryRequest) {
  // A HelloRetryRequest asking for P-256, with a cookie.
  // The parsed message points into these bytes.
  const Bytes hrr = unhex(
      "0303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c"
      "00130100"
      "0014002b000203040033000200170"
      "02c000400020aff");
  auto sh = parseServerHello(hrr);
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->retryRequest);
  EXPECT_EQ(sh->version, 0x0304);
  EXPECT_EQ(sh->group, 0x0017);
  EXPECT_EQ(Bytes(sh->cookie.begin(), sh->cookie.end()), (Bytes{0x0a, 0xff}));
  // Refusals, each with the alert a client owes.
  struct Bad {
    const char* name;
    std::string hex;
    uint8_t alert;
  };
  const Bad bad[] = {
      {"truncated", "0303", kDecodeError},
      {"compression", std::string("0303") + std::string(64, '1') + "00130101" + "0000",
       kIllegalParameter},
      {"duplicate extension",
       std::string("0303") + std::string(64, '1') + "00130100000c002b00020304002b00020304",
       kIllegalParameter},
      {"trailing bytes", std::string("0303") + std::string(64, '1') + "00130100000000",
       kDecodeError},
  };
  for (const auto& b : bad) {
    auto r = parseServerHello(unhex(b.hex));
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().nativeCode(), b.alert) << b.name;
  }
  EXPECT_FALSE(parseEncryptedExtensions(unhex("0006001c00020020")));  // limit < 64
  EXPECT_FALSE(parseCertificate(unhex("0100000000")));                // a context
  EXPECT_FALSE(parseKeyUpdate(unhex("02")));
  EXPECT_EQ(*parseKeyUpdate(unhex("01")), true);
}

#if TLS13_TEST_COMPRESSION
Bytes compressWith(uint16_t alg, const Bytes& in) {
  Bytes out(in.size() + 1024);
  size_t n = out.size();
  if (alg == 1) {
    uLongf z = uLongf(n);
    compress(out.data(), &z, in.data(), uLong(in.size()));
    n = z;
  } else if (alg == 2) {
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
  } else {
    n = ZSTD_compress(out.data(), n, in.data(), in.size(), 3);
  }
  out.resize(n);
  return out;
}

TEST(Tls13Messages, CompressedCertificateEachAlgorithm) {
  // A Certificate body with one 300-byte "certificate".
  Bytes cert = unhex("00000131");
  cert.insert(cert.end(), {0x00, 0x01, 0x2c});
  cert.insert(cert.end(), 300, 0x30);
  cert.insert(cert.end(), {0, 0});
  for (uint16_t alg : {1, 2, 3}) {
    SCOPED_TRACE(alg);
    ASSERT_TRUE(canDecompress(alg));
    Bytes z = compressWith(alg, cert);
    auto msg = [&](uint32_t stated) {
      Bytes m = {uint8_t(alg >> 8),      uint8_t(alg),     uint8_t(stated >> 16),
                 uint8_t(stated >> 8),   uint8_t(stated),  uint8_t(z.size() >> 16),
                 uint8_t(z.size() >> 8), uint8_t(z.size())};
      m.insert(m.end(), z.begin(), z.end());
      return m;
    };
    auto ok = decompressCertificate(msg(uint32_t(cert.size())), {1, 2, 3});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, cert);
    auto parsed = parseCertificate(*ok);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->chain.size(), 1u);
    // A stated length that differs from the real one, and an algorithm not offered.
    EXPECT_FALSE(decompressCertificate(msg(uint32_t(cert.size() - 1)), {1, 2, 3}));
    EXPECT_FALSE(decompressCertificate(msg(uint32_t(cert.size() + 1)), {1, 2, 3}));
    EXPECT_FALSE(decompressCertificate(msg(uint32_t(cert.size())), {uint16_t(alg == 1 ? 2 : 1)}));
  }
}

#endif

TEST(Tls13Trust, SystemStoreHoldsThePlatformsRoots) {
  // Windows keeps its roots in a store of its own (Wine fills it from the
  // host's bundle); Linux gives none here and the bundle is read instead.
  auto roots = platform::systemRootCertificates();
  ASSERT_TRUE(roots) << roots.error().message();
  auto trust = TrustStore::system();
  ASSERT_TRUE(trust) << trust.error().message();
  std::set<Bytes> held;
  STACK_OF(X509)* all = X509_STORE_get1_all_certs((*trust)->store());
  ASSERT_NE(all, nullptr);
  for (int i = 0; i < sk_X509_num(all); ++i) {
    unsigned char* der = nullptr;
    int n = i2d_X509(sk_X509_value(all, i), &der);
    if (n > 0) held.emplace(der, der + n);
    OPENSSL_free(der);
  }
  sk_X509_pop_free(all, X509_free);
  size_t missing = 0;
  for (const auto& r : *roots) missing += held.count(Bytes(r.begin(), r.end())) == 0;
  EXPECT_EQ(missing, 0u) << "of " << roots->size() << " platform roots";
  EXPECT_GE(held.size(), roots->size());
}

}  // namespace
}  // namespace vantik::net::tls13
