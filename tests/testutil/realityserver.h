// A REALITY server for tests, on 127.0.0.1: it opens the token in each
// ClientHello's session ID with its private key; a good token (known short
// ID, time within two minutes) gets a TLS 1.3 handshake (X25519,
// TLS_AES_128_GCM_SHA256) with an Ed25519 certificate whose signature is the
// HMAC of its key, and then echoes application data; anything else is
// forwarded byte for byte to the real web server at upstreamPort.
// One connection at a time, served on the server's own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vantik::testutil {

struct RealityServerOptions {
  std::array<uint8_t, 32> privateKey{};
  std::vector<std::array<uint8_t, 8>> shortIds;
  uint16_t upstreamPort = 0;
};

class RealityTestServer {
 public:
  explicit RealityTestServer(RealityServerOptions o);
  ~RealityTestServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int forwarded() const { return forwarded_; }

 private:
  void run();
  void serve(int fd);
  RealityServerOptions o_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, forwarded_{0};
  std::thread thread_;
};

}  // namespace vantik::testutil
