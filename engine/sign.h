// Signed requests: the provider's Ed25519 signature over kind, value and expiry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantik {

using PublicKey = std::array<uint8_t, 32>;

// The key from "signing-public-key.txt" beside the executable, loaded once per
// process (thread-safe); none when the file is missing or malformed.
std::optional<PublicKey> signingKey();

// None when the request may proceed; otherwise an error for the user.
Result<void> verifySigned(std::string_view kind, std::string_view value, int64_t expires,
                          std::string_view sig, int64_t nowUnix);

// Internal entry points, for the engine's tests.
namespace signdetail {
// The key in a key file: trimmed standard Base64 (with padding) of exactly 32
// bytes, line breaks inside skipped; none for anything else or an unreadable file.
std::optional<PublicKey> loadSigningKey(const std::string& path);
// "vantik-sig-v1" LF kind LF value LF expiry-in-decimal.
std::string signedMessage(std::string_view kind, std::string_view value, int64_t expires);
// Plain Ed25519 (RFC 8032: no context, no pre-hashing) over message.
bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);
// verifySigned with the key given in place of signingKey().
Result<void> verifySignedWith(const std::optional<PublicKey>& key, std::string_view kind,
                              std::string_view value, int64_t expires, std::string_view sig,
                              int64_t nowUnix);
}  // namespace signdetail

}  // namespace vantik
