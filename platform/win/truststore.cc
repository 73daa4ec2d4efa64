// The "ROOT" system store through CryptoAPI.
#include "platform/truststore.h"

#include <windows.h>
// After windows.h, whose types it needs.
#include <wincrypt.h>

#include <cstring>

#include "platform/oserror.h"

namespace vantik::platform {
namespace {

bool validNow(const CERT_INFO* info) {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return ::CompareFileTime(&now, &info->NotBefore) >= 0 &&
         ::CompareFileTime(&now, &info->NotAfter) <= 0;
}

// Whether the certificate's usages (its extension and the store's properties
// together) include server authentication; no restriction at all counts.
bool forServers(PCCERT_CONTEXT c) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(c, 0, nullptr, &size)) {
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!::CertGetEnhancedKeyUsage(c, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // Good for every usage, or for none.
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::vector<uint8_t>>> systemRootCertificates() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return osError("open the ROOT store", static_cast<int>(::GetLastError()));
  std::vector<std::vector<uint8_t>> out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(store, c)) != nullptr) {
    if ((c->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !validNow(c->pCertInfo) ||
        !forServers(c)) {
      continue;
    }
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace vantik::platform
