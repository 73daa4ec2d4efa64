// The provider's signing key, made for one test run: the text of its public
// key file and signatures over requests as the provider's server list signs
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vantik::testutil {

class Provider {
 public:
  Provider();
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The text of signing-public-key.txt: the public key in standard Base64.
  std::string publicKeyFile() const;
  // The signature over "vantik-sig-v1\n<kind>\n<value>\n<expires>" in
  // standard Base64; empty when signing fails.
  std::string sign(std::string_view kind, std::string_view value, int64_t expires) const;

  // Signed requests: "connect" (protocol, key, name) of a proxied tunnel,
  // and a DNS-only cmd ("connect" or "dns_update") for a DoH URL.
  JsonValue connectRequest(const std::string& protocol, const std::string& key,
                           const std::string& name, int64_t expires) const;
  JsonValue dnsRequest(const std::string& cmd, const std::string& url, int64_t expires) const;

 private:
  EVP_PKEY* key_;
};

// One key for the whole test program.
const Provider& provider();

}  // namespace vantik::testutil
