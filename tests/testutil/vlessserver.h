// A VLESS server for tests on top of the REALITY test server: for each
// session it reads the request header, checks the user ID (an unknown one,
// or a malformed header, closes the connection without a word), then
//   command 1: connects to the destination over TCP, answers the response
//              header and relays both ways;
//   command 2: relays length-prefixed datagrams with the destination;
//   command 3: relays multiplexed UDP frames, each datagram to the frame's
//              destination (the first frame's when it names none), answers
//              tagged with their source.
// With the flow "xtls-rprx-vision" a command-1 payload is relayed by
// serveVision (visionserver.h) and command-3 frames travel in Vision blocks
// (command 2 is not served under that flow).
// Destinations are IPv4 or IPv6 addresses (no domain names). Outgoing
// connections and sockets are bound to sourceAddress when given and of the
// destination's family (so that a destination sees the server's address);
// the system chooses the source otherwise. A UDP flow's socket has the
// family of its first destination; datagrams to the other family are dropped.
// Threads: those of the REALITY server, one per connection.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/testutil/realityserver.h"
#include "tests/testutil/visionserver.h"

namespace vantik::testutil {

struct VlessServerOptions {
  RealityServerOptions reality;  // onSession is set by the server
  std::vector<std::array<uint8_t, 16>> users;
  std::string sourceAddress;  // empty: the system's choice
  // A response header extension to send (for tests of the client's reader).
  std::vector<uint8_t> responseExtension;
  uint8_t responseVersion = 0;
};

class VlessTestServer {
 public:
  explicit VlessTestServer(VlessServerOptions o);
  uint16_t port() const { return reality_->port(); }
  bool listening() const { return reality_->listening(); }
  const RealityTestServer& reality() const { return *reality_; }
  // Requests refused for their user ID; requests served, by command.
  int refused() const { return refused_; }
  int served(int command) const { return served_[size_t(command) & 3]; }
  // What the Vision connections did.
  const VisionCounters& vision() const { return vision_; }

 private:
  void serve(RealitySession& s);
  VlessServerOptions o_;
  std::atomic<int> refused_{0};
  std::array<std::atomic<int>, 4> served_{};
  VisionCounters vision_;
  std::unique_ptr<RealityTestServer> reality_;  // last: its threads use the rest
};

}  // namespace vantik::testutil
