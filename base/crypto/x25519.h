// X25519 (RFC 7748) through OpenSSL: key pairs and the shared secret.
//
// Threads: all functions may be called from any thread.
// Errors: a peer key of the wrong size, an all-zero shared secret (a low-order
// peer key, refused as RFC 8446 section 7.4.2 requires) and a failing
// random generator are errors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vantik::crypto {

using X25519Key = std::array<uint8_t, 32>;

// A fresh private key (secret) and its public key.
Result<void> x25519Generate(X25519Key& privateKey, X25519Key& publicKey);

// The public key of a private key.
Result<X25519Key> x25519PublicKey(std::span<const uint8_t, 32> privateKey);

// X25519(privateKey, peerPublic): the 32-byte shared secret (secret).
Result<X25519Key> x25519(std::span<const uint8_t, 32> privateKey,
                         std::span<const uint8_t> peerPublic);

}  // namespace vantik::crypto
