// Client key shares: one object per offered group holding the private key of
// one handshake. X25519, P-256 and P-384 come from OpenSSL; further groups
// plug in through a KeyShareFactory; makeKeyShare adds the X25519MLKEM768
// hybrid.
// Single-threaded; the private key is freed with the object.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "net/tls13/wire.h"

namespace vantik::net::tls13 {

enum Group : uint16_t {
  kSecp256r1 = 0x0017,
  kSecp384r1 = 0x0018,
  kX25519 = 0x001d,
  kX25519MlKem768 = 0x11ec,
  kX25519Kyber768Draft00 = 0x6399,
};

class KeyShare {
 public:
  virtual ~KeyShare() = default;
  virtual uint16_t group() const = 0;
  // The key_exchange field of the client's KeyShareEntry.
  virtual ByteView publicShare() const = 0;
  // The shared secret from the server's key_exchange; an error (alert
  // illegal_parameter) when the server's share is malformed.
  virtual Result<Bytes> sharedSecret(ByteView serverShare) = 0;
  // The raw X25519 private key, for X25519 and hybrids that contain it.
  virtual std::optional<std::array<uint8_t, 32>> x25519Private() const { return std::nullopt; }
};

using KeyShareFactory = std::function<Result<std::unique_ptr<KeyShare>>(uint16_t group)>;

// X25519, P-256 and P-384; an error for any other group.
Result<std::unique_ptr<KeyShare>> makeClassicKeyShare(uint16_t group);
// The classic groups and X25519MLKEM768 (ML-KEM-768 of base/crypto); the
// factory a client uses when its configuration names none.
Result<std::unique_ptr<KeyShare>> makeKeyShare(uint16_t group);

}  // namespace vantik::net::tls13
