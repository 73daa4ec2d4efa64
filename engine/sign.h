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

}  // namespace vantik
