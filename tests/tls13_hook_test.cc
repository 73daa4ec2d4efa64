// The hooks of the TLS 1.3 client against a small in-memory TLS 1.3 server
// (testutil's server handshake), which, like a REALITY server,
// signs its CertificateVerify with an Ed25519 key whatever the hello offered:
// the certificate hook vouches for the server in place of the chain check,
// and only then is an Ed25519 signature accepted from a browser hello that
// does not offer it; the hello hook rewrites the session ID that the server
// then echoes.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "net/tls13/client.h"
#include "net/tls13/messages.h"
#include "tests/testutil/tls13server.h"

namespace vantik::net::tls13 {
namespace {

using testutil::Ed25519Cert;

// The server's side of one full handshake with TLS_AES_128_GCM_SHA256 on
// the group, driven by the client's bytes.
class MiniServer {
 public:
  MiniServer(const Ed25519Cert& cert, const Ed25519Cert& signer, uint16_t group = kX25519)
      : cert_(cert), signer_(signer), group_(group) {}

  // Takes the ClientHello flight; returns the server's flight.
  Bytes answerHello(ByteView in) {
    auto msg = testutil::firstHandshakeMessage(in);
    if (!msg) {
      ADD_FAILURE() << "no whole ClientHello";
      return {};
    }
    hello_.msg = std::move(*msg);
    EXPECT_TRUE(testutil::parseClientHello(hello_));
    auto out = hs_.answer(hello_, group_, cert_, signer_);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Bytes();
  }

  // Takes the client's Finished flight: true when its Finished is right.
  bool checkFinished(ByteView in) {
    hs_.records().append(in);
    uint8_t type, alert;
    Bytes plain;
    std::string why;
    while (hs_.records().next(type, plain, alert, why) == RecordLayer::Read::Record) {
      if (type == kHandshake) return plain == hs_.expectedClientFinished();
    }
    return false;
  }
  Bytes sessionId() const { return Bytes(hello_.sessionId.begin(), hello_.sessionId.end()); }

 private:
  const Ed25519Cert& cert_;
  const Ed25519Cert& signer_;
  uint16_t group_;
  testutil::ClientHello hello_;
  testutil::ServerHandshake hs_;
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
    const unsigned char* p = cert.der().data();
    X509* x = d2i_X509(nullptr, &p, long(cert.der().size()));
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
