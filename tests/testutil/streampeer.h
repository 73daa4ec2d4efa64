// A server that streams bytes to each client, in a network namespace of the
// test internet, and a client that tells how its stream ended: a connection
// that is busy when a fault strikes (faultproxy.h). Linux only.
//
// Threads: the server runs one thread of its own, which has joined the
// namespace and owns its sockets. A client belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vantik::testutil {

// Sends `chunk` bytes every `every` to each client on listenAddr:port in the
// named namespace, for at most `limit` per client, until the client goes.
class StreamServer {
 public:
  StreamServer(const std::string& netns, const std::string& listenAddr, uint16_t port,
               size_t chunk = 1024, std::chrono::milliseconds every = std::chrono::milliseconds(50),
               std::chrono::seconds limit = std::chrono::seconds(60));
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  bool ok() const;
  int accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// How a client's read of a stream ended.
enum class StreamEnd { Data, Closed, Reset, Silent, Error };
const char* streamEndName(StreamEnd e);

// A TCP client of the calling thread's namespace.
class StreamClient {
 public:
  // Connects to addr:port within the time; ok() tells whether it did.
  StreamClient(const std::string& addr, uint16_t port,
               std::chrono::milliseconds within = std::chrono::milliseconds(5000));
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads what comes for `window`: Data when anything came, else how the
  // connection ended (Closed, Reset, Error) or Silent.
  StreamEnd readFor(std::chrono::milliseconds window);
  // Reads until the connection ends or `limit` passes (Silent); data that
  // arrives meanwhile is discarded.
  StreamEnd readUntilEnd(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace vantik::testutil
