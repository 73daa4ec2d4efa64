// TCP load for the proxy benchmark: servers that run on threads inside a
// named network namespace, and clients in the calling one. Linux only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantik {

// Moves the calling thread into the named network namespace (/var/run/netns).
bool enterNetns(const std::string& netns);
// A non-blocking TCP listener on addr:port (backlog 4096); -1 on failure.
int listenOn(const std::string& addr, uint16_t port);

// Answers each connection's 64-byte request with 64 bytes and closes it
// (one epoll thread).
class AnswerServer {
 public:
  AnswerServer(const std::string& netns, const std::string& addr, uint16_t port);
  ~AnswerServer();
  bool ok() const { return ready_ == 1; }

 private:
  void run(std::string netns, std::string addr, uint16_t port);
  std::atomic<int> ready_{0};  // 1 listening, -1 failed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts connections and holds them open until closeAll.
class HoldServer {
 public:
  HoldServer(const std::string& netns, const std::string& addr, uint16_t port);
  ~HoldServer();
  bool ok() const { return ready_ == 1; }
  size_t count();
  // Waits until n connections are held or the time passed; the count then.
  size_t waitFor(size_t n, std::chrono::milliseconds within);
  void closeAll();

 private:
  void run(std::string netns, std::string addr, uint16_t port);
  std::atomic<int> ready_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

struct ConnLoadResult {
  size_t completed = 0, failed = 0;
  double seconds = 0;
};
// Short connections to addr:port, `parallel` at a time: connect, send 64
// bytes, read the 64-byte answer and the end, close. Stops after `count`
// connections or `limit`, whichever comes first.
ConnLoadResult runConnLoad(const std::string& addr, uint16_t port, int parallel, size_t count,
                           std::chrono::milliseconds limit);

// Open client connections, closed by close() or the destructor.
class HeldConns {
 public:
  HeldConns() = default;
  HeldConns(HeldConns&& o) noexcept : fds_(std::move(o.fds_)) {}
  ~HeldConns() { close(); }
  size_t size() const { return fds_.size(); }
  void close();
  std::vector<int> fds_;
};
// Opens n connections to addr:port (one after the other); those that failed
// are left out.
HeldConns openHeld(const std::string& addr, uint16_t port, size_t n);

}  // namespace vantik
