// The roots of trust for TLS server certificates where the system keeps them
// in a store of its own, for a TLS library that does not read that store.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace vantik::platform {

// The DER encodings of the certificates that the system trusts as roots for
// server authentication. On Windows: those of the "ROOT" system store (the
// machine's and the account's) that are valid now and whose usages include
// server authentication. On Linux: none; the system's store is the bundle at
// OpenSSL's default paths.
Result<std::vector<std::vector<uint8_t>>> systemRootCertificates();

}  // namespace vantik::platform
