// A REALITY server for tests: it opens the token in each ClientHello's
// session ID with its private key; a good token (known short ID, time within
// two minutes) gets a TLS 1.3 handshake (X25519, TLS_AES_128_GCM_SHA256) with
// an Ed25519 certificate whose signature is the HMAC of its key, and then the
// decrypted session goes to onSession (by default: application data echoed
// back); anything else is forwarded byte for byte to the real web server at
// upstreamAddress:upstreamPort.
// Many connections at a time, each on a thread of its own; the destructor
// ends them (their sockets are shut down) and waits for them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vantik::testutil {

// One decrypted session, used by one thread.
class RealitySession {
 public:
  virtual ~RealitySession() = default;
  // The connection's socket (to poll on: readable means readSome returns
  // without waiting long).
  virtual int fd() const = 0;
  // Appends the application data of every whole record that has arrived,
  // receiving once when none has: > 0 bytes appended, 0 none yet, -1 at
  // the end of the session or on an error.
  virtual int readSome(std::vector<uint8_t>& out) = 0;
  // The same, but stops after the first record that brings application
  // data (for a peer that may leave the session after any record).
  virtual int readRecord(std::vector<uint8_t>& out) = 0;
  // Whether received bytes wait that no record was opened of yet.
  virtual bool hasUnread() const = 0;
  // Takes those bytes out: the session reads nothing more (the peer left
  // it; the socket carries its bytes unchanged from here on).
  virtual std::vector<uint8_t> takeUnread() = 0;
  // Sends application data; false when the connection is gone.
  virtual bool write(std::span<const uint8_t> data) = 0;
  // The server is being destroyed.
  virtual bool stopping() const = 0;
};

struct RealityServerOptions {
  std::array<uint8_t, 32> privateKey{};
  std::vector<std::array<uint8_t, 8>> shortIds;
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 0;  // 0: any free port
  std::string upstreamAddress = "127.0.0.1";
  uint16_t upstreamPort = 0;
  std::function<void(RealitySession&)> onSession;  // empty: echo
};

class RealityTestServer {
 public:
  explicit RealityTestServer(RealityServerOptions o);
  ~RealityTestServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int forwarded() const { return forwarded_; }
  // Whether the listening socket could be opened.
  bool listening() const { return listen_ >= 0; }

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void run();
  void serve(int fd);
  void reap(bool all);
  RealityServerOptions o_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, forwarded_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vantik::testutil
