// The hooks of the TLS 1.3 client against a small in-memory TLS 1.3 server of
// the test's own (OpenSSL for the primitives), which, like a REALITY server,
// signs its CertificateVerify with an Ed25519 key whatever the hello offered:
// the certificate hook vouches for the server in place of the chain check,
// and only then is an Ed25519 signature accepted from a browser hello that
// does not offer it; the hello hook rewrites the session ID that the server
// then echoes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/crypto/hybrid.h"
#include "net/tls13/client.h"
#include "net/tls13/messages.h"

namespace vantik::net::tls13 {
namespace {

struct Ed25519Cert {
  EVP_PKEY* key = nullptr;
  Bytes der;
  Ed25519Cert() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    X509_sign(x, key, nullptr);
    int len = i2d_X509(x, nullptr);
    der.resize(size_t(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
  }
  ~Ed25519Cert() { EVP_PKEY_free(key); }
  Bytes sign(ByteView msg) const {
    Bytes sig(64);
    size_t n = sig.size();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(c, sig.data(), &n, msg.data(), msg.size());
    EVP_MD_CTX_free(c);
    return sig;
  }
};

Bytes handshakeMessage(uint8_t type, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
  return m;
}

// The server's side of one full handshake with TLS_AES_128_GCM_SHA256 and
// X25519, driven by the client's bytes.
class MiniServer {
 public:
  MiniServer(const Ed25519Cert& cert, const Ed25519Cert& signer, uint16_t group = kX25519)
      : cert_(cert), signer_(signer), group_(group) {}

  // Takes the ClientHello flight; returns the server's flight.
  Bytes answerHello(ByteView in) {
    Bytes msg;
    for (size_t at = 0; at + 5 <= in.size();) {
      size_t n = size_t(in[at + 3]) << 8 | in[at + 4];
      msg.insert(msg.end(), in.begin() + long(at + 5), in.begin() + long(at + 5 + n));
      at += 5 + n;
    }
    Reader r(ByteView(msg).subspan(4));
    uint16_t v;
    ByteView random, sid, suites, comp, exts;
    EXPECT_TRUE(r.u16(v) && r.bytes(32, random) && r.vec8(sid) && r.vec16(suites) && r.vec8(comp) &&
                r.vec16(exts));
    sessionId_.assign(sid.begin(), sid.end());  // msg ends with this call
    ByteView clientShare;
    auto list = parseExtensions(exts);
    EXPECT_TRUE(list);
    for (const auto& e : *list) {
      if (e.type != 0x0033) continue;
      Reader kr(e.body.subspan(2));
      while (!kr.empty()) {
        uint16_t g;
        ByteView k;
        if (!kr.u16(g) || !kr.vec16(k)) break;
        if (g == group_) clientShare = k;
      }
    }
    Bytes serverShare, secret;
    if (group_ == kX25519) {
      auto share = makeClassicKeyShare(kX25519);
      auto x = (*share)->sharedSecret(clientShare);
      EXPECT_TRUE(x);
      secret = *x;
      serverShare.assign((*share)->publicShare().begin(), (*share)->publicShare().end());
    } else {
      std::array<uint8_t, crypto::kHybridServerShareSize> ss;
      crypto::HybridSecret hs;
      EXPECT_TRUE(crypto::hybridServerShare(clientShare, ss, hs));
      serverShare.assign(ss.begin(), ss.end());
      secret.assign(hs.begin(), hs.end());
    }
    Bytes sh;
    Writer w(sh);
    w.u16(0x0303);
    w.bytes(randomBytes(32));
    auto s = w.open(1);
    w.bytes(sessionId_);
    w.close(s);
    w.u16(0x1301);
    w.u8(0);
    auto x = w.open(2);
    w.bytes(Bytes{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33});
    auto ksx = w.open(2);
    w.u16(group_);
    auto kse = w.open(2);
    w.bytes(serverShare);
    w.close(kse);
    w.close(ksx);
    w.close(x);
    Bytes shMsg = handshakeMessage(kServerHello, sh);
    transcript_.add(msg);
    transcript_.add(shMsg);
    ks_.handshake(secret, transcript_.current());
    const CipherSuite& suite = *findSuite(0x1301);
    EXPECT_TRUE(rec_.setWriteKey(suite, ks_.serverHandshake()));
    EXPECT_TRUE(rec_.setReadKey(suite, ks_.clientHandshake()));
    Bytes out;
    RecordLayer plain;
    EXPECT_TRUE(plain.write(kHandshake, shMsg, out));
    out.insert(out.end(), {kChangeCipherSpec, 3, 3, 0, 1, 1});
    Bytes flight;
    auto add = [&](uint8_t type, ByteView body) {
      Bytes m = handshakeMessage(type, body);
      transcript_.add(m);
      flight.insert(flight.end(), m.begin(), m.end());
    };
    add(kEncryptedExtensions, Bytes{0, 0});
    Bytes cert = {0};
    Writer cw(cert);
    auto l = cw.open(3);
    auto c = cw.open(3);
    cw.bytes(cert_.der);
    cw.close(c);
    cw.u16(0);
    cw.close(l);
    add(kCertificate, cert);
    Bytes content(64, 0x20);
    Writer tw(content);
    tw.text("TLS 1.3, server CertificateVerify");
    tw.u8(0);
    tw.bytes(transcript_.current());
    Bytes cv = {0x08, 0x07, 0x00, 0x40};
    Bytes sig = signer_.sign(content);
    cv.insert(cv.end(), sig.begin(), sig.end());
    add(kCertificateVerify, cv);
    add(kFinished, finishedData(HashKind::Sha256, ks_.serverHandshake(), transcript_.current()));
    EXPECT_TRUE(rec_.write(kHandshake, flight, out));
    return out;
  }

  // Takes the client's Finished flight: true when its Finished is right.
  bool checkFinished(ByteView in) {
    rec_.append(in);
    uint8_t type, alert;
    Bytes plain;
    std::string why;
    while (rec_.next(type, plain, alert, why) == RecordLayer::Read::Record) {
      if (type != kHandshake) continue;
      Bytes want = finishedData(HashKind::Sha256, ks_.clientHandshake(), transcript_.current());
      return plain == handshakeMessage(kFinished, want);
    }
    return false;
  }
  Bytes sessionId() const { return sessionId_; }

 private:
  const Ed25519Cert& cert_;
  const Ed25519Cert& signer_;
  uint16_t group_;
  Bytes sessionId_;
  Transcript transcript_;
  KeySchedule ks_{HashKind::Sha256};
  RecordLayer rec_;
};

struct Outcome {
  bool ok;
  std::string error;
  bool byHook;
  bool serverSawFinished;
};

TEST(Tls13Hooks, Ed25519SignatureOnlyFromAServerTheHookVouchesFor) {
  struct Case {
    const char* name;
    bool hook;
    CertificateVerdict verdict;
    bool wrongSigner;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"vouched, signed by the certificate's key", true, CertificateVerdict::Verified, false, true,
       ""},
      {"vouched, signed by another key", true, CertificateVerdict::Verified, true, false,
       "CertificateVerify"},
      {"hook defers to the ordinary check", true, CertificateVerdict::Ordinary, false, false,
       "not valid"},
      {"no hook", false, CertificateVerdict::Ordinary, false, false, "not valid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientConfig cfg;
    const CertificateContext* seen = nullptr;
    size_t chainLen = 0;
    if (k.hook) {
      cfg.certificateHook = [&](const CertificateContext& ctx) -> Result<CertificateVerdict> {
        seen = &ctx;
        chainLen = ctx.chain.size();
        EXPECT_EQ(ctx.cipherSuite, 0x1301);
        EXPECT_EQ(ctx.serverRandom.size(), 32u);
        return k.verdict;
      };
    }
    Ed25519Cert other;
    Ed25519Cert cert;
    // The server signs with its certificate's key, or with another one.
    Ed25519Cert* signer = k.wrongSigner ? &other : nullptr;
    Outcome o;
    {
      MiniServer server(cert, signer ? *signer : cert);
      ClientConfig c2 = cfg;
      c2.serverName = "localhost";
      c2.layout = findLayout("chrome");
      auto trust = TrustStore::system();
      ASSERT_TRUE(trust);
      c2.trust = *trust;
      Client c(std::move(c2));
      ASSERT_TRUE(c.start());
      Bytes flight = server.answerHello(c.takeOutput());
      auto r = c.feed(flight);
      o.ok = bool(r) && c.handshakeComplete();
      o.error = r ? "" : r.error().message();
      o.byHook = c.verifiedByHook();
      o.serverSawFinished = r && server.checkFinished(c.takeOutput());
    }
    EXPECT_EQ(o.ok, k.ok) << o.error;
    EXPECT_EQ(o.serverSawFinished, k.ok);
    if (!k.ok) {
      EXPECT_NE(o.error.find(k.error), std::string::npos) << o.error;
    }
    if (k.hook) {
      EXPECT_NE(seen, nullptr);
      EXPECT_EQ(chainLen, 1u);
    }
    EXPECT_EQ(o.byHook, k.hook && k.verdict == CertificateVerdict::Verified);
  }
}

TEST(Tls13Hooks, Ed25519NotOfferedIsRefusedFromAChainTheStoreTrusts) {
  // The same server, but its certificate is a root of the trust store: the
  // ordinary check passes, and the signature scheme the hello did not offer
  // is refused.
  Ed25519Cert cert;
  auto pem = std::filesystem::temp_directory_path() /
             ("tls13-ed25519-" + std::to_string(std::random_device()()) + ".pem");
  {
    const unsigned char* p = cert.der.data();
    X509* x = d2i_X509(nullptr, &p, long(cert.der.size()));
    FILE* f = std::fopen(pem.string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    std::fclose(f);
    X509_free(x);
  }
  auto trust = TrustStore::fromPemFile(pem.string());
  std::filesystem::remove(pem);
  ASSERT_TRUE(trust) << trust.error().message();
  MiniServer server(cert, cert);
  ClientConfig cfg;
  cfg.serverName = "localhost";
  cfg.layout = findLayout("firefox");
  cfg.trust = *trust;
  Client c(std::move(cfg));
  ASSERT_TRUE(c.start());
  auto r = c.feed(server.answerHello(c.takeOutput()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("signature scheme not offered"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().nativeCode(), kIllegalParameter);
  // The fatal alert goes out.
  EXPECT_FALSE(c.takeOutput().empty());
}

TEST(Tls13Hooks, HelloHookRewritesTheSessionIdTheServerEchoes) {
  Ed25519Cert cert;
  MiniServer server(cert, cert);
  ClientConfig cfg;
  cfg.serverName = "localhost";
  cfg.layout = findLayout("chrome");
  cfg.sessionId = Bytes(32, 0);
  Bytes sealed(32, 0x5c);
  bool sawX25519 = false;
  cfg.helloHook = [&](HelloContext& h) -> Result<void> {
    EXPECT_EQ(h.random.size(), 32u);
    for (const auto& s : h.shares) sawX25519 |= s->x25519Private().has_value();
    std::copy(sealed.begin(), sealed.end(), h.message.begin() + HelloBuilder::kSessionIdOffset);
    return success();
  };
  cfg.certificateHook = [](const CertificateContext&) -> Result<CertificateVerdict> {
    return CertificateVerdict::Verified;
  };
  Client c(std::move(cfg));
  ASSERT_TRUE(c.start());
  Bytes flight = server.answerHello(c.takeOutput());
  EXPECT_EQ(server.sessionId(), sealed);
  auto r = c.feed(flight);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(c.handshakeComplete());
  EXPECT_TRUE(sawX25519);
  EXPECT_TRUE(server.checkFinished(c.takeOutput()));
}

TEST(Tls13Hooks, ServerChoosingTheHybridGroup) {
  // The Chromium layout's X25519MLKEM768 share, answered with the server
  // side of base/crypto's hybrid: both ends reach the same 64-byte secret.
  Ed25519Cert cert;
  MiniServer server(cert, cert, kX25519MlKem768);
  ClientConfig cfg;
  cfg.serverName = "localhost";
  cfg.layout = findLayout("chrome");
  cfg.certificateHook = [](const CertificateContext&) -> Result<CertificateVerdict> {
    return CertificateVerdict::Verified;
  };
  Client c(std::move(cfg));
  ASSERT_TRUE(c.start());
  auto r = c.feed(server.answerHello(c.takeOutput()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(c.handshakeComplete());
  EXPECT_EQ(c.group(), kX25519MlKem768);
  EXPECT_TRUE(server.checkFinished(c.takeOutput()));
}

}  // namespace
}  // namespace vantik::net::tls13
