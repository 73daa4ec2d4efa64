#include "base/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace vantik::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

Result<void> x25519Generate(X25519Key& privateKey, X25519Key& publicKey) {
  if (RAND_bytes(privateKey.data(), int(privateKey.size())) != 1) {
    return Error("x25519: the random generator failed");
  }
  auto pub = x25519PublicKey(privateKey);
  if (!pub) return pub.error();
  publicKey = *pub;
  return success();
}

Result<X25519Key> x25519PublicKey(std::span<const uint8_t, 32> privateKey) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  X25519Key pub{};
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return Error("x25519: cannot derive the public key");
  }
  return pub;
}

Result<X25519Key> x25519(std::span<const uint8_t, 32> privateKey,
                         std::span<const uint8_t> peerPublic) {
  if (peerPublic.size() != 32) return Error("x25519: peer key of the wrong size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!key || !peer) return Error("x25519: bad key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  X25519Key secret{};
  size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) {
    return Error("x25519: key agreement failed (a low-order peer key?)");
  }
  uint8_t any = 0;
  for (uint8_t b : secret) any |= b;
  if (any == 0) return Error("x25519: all-zero shared secret");
  return secret;
}

}  // namespace vantik::crypto
