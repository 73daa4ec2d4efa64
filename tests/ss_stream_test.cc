// The Shadowsocks stream's read side over a scripted inner stream: what the
// server sent is opened into the reader's buffer across chunks and inner
// reads (or offered in place, peek and consume), and an end met after some
// bytes arrives with the next read, a clean end or (inside a chunk) a reset.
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

}  // namespace
}  // namespace vantik::proxycore::shadowsocks
