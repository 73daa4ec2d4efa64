// The relay between two streams, over in-memory stream pairs with small
// bounded buffers: bulk both ways, back-pressure (a side that does not read
// stops the other's writes within fixed bounds), half-close each way, reset,
// and the idle end.
#include "proxycore/relay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/loop.h"

namespace vantik::proxycore {
namespace {

// One end of an in-memory stream pair: what it reads is what the peer wrote,
// at most cap bytes waiting, in one piece (peek) when `inPlace`.
// Notifications are posted to the loop.
class PipeEnd final : public Stream {
 public:
  PipeEnd(net::EventLoop& loop, size_t cap, bool inPlace = false)
      : loop_(loop), cap_(cap), inPlace_(inPlace) {}
  ~PipeEnd() override {
    close();
    if (peer != nullptr) peer->peer = nullptr;
    *alive_ = false;
  }
  PipeEnd* peer = nullptr;

  void setHandler(StreamHandler* h) override {
    handler_ = h;
    if (h != nullptr && (!in_.empty() || end_)) notify(true);
  }
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return Error("closed", ErrorKind::Closed);
    if (in_.empty()) {
      if (end_) return *end_;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    consume(n);
    return n;
  }
  std::span<const uint8_t> peek() override {
    if (!inPlace_ || closed_) return {};
    return in_;
  }
  void consume(size_t n) override {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(n));
    if (peer != nullptr && n > 0) peer->notify(false);
  }
  Result<size_t> write(std::span<const uint8_t> data) override {
    if (closed_ || shut_) return Error("closed", ErrorKind::Closed);
    if (peer == nullptr || peer->closed_) return resetError();
    size_t n = std::min(data.size(), peer->cap_ - peer->in_.size());
    peer->in_.insert(peer->in_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    written += n;
    if (n > 0) peer->notify(true);
    return n;
  }
  void shutdownWrite() override {
    if (shut_ || closed_) return;
    shut_ = true;
    if (peer != nullptr && !peer->end_) {
      peer->end_ = Error("end", ErrorKind::Eof);
      peer->notify(true);
    }
  }
  void reset() override {
    if (closed_) return;
    if (peer != nullptr && !peer->end_) {
      peer->end_ = resetError();
      peer->notify(true);
    }
    closed_ = true;
  }
  void close() override {
    shutdownWrite();
    closed_ = true;
  }
  bool isClosed() const { return closed_; }
  size_t written = 0;

 private:
  void notify(bool readable) {
    loop_.post([this, readable, alive = alive_] {
      if (!*alive || handler_ == nullptr || closed_) return;
      if (readable) {
        handler_->onReadable();
      } else {
        handler_->onWritable();
      }
    });
  }
  net::EventLoop& loop_;
  size_t cap_;
  bool inPlace_;
  StreamHandler* handler_ = nullptr;
  std::vector<uint8_t> in_;
  std::optional<Error> end_;
  bool shut_ = false, closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// app <-> (a | relay | b) <-> server, with pipes of `cap` bytes.
struct Rig {
  net::EventLoop loop;
  PipeEnd* app;
  PipeEnd* server;
  std::unique_ptr<PipeEnd> appEnd, serverEnd;
  std::unique_ptr<Relay> relay;
  std::optional<Result<void>> outcome;

  Rig(size_t cap, Duration idle, bool inPlace = false) {
    appEnd = std::make_unique<PipeEnd>(loop, cap);
    auto a = std::make_unique<PipeEnd>(loop, cap, inPlace);
    auto b = std::make_unique<PipeEnd>(loop, cap, inPlace);
    serverEnd = std::make_unique<PipeEnd>(loop, cap);
    appEnd->peer = a.get();
    a->peer = appEnd.get();
    serverEnd->peer = b.get();
    b->peer = serverEnd.get();
    app = appEnd.get();
    server = serverEnd.get();
    relay = std::make_unique<Relay>(loop, std::move(a), std::move(b), idle,
                                    [this](Result<void> r) { outcome = r; });
  }
  // Runs the loop until it has nothing left to do for a moment.
  void settle(int ms = 200) {
    auto ctx = withTimeout(Context::background(), std::chrono::milliseconds(ms));
    (void)loop.run(ctx.ctx);
  }
};

std::vector<uint8_t> drain(Stream& s, std::optional<Error>* end = nullptr) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.read(buf);
    if (!n.ok()) {
      if (end != nullptr) *end = n.error();
      break;
    }
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// Small pipes go through the relay's buffer; large ones that keep their bytes
// in one piece are written from where they lie.
struct BulkCase {
  size_t cap;
  bool inPlace;
};
class RelayBulk : public ::testing::TestWithParam<BulkCase> {};

TEST_P(RelayBulk, BackPressureAndBulkBothWays) {
  const size_t cap = GetParam().cap;
  Rig rig(cap, std::chrono::seconds(10), GetParam().inPlace);
  // The server reads nothing yet: the app's writes stop within the buffers.
  std::vector<uint8_t> data(1 << 18);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  size_t sent = 0;
  for (int round = 0; round < 10; ++round) {
    auto n = rig.app->write(std::span(data).subspan(sent));
    ASSERT_TRUE(n.ok());
    sent += *n;
    rig.settle(20);
  }
  EXPECT_LE(sent, cap + (GetParam().inPlace ? 0 : Relay::kBuffer) + cap);

  // Now both sides move everything; the server also sends 300 KB down.
  std::vector<uint8_t> down(100000, 0x5a);
  std::vector<uint8_t> atServer, atApp;
  size_t sentDown = 0;
  std::optional<Error> appEnd, serverEnd;
  for (int round = 0; round < 5000 && (atServer.size() < data.size() || atApp.size() < down.size());
       ++round) {
    if (sent < data.size()) sent += *rig.app->write(std::span(data).subspan(sent));
    if (sentDown < down.size()) sentDown += *rig.server->write(std::span(down).subspan(sentDown));
    if (sent == data.size()) rig.app->shutdownWrite();
    if (sentDown == down.size()) rig.server->shutdownWrite();
    auto s = drain(*rig.server, &serverEnd);
    atServer.insert(atServer.end(), s.begin(), s.end());
    auto a = drain(*rig.app, &appEnd);
    atApp.insert(atApp.end(), a.begin(), a.end());
    (void)rig.loop.run(withTimeout(Context::background(), std::chrono::milliseconds(2)).ctx);
  }
  EXPECT_TRUE(atServer == data);
  EXPECT_EQ(atApp, down);
  rig.settle();
  drain(*rig.server, &serverEnd);
  drain(*rig.app, &appEnd);
  ASSERT_TRUE(serverEnd && appEnd);
  EXPECT_TRUE(serverEnd->is(ErrorKind::Eof));
  EXPECT_TRUE(appEnd->is(ErrorKind::Eof));
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_TRUE(rig.outcome->ok());
}

INSTANTIATE_TEST_SUITE_P(Pipes, RelayBulk,
                         ::testing::Values(BulkCase{1000, false}, BulkCase{40000, true}),
                         [](const auto& info) {
                           return info.param.inPlace ? std::string("InPlace")
                                                     : std::string("Buffered");
                         });

TEST(Relay, HalfCloseEachWay) {
  Rig rig(1000, std::chrono::seconds(10));
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(*rig.app->write(hello), 5u);
  rig.app->shutdownWrite();
  rig.settle();
  std::optional<Error> end;
  EXPECT_EQ(drain(*rig.server, &end).size(), 5u);
  ASSERT_TRUE(end && end->is(ErrorKind::Eof));  // the app's FIN reached the server
  EXPECT_FALSE(rig.outcome.has_value());        // the other way is still open
  const uint8_t reply[] = {'o', 'k'};
  ASSERT_EQ(*rig.server->write(reply), 2u);
  rig.settle();
  EXPECT_EQ(drain(*rig.app).size(), 2u);
  rig.server->shutdownWrite();
  rig.settle();
  end.reset();
  drain(*rig.app, &end);
  ASSERT_TRUE(end && end->is(ErrorKind::Eof));
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_TRUE(rig.outcome->ok());
}

TEST(Relay, ResetCarriedAcross) {
  Rig rig(1000, std::chrono::seconds(10));
  rig.server->reset();
  rig.settle();
  std::optional<Error> end;
  drain(*rig.app, &end);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(isReset(*end));
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_FALSE(rig.outcome->ok());
}

TEST(Relay, IdleEnd) {
  Rig rig(1000, std::chrono::milliseconds(50));
  rig.settle();
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_TRUE(rig.outcome->error().is(ErrorKind::Timeout));
  std::optional<Error> end;
  drain(*rig.app, &end);
  ASSERT_TRUE(end && end->is(ErrorKind::Eof));  // closed in an orderly way
}

}  // namespace
}  // namespace vantik::proxycore
