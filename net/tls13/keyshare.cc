#include "net/tls13/keyshare.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/crypto/hybrid.h"
#include "net/tls13/record.h"

namespace vantik::net::tls13 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class OpensslShare : public KeyShare {
 public:
  OpensslShare(uint16_t group, PkeyPtr key, Bytes pub)
      : group_(group), key_(std::move(key)), pub_(std::move(pub)) {}
  uint16_t group() const override { return group_; }
  ByteView publicShare() const override { return pub_; }

  Result<Bytes> sharedSecret(ByteView serverShare) override {
    PkeyPtr peer;
    if (group_ == kX25519) {
      if (serverShare.size() != 32) return bad();
      peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverShare.data(), 32));
    } else {
      // An uncompressed point of the client's curve.
      size_t want = group_ == kSecp256r1 ? 65 : 97;
      if (serverShare.size() != want || serverShare[0] != 4) return bad();
      EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      const char* curve = group_ == kSecp256r1 ? "prime256v1" : "secp384r1";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                            const_cast<uint8_t*>(serverShare.data()),
                                            serverShare.size()),
          OSSL_PARAM_construct_end()};
      EVP_PKEY* k = nullptr;
      if (pc != nullptr && EVP_PKEY_fromdata_init(pc) == 1) {
        EVP_PKEY_fromdata(pc, &k, EVP_PKEY_PUBLIC_KEY, params);
      }
      EVP_PKEY_CTX_free(pc);
      peer.reset(k);
    }
    if (!peer) return bad();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    Bytes out;
    size_t n = 0;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 1) == 1 &&
              EVP_PKEY_derive(ctx, nullptr, &n) == 1;
    if (ok) {
      out.resize(n);
      ok = EVP_PKEY_derive(ctx, out.data(), &n) == 1;
      out.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return bad();
    if (group_ == kX25519) {
      uint8_t acc = 0;
      for (uint8_t b : out) acc |= b;
      if (acc == 0) return bad();  // a low-order point
    }
    return out;
  }

  std::optional<std::array<uint8_t, 32>> x25519Private() const override {
    if (group_ != kX25519) return std::nullopt;
    std::array<uint8_t, 32> k{};
    size_t n = k.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), k.data(), &n) != 1) return std::nullopt;
    return k;
  }

 private:
  static Error bad() {
    ERR_clear_error();
    return Error("tls: the server's key share is malformed", ErrorKind::None, kIllegalParameter);
  }
  uint16_t group_;
  PkeyPtr key_;
  Bytes pub_;
};

class HybridShare : public KeyShare {
 public:
  explicit HybridShare(crypto::HybridKeyShare k) : k_(std::move(k)) {}
  uint16_t group() const override { return uint16_t(k_.group()); }
  ByteView publicShare() const override { return k_.share(); }
  Result<Bytes> sharedSecret(ByteView serverShare) override {
    auto s = k_.finish(serverShare);
    if (!s) {
      return Error("tls: the server's key share is malformed: " + s.error().message(),
                   ErrorKind::None, kIllegalParameter);
    }
    return Bytes(s->begin(), s->end());
  }
  std::optional<std::array<uint8_t, 32>> x25519Private() const override {
    std::array<uint8_t, 32> k{};
    auto p = k_.x25519Private();
    std::copy(p.begin(), p.end(), k.begin());
    return k;
  }

 private:
  crypto::HybridKeyShare k_;
};

}  // namespace

Result<std::unique_ptr<KeyShare>> makeKeyShare(uint16_t group) {
  if (group != kX25519MlKem768 && group != kX25519Kyber768Draft00)
    return makeClassicKeyShare(group);
  auto k = crypto::HybridKeyShare::generate(crypto::HybridGroup(group));
  if (!k) return Error::wrap("tls: key generation failed", k.error());
  return std::unique_ptr<KeyShare>(new HybridShare(std::move(*k)));
}

Result<std::unique_ptr<KeyShare>> makeClassicKeyShare(uint16_t group) {
  PkeyPtr key;
  Bytes pub;
  if (group == kX25519) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (key) {
      pub.resize(32);
      size_t n = 32;
      if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1) key.reset();
    }
  } else if (group == kSecp256r1 || group == kSecp384r1) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                                group == kSecp256r1 ? "prime256v1" : "secp384r1"));
    if (key) {
      pub.resize(group == kSecp256r1 ? 65 : 97);
      size_t n = 0;
      if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(),
                                          pub.size(), &n) != 1 ||
          n != pub.size()) {
        key.reset();
      }
    }
  } else {
    return Error("tls: key exchange group " + std::to_string(group) + " is not available");
  }
  if (!key) {
    ERR_clear_error();
    return Error("tls: key generation failed");
  }
  return std::unique_ptr<KeyShare>(new OpensslShare(group, std::move(key), std::move(pub)));
}

}  // namespace vantik::net::tls13
