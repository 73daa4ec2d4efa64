#include "proxycore/reality/handshake.h"

#include <ctime>

#include "base/crypto/hybrid.h"
#include "base/format.h"
#include "proxycore/reality/crawl.h"

namespace vantik::proxycore::reality {
namespace {

namespace tls = net::tls13;

class HybridShare : public tls::KeyShare {
 public:
  explicit HybridShare(crypto::HybridKeyShare k) : k_(std::move(k)) {}
  uint16_t group() const override { return uint16_t(k_.group()); }
  tls::ByteView publicShare() const override { return k_.share(); }
  Result<tls::Bytes> sharedSecret(tls::ByteView serverShare) override {
    auto s = k_.finish(serverShare);
    if (!s.ok()) return s.error();
    return tls::Bytes(s->begin(), s->end());
  }
  std::optional<std::array<uint8_t, 32>> x25519Private() const override {
    std::array<uint8_t, 32> out{};
    auto p = k_.x25519Private();
    std::copy(p.begin(), p.end(), out.begin());
    return out;
  }

 private:
  crypto::HybridKeyShare k_;
};

uint32_t systemUnixTime() { return uint32_t(uint64_t(std::time(nullptr))); }

}  // namespace

tls::KeyShareFactory keyShareFactory() {
  return [](uint16_t group) -> Result<std::unique_ptr<tls::KeyShare>> {
    if (group == crypto::kGroupX25519MlKem768 || group == crypto::kGroupX25519Kyber768Draft00) {
      auto k = crypto::HybridKeyShare::generate(crypto::HybridGroup(group));
      if (!k.ok()) return k.error();
      return std::unique_ptr<tls::KeyShare>(new HybridShare(std::move(*k)));
    }
    return tls::makeClassicKeyShare(group);
  };
}

std::string serverNameOf(const config::RealitySettings& settings, const std::string& addressText) {
  return settings.serverName.empty() ? addressText : settings.serverName;
}

Result<tls::ClientConfig> clientConfig(const config::RealitySettings& settings,
                                       const std::string& addressText,
                                       std::shared_ptr<Attempt> attempt, UnixClock clock) {
  // Every accepted name has a layout; one whose browser never offered
  // TLS 1.3 loads, and its hello fails at the X25519 share below.
  const tls::Layout* layout =
      tls::findLayout(settings.fingerprint.empty() ? "chrome" : settings.fingerprint);
  if (!layout)
    return Error(format("no ClientHello layout for fingerprint %q", settings.fingerprint));
  if (!clock) clock = systemUnixTime;
  tls::ClientConfig c;
  c.serverName = serverNameOf(settings, addressText);
  c.layout = layout;
  c.sessionId.assign(32, 0);
  c.keyShares = keyShareFactory();
  auto publicKey = settings.publicKey;
  auto shortId = settings.shortId;
  c.helloHook = [attempt, publicKey, shortId, clock](tls::HelloContext& h) -> Result<void> {
    const tls::KeyShare* x = nullptr;
    for (const auto& s : h.shares) {  // the plain X25519 share first, else a hybrid's
      if (s->group() == tls::kX25519) x = s.get();
    }
    for (const auto& s : h.shares) {
      if (!x && s->x25519Private()) x = s.get();
    }
    auto priv = x ? x->x25519Private() : std::nullopt;
    if (!priv) return Error(kNoTls13);
    auto key = deriveAuthKey(*priv, publicKey, h.random);
    std::fill(priv->begin(), priv->end(), 0);
    if (!key.ok()) return Error::wrap("the REALITY public key is not usable", key.error());
    attempt->authKey = *key;
    attempt->plain = plainSessionId(clock(), shortId);
    if (auto s = sealInto(h.message, *key, h.random, attempt->plain); !s.ok()) return s.error();
    attempt->sealed = true;
    return success();
  };
  c.certificateHook =
      [attempt](const tls::CertificateContext& cc) -> Result<tls::CertificateVerdict> {
    if (attempt->sealed && !cc.chain.empty() &&
        certificateProvesKey(cc.chain.front(), attempt->authKey)) {
      return tls::CertificateVerdict::Verified;
    }
    return tls::CertificateVerdict::Ordinary;
  };
  return c;
}

AfterHandshake afterHandshake(const tls::Client& client, const config::RealitySettings& settings) {
  AfterHandshake a;
  a.verified = client.verifiedByHook();
  if (!a.verified) {
    a.failAfter = unverifiedWait(settings);
    a.error = Error("reality: the server did not prove the key (a genuine certificate)");
  }
  return a;
}

std::chrono::milliseconds unverifiedWait(const config::RealitySettings& settings) {
  return std::chrono::milliseconds(drawFromPair(settings.crawl, CrawlPair::WaitMs));
}

}  // namespace vantik::proxycore::reality
