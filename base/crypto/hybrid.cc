#include "base/crypto/hybrid.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto/kdf.h"

namespace vantik::crypto {
namespace {

constexpr size_t kKemKey = mlkem768::kEncapsKeySize;
constexpr size_t kKemCt = mlkem768::kCiphertextSize;

// Where the halves sit: X25519 last for X25519MLKEM768, first for the draft
// group, in both shares and in the secret.
bool x25519First(HybridGroup g) { return g == HybridGroup::X25519Kyber768Draft00; }

std::string_view groupName(HybridGroup g) {
  return x25519First(g) ? "X25519Kyber768Draft00" : "X25519MLKEM768";
}

// Writes the KEM part and the X25519 part of a share or secret in the group's
// order.
void place(HybridGroup g, std::span<uint8_t> out, std::span<const uint8_t> kem,
           std::span<const uint8_t> x) {
  if (x25519First(g)) {
    std::memcpy(out.data(), x.data(), x.size());
    std::memcpy(out.data() + x.size(), kem.data(), kem.size());
  } else {
    std::memcpy(out.data(), kem.data(), kem.size());
    std::memcpy(out.data() + kem.size(), x.data(), x.size());
  }
}

// The KEM part and the X25519 part of a share of the given KEM length.
std::pair<std::span<const uint8_t>, std::span<const uint8_t>> split(HybridGroup g,
                                                                    std::span<const uint8_t> share,
                                                                    size_t kemLen) {
  if (x25519First(g)) return {share.subspan(32, kemLen), share.first(32)};
  return {share.first(kemLen), share.subspan(kemLen, 32)};
}

}  // namespace

struct HybridKeyShare::Keys {
  HybridGroup group;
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
                                                 std::span<const uint8_t, 32> x25519Private,
                                                 HybridGroup group) {
  auto keys = std::make_unique<Keys>();
  keys->group = group;
  mlkem768::EncapsKey ek;
  if (x25519First(group)) {
    kyber768::keyGen(d, z, ek, keys->dk);
  } else {
    mlkem768::keyGen(d, z, ek, keys->dk);
  }
  std::memcpy(keys->xPrivate.data(), x25519Private.data(), 32);
  auto pub = x25519PublicKey(keys->xPrivate);
  if (!pub) return pub.error();
  place(group, keys->share, ek, *pub);
  return HybridKeyShare(std::move(keys));
}

Result<HybridKeyShare> HybridKeyShare::generate(HybridGroup group) {
  std::array<uint8_t, 96> seeds;
  if (auto r = randomBytes(seeds); !r) return r.error();
  auto made = fromSeeds(std::span(seeds).subspan<0, 32>(), std::span(seeds).subspan<32, 32>(),
                        std::span(seeds).subspan<64, 32>(), group);
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return made;
}

HybridGroup HybridKeyShare::group() const { return k_->group; }

std::span<const uint8_t, kHybridClientShareSize> HybridKeyShare::share() const { return k_->share; }

std::span<const uint8_t, 32> HybridKeyShare::x25519Private() const { return k_->xPrivate; }

std::span<const uint8_t, 32> HybridKeyShare::x25519Public() const {
  auto x = split(k_->group, k_->share, kKemKey).second;
  return std::span<const uint8_t, 32>(x.data(), 32);
}

Result<HybridSecret> HybridKeyShare::finish(std::span<const uint8_t> serverShare) const {
  const std::string_view name = groupName(k_->group);
  if (serverShare.size() != kHybridServerShareSize) {
    return Error(std::string(name) + ": server share of the wrong size");
  }
  auto [ct, xPeer] = split(k_->group, serverShare, kKemCt);
  mlkem768::SharedSecret ss;
  auto r =
      x25519First(k_->group) ? kyber768::decaps(k_->dk, ct, ss) : mlkem768::decaps(k_->dk, ct, ss);
  if (!r) return Error::wrap(name, r.error());
  auto x = x25519(k_->xPrivate, xPeer);
  if (!x) return Error::wrap(name, x.error());
  HybridSecret secret;
  place(k_->group, secret, ss, *x);
  OPENSSL_cleanse(ss.data(), ss.size());
  OPENSSL_cleanse(x->data(), x->size());
  return secret;
}

Result<void> hybridServerShare(std::span<const uint8_t> clientShare,
                               std::array<uint8_t, kHybridServerShareSize>& serverShare,
                               HybridSecret& secret, HybridGroup group) {
  const std::string_view name = groupName(group);
  if (clientShare.size() != kHybridClientShareSize) {
    return Error(std::string(name) + ": client share of the wrong size");
  }
  auto [ek, xPeer] = split(group, clientShare, kKemKey);
  mlkem768::Ciphertext ct;
  mlkem768::SharedSecret ss;
  auto r =
      x25519First(group) ? kyber768::encapsulate(ek, ct, ss) : mlkem768::encapsulate(ek, ct, ss);
  if (!r) return Error::wrap(name, r.error());
  X25519Key xPrivate, xPublic;
  if (auto g = x25519Generate(xPrivate, xPublic); !g) return g;
  auto x = x25519(xPrivate, xPeer);
  OPENSSL_cleanse(xPrivate.data(), xPrivate.size());
  if (!x) return Error::wrap(name, x.error());
  place(group, serverShare, ct, xPublic);
  place(group, secret, ss, *x);
  OPENSSL_cleanse(ss.data(), ss.size());
  OPENSSL_cleanse(x->data(), x->size());
  return success();
}

}  // namespace vantik::crypto
