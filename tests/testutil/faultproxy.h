// Faults between a client and a real TCP server, for tests: a proxy that
// listens on an address in a network namespace (the test internet's, see
// topology.h) in front of the server and, on command, delays, cuts, resets,
// silences or refuses connections, the open ones mid-stream and new ones.
// Linux only.
//
// Threads: each object runs one thread of its own, which has joined the
// namespace and owns every socket; the methods may be called from any
// thread. Errors: ok() is false (why() says why) when the thread could not
// join the namespace or listen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vantik::testutil {

enum class Fault {
  None,       // forward both ways
  Delay,      // forward every chunk only after the delay
  Cut,        // end each connection with FIN (both sides), new ones at once
  Reset,      // end each connection with RST (SO_LINGER 0), new ones at once
  Blackhole,  // forward nothing and keep the sockets open; held data moves on when it clears
  Refuse,     // stop listening: new connections are refused (open ones keep going)
};

const char* faultName(Fault f);

class FaultProxy {
 public:
  // Listens on listenAddr:listenPort (IPv4) inside the named network
  // namespace (under /run/netns; empty: the caller's) and connects each
  // client to upstreamAddr:upstreamPort from there.
  FaultProxy(const std::string& netns, const std::string& listenAddr, uint16_t listenPort,
             const std::string& upstreamAddr, uint16_t upstreamPort);
  // Closes every connection and stops the thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool ok() const;
  std::string why() const;

  // The fault for open connections (at once) and new ones, until the next
  // call. delay is for Fault::Delay.
  void set(Fault f, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Connections accepted so far, and those open now.
  int accepted() const;
  int open() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantik::testutil
