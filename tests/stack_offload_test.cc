// The stack with segmentation offload, against an in-memory device that cuts
// super-segments and completes checksums as Linux does (deviceCut in
// stack_test.h): the joining itself (SegmentBatcher) on hand-built packets,
// and whole connections through the stack.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "proxycore/stack/segment_batch.h"
#include "tests/stack_test.h"

namespace vantik::proxycore::stacktest {
namespace {

// One TCP segment of the connection from src to dst.
Bytes tcpSeg(const Endpoint& src, const Endpoint& dst, uint32_t seq, uint32_t ack, uint8_t flags,
             size_t payload, uint16_t window = 1000) {
  Bytes l4(20, 0);
  wr16(&l4[0], src.port);
  wr16(&l4[2], dst.port);
  wr32(&l4[4], seq);
  wr32(&l4[8], ack);
  l4[12] = 5 << 4;
  l4[13] = flags;
  wr16(&l4[14], window);
  for (size_t i = 0; i < payload; ++i) l4.push_back(static_cast<uint8_t>(seq + i));
  return ipPacket(src, dst, 6, std::move(l4));
}

// The packet without what a device may change: the IPv4 identification (and
// with it the header checksum), and PSH (a run's PSH goes to its last segment).
Bytes stable(Bytes p) {
  const bool v4 = (p[0] >> 4) == 4;
  if (v4) p[4] = p[5] = p[10] = p[11] = 0;
  const size_t tcp = v4 ? 20 : 40;
  if ((v4 ? p[9] : p[6]) == 6) {
    // The checksum covers PSH: take it out of the sum along with the bit.
    uint32_t sum = rd16(&p[tcp + 16]) + (p[tcp + 13] & PSH);
    p[tcp + 13] &= static_cast<uint8_t>(~PSH);
    wr16(&p[tcp + 16], static_cast<uint16_t>(~fold(sum)));
  }
  return p;
}

TEST(SegmentBatcherTest, JoinsOnlyWhatTheDeviceCutsBackIntoTheSamePackets) {
  const Endpoint a4 = ep("10.0.0.2", 40000), b4 = ep("93.184.216.34", 443);
  const Endpoint c4 = ep("10.0.0.2", 40001);
  const Endpoint a6 = ep("fd00::2", 40000), b6 = ep("2001:db8::1", 443);
  const uint32_t s = 0xfffff000;  // the sequence space wraps inside the run
  const Bytes udp = udpPacket(a4, b4, pattern(300, 7));
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    size_t writes;       // what the device is handed
    size_t superWrites;  // of them, super-segments
  };
  std::vector<Bytes> fifty;
  for (uint32_t i = 0; i < 50; ++i) fifty.push_back(tcpSeg(b4, a4, s + i * 1460, 1, ACK, 1460));
  const Case cases[] = {
      {"a run of full segments",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, a4, s + 1460, 1, ACK | PSH, 1460),
        tcpSeg(b4, a4, s + 2920, 1, ACK, 1460)},
       1,
       1},
      {"a short segment ends the run",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, a4, s + 1460, 1, ACK, 100),
        tcpSeg(b4, a4, s + 1560, 1, ACK, 1460)},
       2,
       1},
      {"a short first segment joins nothing larger",
       {tcpSeg(b4, a4, s, 1, ACK, 100), tcpSeg(b4, a4, s + 100, 1, ACK, 1460)},
       2,
       0},
      {"a gap in the sequence",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, a4, s + 2920, 1, ACK, 1460)},
       2,
       0},
      {"another acknowledgment or window",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, a4, s + 1460, 2, ACK, 1460),
        tcpSeg(b4, a4, s + 2920, 2, ACK, 1460, 999)},
       3,
       0},
      {"FIN, SYN and RST are never joined",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, a4, s + 1460, 1, ACK | FIN, 1460),
        tcpSeg(b4, a4, s, 1, SYN | ACK, 0), tcpSeg(b4, a4, s, 1, RST | ACK, 0)},
       4,
       0},
      {"connections interleaved keep their order",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, c4, s + 1460, 1, ACK, 1460),
        tcpSeg(b4, a4, s + 1460, 1, ACK, 1460)},
       3,
       0},
      {"a pure ACK and a datagram between",
       {tcpSeg(b4, a4, s, 1, ACK, 1460), tcpSeg(b4, a4, s + 1460, 1, ACK, 1460),
        tcpSeg(b4, a4, s + 2920, 1, ACK, 0), udp, tcpSeg(b4, a4, s + 2920, 1, ACK, 1460)},
       4,
       1},
      {"64 KiB at most per super-segment", fifty, 2, 2},
      {"IPv6",
       {tcpSeg(b6, a6, s, 1, ACK, 1440), tcpSeg(b6, a6, s + 1440, 1, ACK, 1440),
        tcpSeg(b6, a6, s + 2880, 1, ACK | PSH, 1000)},
       1,
       1},
  };
  // Pinned: the batcher sends payloads from the caller's buffers, which it
  // keeps (counted here) until they went.
  static std::map<void*, int> pins;
  const SegmentBatcher::Pin pin{[](void* o) { ++pins[o]; }, [](void* o) { --pins[o]; }};
  for (bool pinned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pinned ? ", pinned" : ", copied"));
      std::vector<Bytes> got;
      size_t writes = 0, superWrites = 0;
      pins.clear();
      SegmentBatcher batcher(
          [&](platform::PacketParts parts, const platform::TunOffload& off) {
            const Bytes p = joinParts(parts);
            ++writes;
            if (off.segmentSize != 0) ++superWrites;
            // Every TCP packet leaves its checksum to the device; a datagram
            // keeps its own.
            EXPECT_EQ(off.checksumPartial, (p[0] >> 4) == 4 ? p[9] == 6 : p[6] == 6);
            for (auto& q : deviceCut(p, off)) got.push_back(std::move(q));
          },
          pinned ? pin : SegmentBatcher::Pin{});
      std::vector<Bytes> sent = c.packets;
      for (Bytes& p : sent) {
        // lwIP leaves TCP checksums at zero for the device to finish.
        if (p != udp) wr16(&p[(p[0] >> 4) == 4 ? 36 : 56], 0);
        batcher.push(p, &p);
      }
      batcher.flush();
      for (auto& [owner, count] : pins) EXPECT_EQ(count, 0) << "a buffer still kept";
      if (c.superWrites > 0) {
        EXPECT_EQ(pins.empty(), !pinned) << "payloads kept or copied";
      }
      EXPECT_EQ(writes, c.writes);
      EXPECT_EQ(superWrites, c.superWrites);
      ASSERT_EQ(got.size(), c.packets.size());
      for (size_t i = 0; i < got.size(); ++i) {
        parse(got[i]);  // checksums
        EXPECT_EQ(stable(got[i]), stable(c.packets[i])) << "packet " << i;
      }
    }
  }
}

// A connection with large segments: any of its segments join, and the
// device cuts what was joined into segments of the wire MSS that carry the
// same bytes in order.
TEST(SegmentBatcherTest, LargeSegmentsAreCutToTheWireMss) {
  const Endpoint a4 = ep("10.0.0.2", 40000), b4 = ep("93.184.216.34", 443);
  const uint16_t wire = 1460;
  const uint32_t s = 0xffff0000;
  // Joined: 5000 + 16383 + 700; then 64240 alone; then 300 (another run).
  const size_t sizes[] = {5000, 16383, 700, 64240, 300};
  std::vector<Bytes> packets;
  Bytes stream;
  uint32_t seq = s;
  for (size_t n : sizes) {
    packets.push_back(tcpSeg(b4, a4, seq, 1, ACK, n));
    const Bytes& p = packets.back();
    stream.insert(stream.end(), p.end() - static_cast<long>(n), p.end());
    seq += static_cast<uint32_t>(n);
  }
  static int kept = 0;
  const SegmentBatcher::Pin pin{[](void*) { ++kept; }, [](void*) { --kept; }};
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "copied");
    Bytes got;
    uint32_t next = s;
    size_t writes = 0, cuts = 0;
    SegmentBatcher batcher(
        [&](platform::PacketParts parts, const platform::TunOffload& off) {
          ++writes;
          EXPECT_TRUE(off.checksumPartial);
          const Bytes p = joinParts(parts);
          if (p.size() - 40 > wire) {
            EXPECT_EQ(off.segmentSize, wire);
          }
          for (auto& q : deviceCut(p, off)) {
            const Parsed t = parse(q);  // checks both checksums
            const size_t payload = t.l4.size() - 20;
            EXPECT_LE(payload, wire);
            EXPECT_EQ(rd32(&t.l4[4]), next) << "cut " << cuts;
            next += static_cast<uint32_t>(payload);
            got.insert(got.end(), t.l4.begin() + 20, t.l4.end());
            ++cuts;
          }
        },
        pinned ? pin : SegmentBatcher::Pin{});
    for (Bytes& p : packets) {
      wr16(&p[36], 0);
      batcher.push(p, &p, wire);
    }
    batcher.flush();
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(writes, 3u);
    EXPECT_TRUE(got == stream) << "got " << got.size() << " of " << stream.size();
  }
}

class OffloadStackTest : public StackTest {
 public:
  void SetUp() override { make({}, true); }
};

TEST_F(OffloadStackTest, LargeTransfersLeaveAsSuperSegmentsAndArriveByteExact) {
  struct Run {
    const char* app;
    const char* dest;
    uint16_t mtu;
    uint16_t appMss;
    bool trusted;  // the application's segments come as a device with offloads gives them
  };
  const Run runs[] = {
      {"10.111.222.2", "93.184.216.34", 1500, 1460, false},
      {"fd00::2", "2001:db8:85a3::7334", 1500, 1440, true},
      {"10.111.222.2", "93.184.216.34", 1280, 1000, true},  // the MSS below the MTU's
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(r.dest) + " mtu " + std::to_string(r.mtu));
    tcp_.clear();
    StackOptions o;
    o.mtu = r.mtu;
    make(o, true);
    trustedInput_ = false;
    AppTcp app(*this, ep(r.app, 50000), ep(r.dest, 8080), r.appMss);
    ASSERT_TRUE(app.connect());
    ASSERT_EQ(tcp_.size(), 1u);
    Consumer& c = *tcp_[0];
    trustedInput_ = r.trusted;
    // Uploads as the kernel's super-segments when trusted.
    if (r.trusted) app.sendSegment = 60000;
    Bytes up = pattern(6 << 20, 3), down = pattern(8 << 20, 4);
    app.send(up);
    app.settle();
    EXPECT_TRUE(c.received == up) << "received " << c.received.size() << " of " << up.size();

    writes_ = superWrites_ = 0;
    c.toSend = down;
    c.push();
    app.settle();
    EXPECT_EQ(c.sent, down.size());
    EXPECT_TRUE(app.received == down)
        << "received " << app.received.size() << " of " << down.size();
    EXPECT_LE(app.maxPayload, r.appMss);
    // Most of the download went as super-segments, one write each.
    EXPECT_GT(superWrites_, 0u);
    EXPECT_LT(writes_, down.size() / r.appMss / 8);
  }
}

// A reader falling behind shrinks its window below the large segments queued
// for it: they leave cut to the window at once, not after the persist timer.
TEST_F(OffloadStackTest, LargeSegmentsFollowAShrunkenWindowWithoutWaiting) {
  AppTcp app(*this, ep("10.111.222.2", 50000), ep("93.184.216.34", 8080));
  ASSERT_TRUE(app.connect());
  ASSERT_EQ(tcp_.size(), 1u);
  Consumer& c = *tcp_[0];
  const Bytes down = pattern(1 << 20, 5);
  c.toSend = down;
  c.push();
  app.window = 10000;  // from its first acknowledgment on
  app.settle();        // no time passes: no timer fires
  EXPECT_EQ(c.sent, down.size());
  EXPECT_TRUE(app.received == down) << "received " << app.received.size() << " of " << down.size();
  EXPECT_LE(app.maxPayload, 1460u);
}

TEST_F(OffloadStackTest, APartialChecksumNotVouchedForIsDropped) {
  AppTcp app(*this, ep("10.111.222.2", 50000), ep("93.184.216.34", 8080));
  ASSERT_TRUE(app.connect());
  ASSERT_EQ(tcp_.size(), 1u);
  trustedInput_ = true;  // segments with only the pseudo-header sum
  app.send(pattern(5000, 9), 1);
  app.settle();
  EXPECT_EQ(tcp_[0]->received.size(), 5000u);
  vouched_ = false;  // the same, but input() is not told to trust them
  app.send(pattern(5000, 9), 1);
  app.settle();
  EXPECT_EQ(tcp_[0]->received.size(), 5000u);
}

}  // namespace
}  // namespace vantik::proxycore::stacktest
