#include "tests/testutil/testca.h"

#include "base/format.h"
#include "tests/testutil/shell.h"

namespace vantik::testutil {

std::string TestCA::make(const std::string& dir, const std::string& name,
                         const std::string& commonName) {
  Ran r = run(
      format("cd %q && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-keyout %s.key -out %s.crt -days 2 -subj %q",
             dir, name, name, "/CN=" + commonName));
  if (r.status != 0) return "openssl failed: " + r.out;
  dir_ = dir;
  name_ = name;
  cert_ = dir + "/" + name + ".crt";
  return "";
}

namespace {

const char* newKeyArgs(KeyType k) {
  switch (k) {
    case KeyType::P384:
      return "ec -pkeyopt ec_paramgen_curve:secp384r1";
    case KeyType::Rsa2048:
      return "rsa:2048";
    case KeyType::Ed25519:
      return "ed25519";
    case KeyType::P256:
      break;
  }
  return "ec -pkeyopt ec_paramgen_curve:prime256v1";
}

}  // namespace

std::string TestCA::issue(const std::vector<std::string>& dnsNames, const std::string& file,
                          ServerCert* out, KeyType key) const {
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  Ran r =
      run(format("cd %q && printf 'subjectAltName=%s\\nextendedKeyUsage=serverAuth\\n' > %s.ext && "
                 "openssl req -newkey %s -nodes -keyout %s.key "
                 "-out %s.csr -subj /CN=%s && "
                 "openssl x509 -req -in %s.csr -CA %s.crt -CAkey %s.key -CAcreateserial -days 2 "
                 "-extfile %s.ext -out %s.crt",
                 dir_, san, file, newKeyArgs(key), file, file, dnsNames.at(0), file, name_, name_,
                 file, file));
  if (r.status != 0) return "openssl failed: " + r.out;
  if (out != nullptr) *out = {dir_ + "/" + file + ".crt", dir_ + "/" + file + ".key"};
  return "";
}

}  // namespace vantik::testutil
