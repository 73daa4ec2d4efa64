// A certificate authority made for one test run with openssl, and server
// certificates it signs.
#pragma once

#include <string>
#include <vector>

namespace vantik::testutil {

struct ServerCert {
  std::string cert;  // PEM files
  std::string key;
};

// The key of an issued certificate.
enum class KeyType { P256, P384, Rsa2048, Ed25519 };

class TestCA {
 public:
  // Makes dir/<name>.crt and dir/<name>.key (EC P-256, valid two days) with
  // the subject's common name. Empty on success, else openssl's output.
  std::string make(const std::string& dir, const std::string& name = "ca",
                   const std::string& commonName = "Vantik Test CA");
  // A certificate for serverAuth with these DNS names (the first is also
  // the common name), as dir/<file>.crt and .key.
  std::string issue(const std::vector<std::string>& dnsNames, const std::string& file,
                    ServerCert* out, KeyType key = KeyType::P256) const;

  const std::string& certFile() const { return cert_; }

 private:
  std::string dir_, name_, cert_;
};

}  // namespace vantik::testutil
