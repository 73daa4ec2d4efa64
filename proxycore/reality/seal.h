// The REALITY token in the ClientHello's legacy session ID, and the check of
// the certificate a REALITY server answers with.
//
// The 16 plain bytes are: client version 26.3.27, a zero byte, the Unix time
// in seconds (big-endian, 32 bits) and the 8-byte short ID. They are sealed
// with AES-256-GCM under an authentication key derived (HKDF-SHA256, salt =
// hello random[0..20), info "REALITY") from X25519(client share's private key,
// server public key); nonce = random[20..32), AAD = the whole hello message
// with its session ID still zero. The server proves it opened the token by a
// certificate with an Ed25519 key whose signature field is HMAC-SHA512(auth
// key, that public key).
//
// Threads: pure functions, callable from any thread.
// Errors: a bad server key (low order), a hello without an X25519 private key
// or a message too short for a session ID are errors; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vantik::proxycore::reality {

using AuthKey = std::array<uint8_t, 32>;
using ShortId = std::array<uint8_t, 8>;
using SessionId = std::array<uint8_t, 32>;

inline constexpr size_t kSessionIdOffset = 39;

// The session ID before sealing (bytes 16..31 are zero).
SessionId plainSessionId(uint32_t unixTime, const ShortId& shortId);

// The authentication key from the client's X25519 private key, the server's
// public key and the hello random (32 bytes).
Result<AuthKey> deriveAuthKey(std::span<const uint8_t, 32> clientPrivate,
                              std::span<const uint8_t> serverPublic,
                              std::span<const uint8_t> helloRandom);

// Seals the plain session ID into `message` (the ClientHello handshake
// message, header included): zeroes its session ID, seals with the message as
// AAD and writes the 32 sealed bytes back at offset 39.
Result<void> sealInto(std::span<uint8_t> message, const AuthKey& key,
                      std::span<const uint8_t> helloRandom, const SessionId& plain);

// True when `leafDer` holds an Ed25519 key whose certificate signature equals
// HMAC-SHA512(key, public key).
bool certificateProvesKey(std::span<const uint8_t> leafDer, const AuthKey& key);

}  // namespace vantik::proxycore::reality
