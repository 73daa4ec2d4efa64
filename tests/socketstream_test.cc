// The outbound stream over a real loopback TCP connection: a peer sends a
// known pattern (more than the stream buffers) and ends; the stream is read in
// sizes that cross its internal blocks, and in place (peek and consume), with
// pauses that let it fill to its bound, and must give back every byte in
// order, then the end. The other way, a pattern written by copy and filled
// into the stream's room, with the peer pausing so that the stream's bound is
// met, must reach the peer whole and in order.
#include "proxycore/outbound/socketstream.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "net/dialer.h"
#include "net/loop.h"

namespace vantik::proxycore {
namespace {

using namespace std::chrono_literals;

uint8_t patternAt(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// Dials port on loopback from the loop's thread and hands the connected
// stream, with the function that stops the loop, to ready; then runs the loop
// until it is stopped or 30 s have passed. A failed dial fails the test.
Result<void> dialAndRun(net::EventLoop& loop, uint16_t port,
                        const std::function<void(std::unique_ptr<Stream>, CancelFunc)>& ready) {
  net::SystemDialer dialer;
  auto [ctx, stop] = withCancel(Context::background());
  loop.post([&, stop = stop] {
    dialer.dial(loop, Context::background(), IPAddr::from4(std::array<uint8_t, 4>{127, 0, 0, 1}),
                port, 5s, [&, stop](Result<net::TcpSocket> s) {
                  if (!s) {
                    ADD_FAILURE() << s.error().message();
                    stop();
                    return;
                  }
                  ready(makeSocketStream(loop, std::move(*s)), stop);
                });
  });
  auto [limited, release] = withTimeout(ctx, 30s);
  Result<void> ran = loop.run(limited);
  release();
  return ran;
}

// Accepts one connection, writes total pattern bytes to it and closes it.
class PatternPeer {
 public:
  explicit PatternPeer(size_t total)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, total] {
      asio::error_code ec;
      asio::ip::tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      std::vector<uint8_t> data(total);
      for (size_t i = 0; i < total; i++) data[i] = patternAt(i);
      asio::write(s, asio::buffer(data), ec);
      s.close(ec);
    });
  }
  ~PatternPeer() {
    asio::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Reads whatever is waiting in sizes taken in turn from a table; after every
// few wake-ups it stops reading for a moment, so the stream fills up.
class Reader final : public StreamHandler {
 public:
  Reader(net::EventLoop& loop, Stream& s, CancelFunc stop)
      : loop_(loop), s_(s), timer_(loop), stop_(std::move(stop)) {}
  void onReadable() override {
    if (paused_) return;
    static constexpr size_t kSizes[] = {1, 7, 1500, 65535, 65536, 65537, 200000, 300000};
    for (;;) {
      const size_t size = kSizes[turn_ % std::size(kSizes)];
      // Every third turn reads in place, when bytes are held.
      if (turn_++ % 3 == 0) {
        if (auto held = s_.peek(); !held.empty()) {
          held = held.first(std::min(held.size(), size));
          got.insert(got.end(), held.begin(), held.end());
          s_.consume(held.size());
          continue;
        }
      }
      std::vector<uint8_t> buf(size);
      auto r = s_.read(buf);
      if (!r) {
        end = r.error();
        stop_();
        return;
      }
      if (*r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    if (++wakes_ % 4 == 0) {
      paused_ = true;
      timer_.after(20ms, [this](Result<void>) {
        paused_ = false;
        onReadable();
      });
    }
  }
  void onWritable() override {}

  std::vector<uint8_t> got;
  std::optional<Error> end;

 private:
  net::EventLoop& loop_;
  Stream& s_;
  net::Timer timer_;
  CancelFunc stop_;
  size_t turn_ = 0, wakes_ = 0;
  bool paused_ = false;
};

TEST(SocketStream, GivesEveryByteInOrderAcrossBlocksThenTheEnd) {
  constexpr size_t kTotal = 3 * 1024 * 1024 + 12345;
  PatternPeer peer(kTotal);
  net::EventLoop loop;
  std::unique_ptr<Stream> stream;
  std::optional<Reader> reader;
  ASSERT_TRUE(dialAndRun(loop, peer.port(), [&](std::unique_ptr<Stream> s, CancelFunc stop) {
    stream = std::move(s);
    reader.emplace(loop, *stream, std::move(stop));
    stream->setHandler(&*reader);
  }));
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->end.has_value()) << "no end within 30 s, " << reader->got.size() << " read";
  EXPECT_TRUE(reader->end->is(ErrorKind::Eof)) << reader->end->message();
  ASSERT_EQ(reader->got.size(), kTotal);
  for (size_t i = 0; i < kTotal; i++) {
    ASSERT_EQ(reader->got[i], patternAt(i)) << "at byte " << i;
  }
  stream.reset();
}

// Accepts one connection and reads it to its end, pausing now and then so
// that the writer meets its bound; then closes it.
class SinkPeer {
 public:
  SinkPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      asio::error_code ec;
      asio::ip::tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      std::vector<uint8_t> buf(64 * 1024);
      for (size_t reads = 1;; reads++) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        if (reads % 16 == 0) std::this_thread::sleep_for(20ms);
      }
      s.close(ec);
    });
  }
  ~SinkPeer() {
    asio::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What the peer read, once its connection has ended.
  std::vector<uint8_t> wait() {
    thread_.join();
    return std::move(got);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<uint8_t> got;
};

// Writes total pattern bytes in sizes taken in turn from a table, by write()
// and by filling writeRoom (all of it, part of it, none of it), then ends our
// direction; stops once the peer's end arrives.
class Writer final : public StreamHandler {
 public:
  Writer(Stream& s, size_t total, CancelFunc stop) : s_(s), total_(total), stop_(std::move(stop)) {}
  void onReadable() override {
    uint8_t buf[512];
    for (;;) {
      auto r = s_.read(buf);
      if (!r) {
        end = r.error();
        stop_();
        return;
      }
      if (*r == 0) return;
    }
  }
  void onWritable() override { pump(); }
  void pump() {
    static constexpr size_t kSizes[] = {1, 1500, 65536, 100000, 262144, 7};
    while (sent < total_) {
      const size_t size = std::min(kSizes[turn_ % std::size(kSizes)], total_ - sent);
      const size_t way = turn_++ % 4;  // 0: write, 1: room filled, 2: half, 3: none
      if (way != 0) {
        if (auto room = s_.writeRoom(size); !room.empty()) {
          EXPECT_EQ(room.size(), size);
          const size_t fill = way == 1 ? size : way == 2 ? size / 2 : 0;
          for (size_t i = 0; i < size; i++) room[i] = i < fill ? patternAt(sent + i) : 0xee;
          s_.commitWrite(fill);
          sent += fill;
          continue;
        }
      }
      std::vector<uint8_t> chunk(size);
      for (size_t i = 0; i < size; i++) chunk[i] = patternAt(sent + i);
      auto r = s_.write(chunk);
      if (!r) {
        ADD_FAILURE() << r.error().message();
        stop_();
        return;
      }
      sent += *r;
      if (*r < size) return;  // onWritable follows
    }
    s_.shutdownWrite();
  }

  size_t sent = 0;
  std::optional<Error> end;

 private:
  Stream& s_;
  size_t total_;
  CancelFunc stop_;
  size_t turn_ = 0;
};

TEST(SocketStream, SendsEveryByteInOrderWrittenOrFilledInPlace) {
  constexpr size_t kTotal = 3 * 1024 * 1024 + 777;
  SinkPeer peer;
  net::EventLoop loop;
  std::unique_ptr<Stream> stream;
  std::optional<Writer> writer;
  ASSERT_TRUE(dialAndRun(loop, peer.port(), [&](std::unique_ptr<Stream> s, CancelFunc stop) {
    stream = std::move(s);
    writer.emplace(*stream, kTotal, std::move(stop));
    stream->setHandler(&*writer);
    writer->pump();
  }));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->end.has_value()) << "no end within 30 s, " << writer->sent << " taken";
  EXPECT_TRUE(writer->end->is(ErrorKind::Eof)) << writer->end->message();
  stream.reset();
  const std::vector<uint8_t> got = peer.wait();
  ASSERT_EQ(got.size(), kTotal);
  for (size_t i = 0; i < kTotal; i++) {
    ASSERT_EQ(got[i], patternAt(i)) << "at byte " << i;
  }
}

}  // namespace
}  // namespace vantik::proxycore
