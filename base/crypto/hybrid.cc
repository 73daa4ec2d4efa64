#include "base/crypto/hybrid.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto/kdf.h"

namespace vantik::crypto {

struct HybridKeyShare::Keys {
  mlkem768::DecapsKey dk;
  X25519Key xPrivate;
  std::array<uint8_t, kHybridClientShareSize> share;

  ~Keys() {
    OPENSSL_cleanse(dk.data(), dk.size());
    OPENSSL_cleanse(xPrivate.data(), xPrivate.size());
  }
};

HybridKeyShare::HybridKeyShare(std::unique_ptr<Keys> keys) : k_(std::move(keys)) {}
HybridKeyShare::HybridKeyShare(HybridKeyShare&&) noexcept = default;
HybridKeyShare& HybridKeyShare::operator=(HybridKeyShare&&) noexcept = default;
HybridKeyShare::~HybridKeyShare() = default;

Result<HybridKeyShare> HybridKeyShare::fromSeeds(mlkem768::Seed d, mlkem768::Seed z,
                                                 std::span<const uint8_t, 32> x25519Private) {
  auto keys = std::make_unique<Keys>();
  mlkem768::EncapsKey ek;
  mlkem768::keyGen(d, z, ek, keys->dk);
  std::memcpy(keys->xPrivate.data(), x25519Private.data(), 32);
  auto pub = x25519PublicKey(keys->xPrivate);
  if (!pub) return pub.error();
  std::memcpy(keys->share.data(), ek.data(), ek.size());
  std::memcpy(keys->share.data() + ek.size(), pub->data(), 32);
  return HybridKeyShare(std::move(keys));
}

Result<HybridKeyShare> HybridKeyShare::generate() {
  std::array<uint8_t, 96> seeds;
  if (auto r = randomBytes(seeds); !r) return r.error();
  auto made = fromSeeds(std::span(seeds).subspan<0, 32>(), std::span(seeds).subspan<32, 32>(),
                        std::span(seeds).subspan<64, 32>());
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return made;
}

std::span<const uint8_t, kHybridClientShareSize> HybridKeyShare::share() const { return k_->share; }

std::span<const uint8_t, 32> HybridKeyShare::x25519Private() const { return k_->xPrivate; }

std::span<const uint8_t, 32> HybridKeyShare::x25519Public() const {
  return std::span(k_->share).subspan<mlkem768::kEncapsKeySize, 32>();
}

Result<HybridSecret> HybridKeyShare::finish(std::span<const uint8_t> serverShare) const {
  if (serverShare.size() != kHybridServerShareSize) {
    return Error("X25519MLKEM768: server share of the wrong size");
  }
  HybridSecret secret;
  mlkem768::SharedSecret ss;
  if (auto r = mlkem768::decaps(k_->dk, serverShare.first(mlkem768::kCiphertextSize), ss); !r) {
    return r.error();
  }
  auto x = x25519(k_->xPrivate, serverShare.subspan(mlkem768::kCiphertextSize));
  if (!x) return Error::wrap("X25519MLKEM768", x.error());
  std::memcpy(secret.data(), ss.data(), 32);
  std::memcpy(secret.data() + 32, x->data(), 32);
  OPENSSL_cleanse(ss.data(), ss.size());
  OPENSSL_cleanse(x->data(), x->size());
  return secret;
}

Result<void> hybridServerShare(std::span<const uint8_t> clientShare,
                               std::array<uint8_t, kHybridServerShareSize>& serverShare,
                               HybridSecret& secret) {
  if (clientShare.size() != kHybridClientShareSize) {
    return Error("X25519MLKEM768: client share of the wrong size");
  }
  mlkem768::Ciphertext ct;
  mlkem768::SharedSecret ss;
  if (auto r = mlkem768::encapsulate(clientShare.first(mlkem768::kEncapsKeySize), ct, ss); !r) {
    return Error::wrap("X25519MLKEM768", r.error());
  }
  X25519Key xPrivate, xPublic;
  if (auto r = x25519Generate(xPrivate, xPublic); !r) return r;
  auto x = x25519(xPrivate, clientShare.subspan(mlkem768::kEncapsKeySize));
  OPENSSL_cleanse(xPrivate.data(), xPrivate.size());
  if (!x) return Error::wrap("X25519MLKEM768", x.error());
  std::memcpy(serverShare.data(), ct.data(), ct.size());
  std::memcpy(serverShare.data() + ct.size(), xPublic.data(), 32);
  std::memcpy(secret.data(), ss.data(), 32);
  std::memcpy(secret.data() + 32, x->data(), 32);
  OPENSSL_cleanse(ss.data(), ss.size());
  OPENSSL_cleanse(x->data(), x->size());
  return success();
}

}  // namespace vantik::crypto
