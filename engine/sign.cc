#include "engine/sign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/strings.h"
#include "platform/fs.h"

namespace vantik {

namespace {

constexpr const char* kKeyFileName = "signing-public-key.txt";
constexpr const char* kMissingKey =
    "The VPN service is missing its signing key. Please reinstall Vantik VPN.";
constexpr const char* kNotOurs =
    "This server isn't from Vantik. Refresh the server list and try again.";
constexpr const char* kExpired = "The server list is out of date. Refresh it and try again.";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

namespace signdetail {

std::optional<PublicKey> loadSigningKey(const std::string& path) {
  auto text = platform::readWholeFile(path);
  if (!text.ok()) return std::nullopt;
  auto raw = base64::decode(trimSpace(*text), base64::Alphabet::Standard, true);
  if (!raw.ok() || raw->size() != PublicKey{}.size()) return std::nullopt;
  PublicKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

std::string signedMessage(std::string_view kind, std::string_view value, int64_t expires) {
  std::string msg = "vantik-sig-v1\n";
  msg.append(kind);
  msg.push_back('\n');
  msg.append(value);
  msg.push_back('\n');
  msg.append(std::to_string(expires));
  return msg;
}

bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 takes no digest: the whole message goes to the one-shot verify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<void> verifySignedWith(const std::optional<PublicKey>& key, std::string_view kind,
                              std::string_view value, int64_t expires, std::string_view sig,
                              int64_t nowUnix) {
  if (!key) return Error(kMissingKey);
  auto raw = base64::decode(trimSpace(sig), base64::Alphabet::Standard, true);
  if (!raw.ok() || raw->size() != 64) return Error(kNotOurs);
  if (!verifyEd25519(*key, signedMessage(kind, value, expires), *raw)) return Error(kNotOurs);
  // Checked only after the signature, so a forged request never learns about expiry.
  if (expires < nowUnix) return Error(kExpired);
  return success();
}

}  // namespace signdetail

std::optional<PublicKey> signingKey() {
  // Loaded on the first call only; concurrent first callers wait for that load.
  static const std::optional<PublicKey> key = []() -> std::optional<PublicKey> {
    std::string dir = platform::executableDir();
    if (dir.empty()) return std::nullopt;
    return signdetail::loadSigningKey(platform::joinPath(dir, kKeyFileName));
  }();
  return key;
}

Result<void> verifySigned(std::string_view kind, std::string_view value, int64_t expires,
                          std::string_view sig, int64_t nowUnix) {
  return signdetail::verifySignedWith(signingKey(), kind, value, expires, sig, nowUnix);
}

}  // namespace vantik
