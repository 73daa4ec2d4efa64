#include "proxycore/config/settings.h"

namespace vantik::proxycore::config {

bool isSs2022(SsMethod m) {
  return m == SsMethod::Blake3Aes128Gcm || m == SsMethod::Blake3Aes256Gcm ||
         m == SsMethod::Blake3ChaCha20Poly1305;
}

size_t ssKeySize(SsMethod m) {
  return m == SsMethod::Aes128Gcm || m == SsMethod::Blake3Aes128Gcm ? 16 : 32;
}

}  // namespace vantik::proxycore::config
