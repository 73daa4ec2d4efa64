// The Vision blocks without I/O: the padding ranges, the cut of a large
// buffer, the writer's end of blocks for TLS 1.3 (direct), a cipher suite
// that may not go direct, TLS 1.2 and traffic that is not TLS, and the
// reader's plain payload, split headers and direct switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxycore/protocol/vless/vision.h"

namespace vantik::proxycore::vless {
namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kId = {0x0f, 0x2a, 0x6d, 0x8e, 0x11, 0x11, 0x42, 0x22,
                                     0x83, 0x33, 0x94, 0x44, 0x55, 0x55, 0x66, 0x66};

struct Block {
  bool id = false;
  uint8_t command = 0;
  Bytes content;
  size_t padding = 0;
  bool zeroPadding = true;
};

// Parses a writer's output as blocks; `rest` gets what follows the block
// that ended them.
std::vector<Block> parseBlocks(const Bytes& out, Bytes* rest = nullptr) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < out.size()) {
    Block b;
    if (blocks.empty() && out.size() >= 16 && std::equal(kId.begin(), kId.end(), out.begin())) {
      b.id = true;  // the first block that a side sends
      at += 16;
    }
    if (out.size() - at < 5) {
      ADD_FAILURE() << "a block header is cut";
      return blocks;
    }
    b.command = out[at];
    const size_t len = size_t(out[at + 1]) << 8 | out[at + 2];
    b.padding = size_t(out[at + 3]) << 8 | out[at + 4];
    at += 5;
    if (out.size() - at < len + b.padding) {
      ADD_FAILURE() << "a block is cut";
      return blocks;
    }
    b.content.assign(out.begin() + long(at), out.begin() + long(at + len));
    at += len;
    b.zeroPadding = std::all_of(out.begin() + long(at), out.begin() + long(at + b.padding),
                                [](uint8_t v) { return v == 0; });
    at += b.padding;
    blocks.push_back(b);
    if (b.command != 0) break;
  }
  if (rest != nullptr) rest->assign(out.begin() + long(at), out.end());
  return blocks;
}

// A TLS application-data record with n bytes of body.
Bytes appRecord(size_t n, uint8_t fill = 0x5a) {
  Bytes r = {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)};
  r.insert(r.end(), n, fill);
  return r;
}

Bytes clientHello() {
  Bytes h = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01};
  h.resize(5 + 0x40, 0x11);
  return h;
}

// A ServerHello record: TLS 1.3 (supported_versions 0x0304) or TLS 1.2
// (no such extension), with the cipher suite.
Bytes serverHello(uint16_t suite, bool tls13) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x42);  // random
  body.push_back(32);                 // session ID
  body.insert(body.end(), 32, 0x24);
  body.insert(body.end(), {uint8_t(suite >> 8), uint8_t(suite), 0});
  Bytes ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};  // key_share
  ext.insert(ext.end(), 32, 0x77);
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.insert(body.end(), {uint8_t(ext.size() >> 8), uint8_t(ext.size())});
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes hs = {0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

uint32_t lowest(uint32_t) { return 0; }
uint32_t highest(uint32_t n) { return n - 1; }

TEST(Vision, TimedOutFirstPayloadIsOneLongPaddedBlock) {
  for (auto random : {lowest, highest}) {
    VisionTraffic t;
    VisionWriter w(t, kId, random);
    Bytes out;
    w.write({}, out);
    auto blocks = parseBlocks(out);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].id);
    EXPECT_EQ(blocks[0].command, 0);
    EXPECT_TRUE(blocks[0].content.empty());
    EXPECT_EQ(blocks[0].padding, random == lowest ? 900u : 1399u);
    EXPECT_TRUE(blocks[0].zeroPadding);
    EXPECT_TRUE(w.blocks());
    EXPECT_EQ(t.remainingInspect, kVisionInspect);  // nothing to inspect

    // The user ID goes on the first block only; short padding for traffic
    // that is not (yet) TLS.
    out.clear();
    w.write(Bytes{'h', 'i'}, out);
    EXPECT_EQ(out[0], 0);  // command, no ID
    EXPECT_EQ(size_t(out[3]) << 8 | out[4], random == lowest ? 0u : 255u);
  }
}

TEST(Vision, LargeBuffersAreCutAtTheLastRecordHeader) {
  struct Case {
    const char* name;
    Bytes batch;
    std::vector<size_t> contents;
  } cases[] = {
      {"header at 4000 in 8180 bytes", cat({appRecord(3995), appRecord(4175)}), {4000, 4180}},
      {"no header: cut at 4096", Bytes(8180, 0x33), {4096, 4084}},
      {"header too close to the start", cat({Bytes(10, 1), appRecord(8165)}), {4096, 4084}},
      {"below the limit: one block", Bytes(8170, 0x33), {8170}},
      {"full buffers, each cut", Bytes(2 * 8192 + 5, 0x33), {4096, 4096, 4096, 4096, 5}},
  };
  for (const auto& c : cases) {
    VisionTraffic t;
    VisionWriter w(t, kId, highest);
    Bytes out;
    w.write(c.batch, out);
    auto blocks = parseBlocks(out);
    ASSERT_EQ(blocks.size(), c.contents.size()) << c.name;
    Bytes joined;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].content.size(), c.contents[i]) << c.name << " block " << i;
      EXPECT_EQ(blocks[i].command, 0) << c.name;
      // Every block fits 8192 bytes with the ID and header.
      EXPECT_LE(16 + 5 + blocks[i].content.size() + blocks[i].padding, kVisionBuffer) << c.name;
      joined.insert(joined.end(), blocks[i].content.begin(), blocks[i].content.end());
    }
    EXPECT_EQ(joined, c.batch) << c.name;
  }
}

// The client's side of an inner TLS session: its ClientHello goes out, the
// server's blocks bring the ServerHello, then the client's first
// application data (a whole record) ends the blocks.
TEST(Vision, InnerTlsEndsTheBlocksAsTheServerHelloAllows) {
  struct Case {
    const char* name;
    uint16_t suite;
    bool tls13;
    uint8_t command;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM goes direct", 0x1301, true, 2},
      {"TLS 1.3 ChaCha20 goes direct", 0x1303, true, 2},
      {"TLS 1.3 CCM-8 (0x1305) stays inside", 0x1305, true, 1},
      {"TLS 1.2 stays inside", 0xc02f, false, 1},
  };
  for (const auto& c : cases) {
    VisionTraffic t;
    VisionWriter w(t, kId);
    VisionReader r(t, kId);
    Bytes out;
    w.write(clientHello(), out);
    EXPECT_TRUE(t.isTls) << c.name;

    // The server's first block carries the ServerHello (and more records).
    VisionTraffic server;
    VisionWriter sw(server, kId);
    Bytes fromServer, payload;
    const Bytes hello = cat({serverHello(c.suite, c.tls13), {0x14, 0x03, 0x03, 0, 1, 1}});
    sw.write(hello, fromServer);
    r.read(fromServer, payload);
    EXPECT_EQ(payload, hello) << c.name;
    EXPECT_EQ(t.cipherSuite, c.suite) << c.name;
    EXPECT_EQ(t.remainingInspect, 0) << c.name;  // decided for good
    EXPECT_EQ(t.directAllowed, c.command == 2) << c.name;

    // A batch that is not whole records stays in blocks.
    out.clear();
    w.write(cat({appRecord(40), Bytes{0x17, 0x03}}), out);
    EXPECT_TRUE(w.blocks()) << c.name;

    // Two whole records: the last block ends the blocks.
    out.clear();
    const Bytes data = cat({appRecord(100), appRecord(9000, 0x61)});
    w.write(data, out);
    Bytes rest;
    auto blocks = parseBlocks(out, &rest);
    ASSERT_GE(blocks.size(), 2u) << c.name;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].command, 0) << c.name;
    EXPECT_EQ(blocks.back().command, c.command) << c.name;
    EXPECT_TRUE(rest.empty()) << c.name;
    EXPECT_GE(blocks[0].content.size() + blocks[0].padding, 900u) << c.name;  // long padding
    EXPECT_FALSE(w.blocks()) << c.name;
    EXPECT_EQ(w.switchPending(), c.command == 2) << c.name;

    // Later batches go unchanged.
    out.clear();
    w.write(appRecord(10), out);
    EXPECT_EQ(out, appRecord(10)) << c.name;
  }
}

// Traffic that is not TLS: after the inspected buffers run out, the last
// one is a block of command 1 and the rest of its batch follows plain.
TEST(Vision, TrafficThatIsNotTlsEndsWithCommandOne) {
  VisionTraffic t;
  VisionWriter w(t, kId);
  Bytes out;
  for (int i = 0; i < kVisionInspect - 2; ++i) w.write(Bytes(10, 'a'), out);
  EXPECT_TRUE(w.blocks());
  out.clear();
  // Two buffers, the last two inspected; the first is cut at 4096.
  const Bytes batch(8192 + 100, 'b');
  w.write(batch, out);
  EXPECT_EQ(t.remainingInspect, 0);
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[0], 1);  // no ID: it went with the first block
  const size_t len = size_t(out[1]) << 8 | out[2];
  const size_t padding = size_t(out[3]) << 8 | out[4];
  EXPECT_EQ(len, 4096u);
  EXPECT_LT(padding, 256u);
  EXPECT_EQ(out.size(), 5 + len + padding + (batch.size() - len));
  EXPECT_FALSE(w.blocks());
  EXPECT_FALSE(w.switchPending());
  out.clear();
  w.write(Bytes{'c'}, out);
  EXPECT_EQ(out, Bytes{'c'});
}

TEST(Vision, ReaderTakesPlainPayloadAndSplitBlocks) {
  const Bytes plain(64, 'p');
  {  // A server's first bytes without the user ID are payload.
    VisionTraffic t;
    VisionReader r(t, kId);
    Bytes out;
    r.read(plain, out);
    EXPECT_EQ(out, plain);
    // 20 bytes or less, even with the ID, are payload too.
    const Bytes shortOne(kId.begin(), kId.begin() + 16);
    out.clear();
    r.read(cat({shortOne, Bytes{0, 0, 1, 0}}), out);
    EXPECT_EQ(out.size(), 20u);
  }

  // Blocks fed in every piece size: the payload is the same, and the direct
  // switch comes only once the command-2 block is whole.
  VisionTraffic wt;
  VisionWriter w(wt, kId, highest);
  Bytes blocks;
  const Bytes first(300, 'x');
  w.write(first, blocks);
  const size_t firstEnd = blocks.size();
  wt.isTls = true;
  wt.sawServerHello = true;
  wt.directAllowed = true;
  const Bytes last = appRecord(500);
  w.write(last, blocks);
  ASSERT_TRUE(w.switchPending());
  const Bytes after = {1, 2, 3};  // bytes that follow the last block in its buffer

  for (size_t step : {size_t(21), size_t(22), size_t(25), size_t(64), size_t(4096)}) {
    VisionTraffic t;
    VisionReader r(t, kId);
    Bytes out;
    const Bytes all = cat({blocks, after});
    for (size_t at = 0; at < all.size(); at += step) {
      const size_t n = std::min(step, all.size() - at);
      if (at < blocks.size()) {
        EXPECT_FALSE(r.direct()) << step;  // the command-2 block is not whole yet
      }
      r.read(std::span(all).subspan(at, n), out);
      if (at + n < firstEnd) {
        EXPECT_TRUE(r.blocksExpected()) << step;
      }
    }
    EXPECT_TRUE(r.direct()) << step;
    EXPECT_FALSE(r.blocksExpected()) << step;
    EXPECT_EQ(out, cat({first, last, after})) << step;
  }

  // A header whose command byte (2) has come but not the rest: no switch.
  VisionTraffic t;
  VisionReader r(t, kId);
  Bytes out;
  Bytes head(kId.begin(), kId.end());
  head.insert(head.end(), {0, 0, 5, 0, 0, 'a', 'b', 'c', 'd', 'e', 2});
  r.read(head, out);
  EXPECT_FALSE(r.direct());
  EXPECT_TRUE(r.blocksExpected());
  r.read(Bytes{0, 1, 0, 0, 'z'}, out);
  EXPECT_TRUE(r.direct());
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 'd', 'e', 'z'}));
}

TEST(Vision, CompleteRecordTest) {
  struct Case {
    Bytes batch;
    bool complete;
  } cases[] = {
      {appRecord(1), true},
      {cat({appRecord(10), appRecord(20)}), true},
      {cat({appRecord(10), Bytes{0x17, 0x03, 0x03}}), false},
      {Bytes{0x17, 0x03, 0x03, 0, 0}, false},  // empty record
      {cat({appRecord(10), Bytes{0x16, 0x03, 0x03, 0, 1, 0}}), false},
      {Bytes{0x17, 0x03, 0x03, 0, 10, 1, 2, 3}, false},  // cut short
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(completeRecords(cases[i].batch), cases[i].complete) << i;
  }
}

}  // namespace
}  // namespace vantik::proxycore::vless
