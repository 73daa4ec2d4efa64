#include "tests/testutil/provider.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/format.h"

namespace vantik::testutil {

Provider::Provider() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
Provider::~Provider() { EVP_PKEY_free(key_); }

std::string Provider::publicKeyFile() const {
  std::string pub(32, '\0');
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pub.data()), &len);
  return base64::encode(pub, base64::Alphabet::Standard, true) + "\n";
}

std::string Provider::sign(std::string_view kind, std::string_view value, int64_t expires) const {
  const std::string msg = format("vantik-sig-v1\n%s\n%s\n%d", kind, value, expires);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return "";
  }
  return base64::encode(sig, base64::Alphabet::Standard, true);
}

JsonValue Provider::connectRequest(const std::string& protocol, const std::string& key,
                                   const std::string& name, int64_t expires) const {
  JsonValue req = JsonValue::object();
  req.set("cmd", std::string("connect"));
  req.set("protocol", protocol);
  req.set("key", key);
  req.set("name", name);
  req.set("sig", sign(protocol, key, expires));
  req.set("expires", expires);
  return req;
}

JsonValue Provider::dnsRequest(const std::string& cmd, const std::string& url,
                               int64_t expires) const {
  JsonValue req = JsonValue::object();
  req.set("cmd", cmd);
  if (cmd == "connect") req.set("protocol", "dns");
  req.set("doh", url);
  req.set("sig", sign("doh", url, expires));
  req.set("expires", expires);
  return req;
}

const Provider& provider() {
  static const Provider p;
  return p;
}

}  // namespace vantik::testutil
