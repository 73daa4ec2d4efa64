// The Shadowsocks stream over a scripted inner stream. Read side: what the
// server sent is opened into the reader's buffer across chunks and inner
// reads (or offered in place, peek and consume), and an end met after some
// bytes arrives with the next read, a clean end or (inside a chunk) a reset.
// Write side: what is written reaches the server sealed, whole and in order,
// whether the inner stream takes copies or offers room to seal into.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "proxycore/protocol/shadowsocks/stream.h"

namespace vantik::proxycore::shadowsocks {
namespace {

// Hands out its script one entry per read; an empty script reads as nothing
// waiting. Writes are taken whole. With `offers`, it also offers the bytes of
// its current entry in place (peek), as a socket stream does.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::deque<Result<std::vector<uint8_t>>> script, bool offers = false)
      : script_(std::move(script)), offers_(offers) {}
  void setHandler(StreamHandler*) override {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (script_.empty()) return size_t{0};
    auto& front = script_.front();
    if (!front.ok()) return front.error();  // an end stays
    size_t n = std::min(buf.size(), front->size());
    std::copy_n(front->begin(), n, buf.begin());
    front->erase(front->begin(), front->begin() + static_cast<ptrdiff_t>(n));
    if (front->empty()) script_.pop_front();
    return n;
  }
  std::span<const uint8_t> peek() override {
    if (!offers_ || script_.empty() || !script_.front().ok()) return {};
    return *script_.front();
  }
  void consume(size_t n) override {
    auto& front = *script_.front();
    front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
    if (front.empty()) script_.pop_front();
  }
  Result<size_t> write(std::span<const uint8_t> data) override { return data.size(); }
  void shutdownWrite() override {}
  void reset() override {}
  void close() override {}

 private:
  std::deque<Result<std::vector<uint8_t>>> script_;
  bool offers_;
};

std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// The server's bytes for `data` in pieces of a few sizes, with `cut` sealed
// bytes dropped from the end, then its end.
std::deque<Result<std::vector<uint8_t>>> serverScript(const Cipher& cipher,
                                                      const std::vector<uint8_t>& data,
                                                      size_t cut) {
  auto server = TcpEncoder::create(cipher);
  EXPECT_TRUE(server.ok());
  std::vector<uint8_t> sealed;
  EXPECT_TRUE(server->encode(data, sealed).ok());
  sealed.resize(sealed.size() - cut);
  std::deque<Result<std::vector<uint8_t>>> script;
  for (size_t at = 0, i = 0; at < sealed.size(); ++i) {
    size_t n = std::min<size_t>(sealed.size() - at, i % 2 == 0 ? 30000 : 7);
    script.emplace_back(std::vector<uint8_t>(sealed.begin() + static_cast<ptrdiff_t>(at),
                                             sealed.begin() + static_cast<ptrdiff_t>(at + n)));
    at += n;
  }
  script.emplace_back(Error("end", ErrorKind::Eof));
  return script;
}

struct Case {
  const char* name;
  size_t size;      // payload bytes the server sends
  size_t cut;       // sealed bytes dropped from the end
  bool cleanEnd;    // Eof (else a reset) after the payload that authenticated
  size_t expected;  // payload bytes the reader gets
};

TEST(SsStreamRead, FillsTheBufferThenReportsTheEnd) {
  auto cipher = Cipher::create(config::SsMethod::Aes256Gcm, "stream test");
  ASSERT_TRUE(cipher.ok());
  const Case cases[] = {
      {"several chunks, several inner reads", 100000, 0, true, 100000},
      {"one small chunk", 10, 0, true, 10},
      {"ends inside the last chunk", 40000, 5, false, 40000 - (40000 % 0x3fff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = payload(c.size);
    for (bool offers : {false, true}) {
      SCOPED_TRACE(offers ? "the inner stream offers its bytes in place" : "inner reads");
      auto stream =
          wrapStream(std::make_unique<ScriptedStream>(serverScript(*cipher, data, c.cut), offers),
                     *cipher, SocksAddr{.host = "example.com", .port = 80});
      ASSERT_TRUE(stream.ok());
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(64 * 1024);
      size_t reads = 0;
      Result<size_t> n = size_t{0};
      for (;;) {
        n = (*stream)->read(buf);
        if (!n.ok()) break;
        ASSERT_GT(*n, 0u) << "nothing waiting before the end";
        ++reads;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      EXPECT_EQ(got.size(), c.expected);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      // Everything waiting goes in as few reads as the buffer allows.
      EXPECT_EQ(reads, (c.expected + buf.size() - 1) / buf.size());
      EXPECT_EQ(n.error().is(ErrorKind::Eof), c.cleanEnd) << n.error().message();
      EXPECT_EQ(isReset(n.error()), !c.cleanEnd);
      // The end stays.
      auto again = (*stream)->read(buf);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().is(ErrorKind::Eof), c.cleanEnd);
    }
  }
}

// A reader that takes the opened bytes in place, as the relay does: parts of
// what peek offers, and small reads in between, see every byte once and in
// order, and the end after the last.
TEST(SsStreamPeek, OffersOpenedBytesInPlace) {
  auto cipher = Cipher::create(config::SsMethod::ChaCha20Poly1305, "stream test");
  ASSERT_TRUE(cipher.ok());
  const Case cases[] = {
      {"several chunks", 200000, 0, true, 200000},
      {"ends inside the last chunk", 40000, 5, false, 40000 - (40000 % 0x3fff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = payload(c.size);
    for (bool offers : {false, true}) {
      auto stream =
          wrapStream(std::make_unique<ScriptedStream>(serverScript(*cipher, data, c.cut), offers),
                     *cipher, SocksAddr{.host = "example.com", .port = 80});
      ASSERT_TRUE(stream.ok());
      std::vector<uint8_t> got;
      uint8_t small[100];
      for (int turn = 0;; ++turn) {
        std::span<const uint8_t> in = (*stream)->peek();
        if (in.empty() || turn % 5 == 4) {
          auto n = (*stream)->read(small);
          if (!n.ok()) {
            EXPECT_EQ(n.error().is(ErrorKind::Eof), c.cleanEnd) << n.error().message();
            EXPECT_EQ(isReset(n.error()), !c.cleanEnd);
            break;
          }
          ASSERT_GT(*n, 0u) << "nothing waiting before the end";
          got.insert(got.end(), small, small + *n);
          continue;
        }
        const size_t take = turn % 2 == 0 ? in.size() : in.size() / 2 + 1;
        got.insert(got.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
        (*stream)->consume(take);
      }
      EXPECT_EQ(got.size(), c.expected);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      EXPECT_TRUE((*stream)->peek().empty());
    }
  }
}

// Takes at most `budget` bytes until refill(), by copy or (when it offers
// room) sealed in place, and keeps them.
class SinkStream final : public Stream {
 public:
  enum class Room { Never, Always, Alternate };
  SinkStream(Room room, std::vector<uint8_t>& sent) : room_(room), sent_(sent) {}
  void refill(size_t budget) { budget_ = budget; }
  void setHandler(StreamHandler*) override {}
  Result<size_t> read(std::span<uint8_t>) override { return size_t{0}; }
  Result<size_t> write(std::span<const uint8_t> data) override {
    const size_t n = std::min(data.size(), budget_);
    sent_.insert(sent_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    budget_ -= n;
    return n;
  }
  std::span<uint8_t> writeRoom(size_t size) override {
    const bool offer = room_ == Room::Always || (room_ == Room::Alternate && turn_++ % 2 == 0);
    if (!offer || size > budget_) return {};
    offered_ = size;
    sent_.resize(sent_.size() + size, 0xee);
    return std::span(sent_).last(size);
  }
  void commitWrite(size_t n) override {
    EXPECT_LE(n, offered_);
    sent_.resize(sent_.size() - (offered_ - n));
    budget_ -= n;
    offered_ = 0;
  }
  void shutdownWrite() override {}
  void reset() override {}
  void close() override {}

 private:
  Room room_;
  std::vector<uint8_t>& sent_;
  size_t budget_ = 0, offered_ = 0, turn_ = 0;
};

TEST(SsStreamWrite, SealsEveryByteInOrderWhetherCopiedOrSealedInPlace) {
  auto cipher = Cipher::create(config::SsMethod::ChaCha20Poly1305, "stream test");
  ASSERT_TRUE(cipher.ok());
  const auto data = payload(700000);
  const SocksAddr to{.host = "example.com", .port = 80};
  struct {
    const char* name;
    SinkStream::Room room;
  } const cases[] = {
      {"copies only", SinkStream::Room::Never},
      {"room whenever it fits", SinkStream::Room::Always},
      {"room every other time", SinkStream::Room::Alternate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sent;
    auto sinkOwned = std::make_unique<SinkStream>(c.room, sent);
    SinkStream* sink = sinkOwned.get();
    sink->refill(1 << 20);
    auto stream = wrapStream(std::move(sinkOwned), *cipher, to);
    ASSERT_TRUE(stream.ok());
    // Writes of several sizes; the inner stream takes between 1 and 100,000
    // bytes between writes, so sealed bytes are often left waiting.
    static constexpr size_t kSizes[] = {1, 1500, 65536, 100000, 16383, 16384};
    static constexpr size_t kBudgets[] = {100000, 1, 70000, 16000, 90000};
    size_t at = 0;
    for (size_t turn = 0; at < data.size(); ++turn) {
      ASSERT_LT(turn, 10000u) << "no progress at " << at;
      sink->refill(kBudgets[turn % std::size(kBudgets)]);
      const size_t size = std::min(kSizes[turn % std::size(kSizes)], data.size() - at);
      auto n = (*stream)->write(std::span(data).subspan(at, size));
      ASSERT_TRUE(n.ok()) << n.error().message();
      at += *n;
    }
    // Drain what waits.
    sink->refill(1 << 20);
    ASSERT_TRUE((*stream)->write({}).ok());

    TcpDecoder server(*cipher);
    std::vector<uint8_t> opened;
    ASSERT_TRUE(server.decode(sent, opened).ok());
    ASSERT_GE(opened.size(), data.size());
    const size_t header = opened.size() - data.size();
    EXPECT_EQ(opened[0], 3) << "a host name first";
    EXPECT_EQ(header, 1 + 1 + to.host.size() + 2);
    EXPECT_TRUE(
        std::equal(data.begin(), data.end(), opened.begin() + static_cast<ptrdiff_t>(header)));
  }
}

}  // namespace
}  // namespace vantik::proxycore::shadowsocks
