// The ordinary check of a server's certificate chain (the name and the chain
// against trusted roots, through OpenSSL's X.509 verifier) and the
// verification of CertificateVerify signatures.
// A TrustStore is immutable after creation and may be shared across threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls13/wire.h"

typedef struct x509_store_st X509_STORE;

namespace vantik::net::tls13 {

class TrustStore {
 public:
  // The system's roots: those the platform keeps in a store of its own
  // (Windows), otherwise OpenSSL's default locations (the system bundle).
  static Result<std::shared_ptr<const TrustStore>> system();
  // Only the certificates of a PEM file (tests, private deployments).
  static Result<std::shared_ptr<const TrustStore>> fromPemFile(const std::string& path);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  X509_STORE* store() const { return store_; }

 private:
  static Result<std::shared_ptr<const TrustStore>> loadSystem();
  explicit TrustStore(X509_STORE* s) : store_(s) {}
  X509_STORE* store_;
};

// Checks the leaf chain[0] for serverName (a DNS name or an IP address in
// text form) with chain[1..] as intermediates, for TLS server use, now.
// On failure the error's native code is the TLS alert to send.
Result<void> verifyChain(const TrustStore& roots, const std::vector<Bytes>& chain,
                         std::string_view serverName);

// Verifies a TLS 1.3 signature (RFC 8446 section 4.2.3) by the leaf's key.
Result<void> verifySignature(uint16_t scheme, ByteView leafDer, ByteView content,
                             ByteView signature);

}  // namespace vantik::net::tls13
