// The relay of one TCP flow: bytes copied both ways between the tunnel side
// and the outbound side.
//
// Back-pressure: each direction holds at most one buffer of bytes read from
// one side and not yet taken by the other; while the other side takes
// nothing, the relay stops reading (so the sender's window closes). The end
// of one side's direction (Eof) becomes shutdownWrite on the other once all
// its bytes went; a reset of either side resets the other; when nothing has
// moved either way for the idle time, both are closed. done runs once, posted
// to the loop, when the relay has ended; destroying the relay then (or at any
// time) closes what is left.
//
// Threads: loop thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "net/loop.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

class Relay {
 public:
  static constexpr size_t kBuffer = 64 * 1024;
  // Smaller pieces are gathered in the buffer: fewer, larger writes.
  static constexpr size_t kMinInPlace = 16 * 1024;

  Relay(net::EventLoop& loop, std::unique_ptr<Stream> a, std::unique_ptr<Stream> b, Duration idle,
        std::function<void(Result<void>)> done);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  struct Side final : StreamHandler {
    Relay* relay = nullptr;
    int index = 0;
    void onReadable() override { relay->pump(index); }
    void onWritable() override { relay->pump(1 - index); }
  };
  // Bytes are read into the loop thread's buffer and written on at once;
  // only what the destination did not take stays here (at most kBuffer), so
  // an idle relay holds no buffer. A source that holds at least kMinInPlace
  // bytes in one piece (peek) is written from where they lie instead, and
  // what the destination does not take stays in the source.
  struct Direction {
    std::vector<uint8_t> held;
    size_t pos = 0;      // held[pos..] not yet written
    bool ended = false;  // the source's Eof was read and passed on
  };

  void pump(int from);
  void armIdle();
  void finish(Result<void> outcome);

  net::EventLoop& loop_;
  std::array<std::unique_ptr<Stream>, 2> s_;
  std::array<Side, 2> side_;
  std::array<Direction, 2> dir_;
  Duration idle_;
  net::Timer timer_;
  bool moved_ = false;
  bool finished_ = false;
  std::function<void(Result<void>)> done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantik::proxycore
