#include "net/tls13/certcheck.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "net/tls13/record.h"
#include "platform/truststore.h"

namespace vantik::net::tls13 {
namespace {

Error alertError(uint8_t alert, std::string why) {
  return Error("tls: " + why, ErrorKind::None, alert);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDer(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x != nullptr && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  return X509Ptr(x);
}

}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(store_); }

Result<std::shared_ptr<const TrustStore>> TrustStore::system() {
  // Loaded once per process: the system bundle takes milliseconds to parse.
  static const Result<std::shared_ptr<const TrustStore>> kSystem = loadSystem();
  return kSystem;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::loadSystem() {
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) return Error("tls: out of memory");
  std::shared_ptr<const TrustStore> ts(new TrustStore(s));
  size_t added = 0;
  auto roots = platform::systemRootCertificates();
  if (roots) {
    for (const auto& der : *roots) {
      if (auto x = parseDer(der); x && X509_STORE_add_cert(s, x.get()) == 1) ++added;
    }
    ERR_clear_error();  // a duplicate root is not a failure
  }
  if (added == 0 && X509_STORE_set_default_paths(s) != 1) {
    ERR_clear_error();
    return Error("tls: the system's trust store could not be loaded");
  }
  return ts;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::fromPemFile(const std::string& path) {
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) return Error("tls: out of memory");
  std::shared_ptr<const TrustStore> ts(new TrustStore(s));
  if (X509_STORE_load_file(s, path.c_str()) != 1) {
    ERR_clear_error();
    return Error("tls: cannot load trusted certificates from " + path);
  }
  return ts;
}

Result<void> verifyChain(const TrustStore& roots, const std::vector<Bytes>& chain,
                         std::string_view serverName) {
  if (chain.empty()) return alertError(kDecodeError, "the server sent no certificate");
  X509Ptr leaf = parseDer(chain[0]);
  if (!leaf) return alertError(kBadCertificate, "the server's certificate does not parse");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) {
    if (X509Ptr x = parseDer(chain[i])) sk_X509_push(untrusted, x.release());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string name(serverName);
  int rc = -1;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, roots.store(), leaf.get(), untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    rc = X509_verify_cert(ctx);
  }
  int err = ctx != nullptr ? X509_STORE_CTX_get_error(ctx) : X509_V_ERR_OUT_OF_MEM;
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  ERR_clear_error();
  if (rc == 1) return success();
  uint8_t alert = kBadCertificate;
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      alert = kCertificateExpired;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      alert = kUnknownCa;
      break;
    default:
      break;
  }
  return alertError(alert, std::string("the server's certificate is not valid for ") + name + ": " +
                               X509_verify_cert_error_string(err));
}

Result<void> verifySignature(uint16_t scheme, ByteView leafDer, ByteView content,
                             ByteView signature) {
  X509Ptr leaf = parseDer(leafDer);
  if (!leaf) return alertError(kBadCertificate, "the server's certificate does not parse");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr) return alertError(kBadCertificate, "the certificate's key does not parse");
  const EVP_MD* md = nullptr;
  int keyType = EVP_PKEY_get_base_id(key);
  bool pss = false;
  int wantType = 0;
  const char* curve = nullptr;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256(), wantType = EVP_PKEY_EC, curve = "prime256v1";
      break;
    case 0x0503:
      md = EVP_sha384(), wantType = EVP_PKEY_EC, curve = "secp384r1";
      break;
    case 0x0603:
      md = EVP_sha512(), wantType = EVP_PKEY_EC, curve = "secp521r1";
      break;
    case 0x0804:
      md = EVP_sha256(), wantType = EVP_PKEY_RSA, pss = true;
      break;
    case 0x0805:
      md = EVP_sha384(), wantType = EVP_PKEY_RSA, pss = true;
      break;
    case 0x0806:
      md = EVP_sha512(), wantType = EVP_PKEY_RSA, pss = true;
      break;
    case 0x0809:
      md = EVP_sha256(), wantType = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case 0x080a:
      md = EVP_sha384(), wantType = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case 0x080b:
      md = EVP_sha512(), wantType = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case 0x0807:
      wantType = EVP_PKEY_ED25519;
      break;
    default:
      return alertError(kIllegalParameter, "unsupported signature scheme");
  }
  if (keyType != wantType) {
    return alertError(kIllegalParameter, "the signature scheme does not match the certificate");
  }
  if (curve != nullptr) {
    char group[64] = {};
    size_t n = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &n) != 1 ||
        std::string_view(group) != curve) {
      ERR_clear_error();
      return alertError(kIllegalParameter, "the signature scheme does not match the curve");
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  if (ok) {
    ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(),
                          content.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return alertError(kDecryptError, "the server's CertificateVerify signature is wrong");
  return success();
}

}  // namespace vantik::net::tls13
