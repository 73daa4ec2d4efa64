// The REALITY side of one connection attempt: a TLS 1.3 client configuration
// whose hello hook seals the session ID and whose certificate hook checks the
// server's HMAC-signed Ed25519 certificate (falling back to the ordinary
// chain check), and what to do once the handshake is over.
//
// Ownership: the configuration's hooks share an Attempt with the caller; the
// Attempt lives as long as either holds it. One attempt per connection, used
// by the thread that drives its Client.
// Errors: a hello without an X25519 share (a browser version before TLS 1.3)
// fails the Client's start() with kNoTls13; a bad server key fails it too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/tls13/client.h"
#include "proxycore/config/settings.h"
#include "proxycore/reality/seal.h"

namespace vantik::proxycore::reality {

inline constexpr const char* kNoTls13 = "the chosen fingerprint does not offer TLS 1.3";

struct Attempt {
  AuthKey authKey{};
  bool sealed = false;
  SessionId plain{};  // what was sealed (for logs and tests)
};

// Seconds since the Unix epoch; replaceable for tests.
using UnixClock = std::function<uint32_t()>;

// The client configuration for one attempt. `addressText` is the server's
// address, used as server name when the settings have none.
Result<net::tls13::ClientConfig> clientConfig(const config::RealitySettings& settings,
                                              const std::string& addressText,
                                              std::shared_ptr<Attempt> attempt,
                                              UnixClock clock = {});

// The key shares of our hellos: X25519, P-256, P-384 and the X25519MLKEM768
// and X25519Kyber768Draft00 hybrids.
net::tls13::KeyShareFactory keyShareFactory();

// The server name the handshake uses.
std::string serverNameOf(const config::RealitySettings& settings, const std::string& addressText);

// What an attempt does once its handshake completed: a verified connection
// carries VLESS; an unverified one starts the crawl as a task of its own,
// waits `failAfter` and fails with `error`.
struct AfterHandshake {
  bool verified = false;
  std::chrono::milliseconds failAfter{0};
  Error error{""};
};
AfterHandshake afterHandshake(const net::tls13::Client& client,
                              const config::RealitySettings& settings);

// How long an attempt that reached an unverified server waits before it
// fails: a draw from the r pair.
std::chrono::milliseconds unverifiedWait(const config::RealitySettings& settings);

}  // namespace vantik::proxycore::reality
