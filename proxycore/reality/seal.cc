#include "proxycore/reality/seal.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/crypto/aead.h"
#include "base/crypto/kdf.h"
#include "base/crypto/x25519.h"

namespace vantik::proxycore::reality {

SessionId plainSessionId(uint32_t unixTime, const ShortId& shortId) {
  SessionId s{};
  s[0] = 26;
  s[1] = 3;
  s[2] = 27;
  s[3] = 0;
  s[4] = uint8_t(unixTime >> 24);
  s[5] = uint8_t(unixTime >> 16);
  s[6] = uint8_t(unixTime >> 8);
  s[7] = uint8_t(unixTime);
  std::copy(shortId.begin(), shortId.end(), s.begin() + 8);
  return s;
}

Result<AuthKey> deriveAuthKey(std::span<const uint8_t, 32> clientPrivate,
                              std::span<const uint8_t> serverPublic,
                              std::span<const uint8_t> helloRandom) {
  if (helloRandom.size() != 32) return Error("the hello random is not 32 bytes");
  auto shared = crypto::x25519(clientPrivate, serverPublic);
  if (!shared.ok()) return shared.error();
  AuthKey key{};
  auto h = crypto::hkdf(crypto::HashKind::Sha256, helloRandom.first(20), *shared,
                        crypto::bytesOf("REALITY"), key);
  std::fill(shared->begin(), shared->end(), 0);
  if (!h.ok()) return h.error();
  return key;
}

Result<void> sealInto(std::span<uint8_t> message, const AuthKey& key,
                      std::span<const uint8_t> helloRandom, const SessionId& plain) {
  if (helloRandom.size() != 32) return Error("the hello random is not 32 bytes");
  if (message.size() < kSessionIdOffset + 32 || message[kSessionIdOffset - 1] != 32) {
    return Error("the ClientHello has no 32-byte session ID");
  }
  std::fill_n(message.begin() + kSessionIdOffset, 32, 0);
  auto aead = crypto::Aead::create(crypto::AeadKind::Aes256Gcm, key);
  if (!aead.ok()) return aead.error();
  std::array<uint8_t, 32> sealed{};
  auto n = aead->seal(helloRandom.subspan(20, 12), message, std::span(plain).first(16), sealed);
  if (!n.ok()) return n.error();
  std::copy(sealed.begin(), sealed.end(), message.begin() + kSessionIdOffset);
  return success();
}

bool certificateProvesKey(std::span<const uint8_t> leafDer, const AuthKey& key) {
  const unsigned char* p = leafDer.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(leafDer.size())),
                                                X509_free);
  if (!x) return false;
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) return false;
  std::array<uint8_t, 32> raw{};
  size_t rawLen = raw.size();
  if (EVP_PKEY_get_raw_public_key(pub, raw.data(), &rawLen) != 1 || rawLen != 32) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  if (!sig) return false;
  std::array<uint8_t, 64> mac{};
  if (!crypto::hmac(crypto::HashKind::Sha512, key, raw, mac).ok()) return false;
  std::span<const uint8_t> got(ASN1_STRING_get0_data(sig), size_t(ASN1_STRING_length(sig)));
  return crypto::constantTimeEqual(got, mac);
}

}  // namespace vantik::proxycore::reality
