// The server's side of the Vision flow, for the VLESS test server: relays a
// TCP connection whose payload both ways starts as Vision blocks, watches
// the inner TLS traffic, and leaves the REALITY session for the plain socket
// in each direction where the blocks end with command 2 (the client's
// direction when the client's block says so; its own once the inner server
// chose TLS 1.3 with a suite that may go direct and sent a batch of whole
// application-data records). Written apart from the client's code, so that
// each checks the other.
// Threads: the calling connection thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/testutil/realityserver.h"

namespace vantik::testutil {

struct VisionCounters {
  std::atomic<int> clientDirect{0};  // connections whose client's blocks ended with command 2
  std::atomic<int> clientEnded{0};   // ... with command 1
  std::atomic<int> serverDirect{0};  // connections where this server's blocks ended with command 2
  std::atomic<int> serverEnded{0};   // ... with command 1
};

// The blocks of one connection, both ways.
class VisionBlocks {
 public:
  explicit VisionBlocks(const std::array<uint8_t, 16>& id);
  ~VisionBlocks();
  // The payload in the client's bytes of one read.
  std::vector<uint8_t> fromClient(const std::vector<uint8_t>& got);
  bool clientBlocks() const;  // the client's blocks may still come
  bool clientDirect() const;  // the client's blocks ended with command 2
  // What goes to the client for one batch from the destination (blocks of
  // at most 8000 bytes); command: that of its last block (0 also when
  // blocks are over).
  std::vector<uint8_t> toClient(const uint8_t* p, size_t n, uint8_t* command);
  bool serverBlocks() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// dest: the connected socket to the destination; first: the payload that
// came after the request header; response: the response header to send.
// Returns when either side ends.
void serveVision(RealitySession& s, int dest, std::vector<uint8_t> first,
                 const std::array<uint8_t, 16>& id, const std::vector<uint8_t>& response,
                 VisionCounters& counters);

}  // namespace vantik::testutil
