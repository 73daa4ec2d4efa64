// The tunnel inbound's TCP/IP stack, UDP side and what it drops, against an
// in-memory packet device (see stack_test.h).
#include <gtest/gtest.h>

#include "tests/stack_test.h"

namespace vantik::proxycore::stacktest {
namespace {

TEST_F(StackTest, UdpFlowsPerFourTupleWithReplies) {
  for (const auto& pr : kPairs) {
    SCOPED_TRACE(pr.dest);
    udp_.clear();
    Endpoint app = ep(pr.app, 5353), dest = ep(pr.dest, 53), app2 = ep(pr.app, 5354);
    feed({udpPacket(app, dest, {1, 2, 3}), udpPacket(app, dest, {4}),
          udpPacket(app2, dest, {5, 6})});
    ASSERT_EQ(udp_.size(), 2u);
    EXPECT_EQ(udp_[0]->flow->info().source, app);
    EXPECT_EQ(udp_[0]->flow->info().destination, dest);
    EXPECT_EQ(udp_[0]->flow->info().inboundTag, "tun");
    EXPECT_EQ(udp_[0]->datagrams, (std::vector<Bytes>{{1, 2, 3}, {4}}));
    EXPECT_EQ(udp_[1]->flow->info().source, app2);
    EXPECT_EQ(udp_[1]->datagrams, (std::vector<Bytes>{{5, 6}}));
    EXPECT_EQ(stack_->udpFlowCount(), 2u);

    // A reply from the destination and one from another address (full cone).
    Endpoint other = pr.dest == kPairs[0].dest ? ep("192.0.2.7", 3478) : ep("2001:db8::7", 3478);
    ASSERT_TRUE(udp_[0]->flow->send(Bytes{9, 8, 7}).ok());
    ASSERT_TRUE(udp_[0]->flow->sendFrom(other, Bytes{6}).ok());
    auto out = take();
    ASSERT_EQ(out.size(), 2u);
    Parsed r = parse(out[0]);
    EXPECT_EQ(r.proto, 17);
    EXPECT_EQ(r.src, dest);
    EXPECT_EQ(r.dst, app);
    EXPECT_EQ(Bytes(r.l4.begin() + 8, r.l4.end()), (Bytes{9, 8, 7}));
    Parsed r2 = parse(out[1]);
    EXPECT_EQ(r2.src, other);
    EXPECT_EQ(r2.dst, app);
  }
}

TEST_F(StackTest, UdpFlowsEndAfterTheIdleTime) {
  StackOptions o;
  o.udpIdleTimeout = std::chrono::seconds(30);
  make(o);
  Endpoint app = ep("10.111.222.2", 6000), dest = ep("198.51.100.1", 7000);
  feed({udpPacket(app, dest, {1})});
  ASSERT_EQ(udp_.size(), 1u);
  ASSERT_TRUE(stack_->nextPoll().has_value());
  advance(std::chrono::seconds(20));
  ASSERT_TRUE(udp_[0]->flow->send(Bytes{2}).ok());  // a reply counts as activity
  advance(std::chrono::seconds(20));
  EXPECT_FALSE(udp_[0]->closed);
  advance(std::chrono::seconds(11));
  EXPECT_TRUE(udp_[0]->closed);
  EXPECT_EQ(stack_->udpFlowCount(), 0u);
  EXPECT_FALSE(udp_[0]->flow->send(Bytes{3}).ok());
  EXPECT_FALSE(stack_->nextPoll().has_value()) << "no timer while nothing is open";
  // The same 4-tuple later starts a new flow.
  feed({udpPacket(app, dest, {4})});
  ASSERT_EQ(udp_.size(), 2u);
  EXPECT_EQ(udp_[1]->datagrams, (std::vector<Bytes>{{4}}));
}

TEST_F(StackTest, FlowsBeyondTheCapAreRefused) {
  StackOptions o;
  o.maxFlows = 3;
  make(o);
  for (const auto& pr : kPairs) {
    SCOPED_TRACE(pr.dest);
    tcp_.clear();
    udp_.clear();
    // Two connections and a UDP flow fill the cap.
    AppTcp a(*this, ep(pr.app, 50100), ep(pr.dest, 443));
    AppTcp b(*this, ep(pr.app, 50101), ep(pr.dest, 443));
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    feed({udpPacket(ep(pr.app, 5000), ep(pr.dest, 53), {1})});
    ASSERT_EQ(udp_.size(), 1u);
    // Beyond it: the SYN is answered with a reset, the datagram dropped,
    // while the flows already open go on.
    AppTcp c(*this, ep(pr.app, 50102), ep(pr.dest, 443));
    EXPECT_FALSE(c.connect());
    EXPECT_TRUE(c.gotRst);
    feed({udpPacket(ep(pr.app, 5001), ep(pr.dest, 53), {2})});
    EXPECT_EQ(udp_.size(), 1u);
    feed({udpPacket(ep(pr.app, 5000), ep(pr.dest, 53), {3})});
    EXPECT_EQ(udp_[0]->datagrams, (std::vector<Bytes>{{1}, {3}}));
    a.send(pattern(100, 1));
    EXPECT_EQ(tcp_[0]->received, pattern(100, 1));
    // A flow that ends makes room for a new one.
    udp_.clear();
    AppTcp d(*this, ep(pr.app, 50103), ep(pr.dest, 443));
    EXPECT_TRUE(d.connect());
    EXPECT_FALSE(d.gotRst);
  }
}

TEST_F(StackTest, LargeUdpRepliesAreFragmentedToTheMtu) {
  Endpoint app = ep("10.111.222.2", 6001), dest = ep("198.51.100.1", 53);
  feed({udpPacket(app, dest, {1})});
  ASSERT_EQ(udp_.size(), 1u);
  Bytes big = pattern(4000, 13);
  take();
  ASSERT_TRUE(udp_[0]->flow->send(big).ok());
  auto out = take();
  ASSERT_GE(out.size(), 3u);
  // Reassemble: offsets in order, the last without "more fragments".
  Bytes whole;
  for (size_t i = 0; i < out.size(); ++i) {
    Parsed p = parse(out[i]);
    EXPECT_TRUE(p.fragment);
    EXPECT_EQ(p.fragOffset, whole.size());
    EXPECT_EQ(p.lastFragment, i + 1 == out.size());
    whole.insert(whole.end(), p.l4.begin(), p.l4.end());
  }
  ASSERT_EQ(whole.size(), 8 + big.size());
  EXPECT_EQ(Bytes(whole.begin() + 8, whole.end()), big);
}

TEST_F(StackTest, MalformedAndForeignPacketsAreDropped) {
  Endpoint app = ep("10.111.222.2", 7000), dest = ep("198.51.100.1", 53);
  Endpoint app6 = ep("fd00::2", 7000), dest6 = ep("2001:db8::1", 53);
  Bytes good = udpPacket(app, dest, {1, 2, 3});
  Bytes good6 = udpPacket(app6, dest6, {1, 2, 3});
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"short IPv4 header", Bytes(good.begin(), good.begin() + 12)},
      {"IPv4 header checksum", with(good, 10, static_cast<uint8_t>(good[10] ^ 1))},
      {"IPv4 total length beyond the packet", Bytes(good.begin(), good.end() - 1)},
      {"UDP checksum", with(good, good.size() - 1, static_cast<uint8_t>(good.back() ^ 1))},
      {"UDP length beyond the datagram", with(good, 25, 200)},
      {"ICMP", with(good, 9, 1)},
      {"short IPv6 header", Bytes(good6.begin(), good6.begin() + 30)},
      {"IPv6 payload length beyond the packet", with(good6, 5, 200)},
      {"IPv6 extension header", with(good6, 6, 0)},
      {"IPv6 UDP without checksum", with(with(good6, 46, 0), 47, 0)},
      {"version 5", with(good, 0, 0x55)},
  };
  for (const auto& [name, pkt] : cases) {
    SCOPED_TRACE(name);
    feed({pkt});
    EXPECT_TRUE(udp_.empty());
    EXPECT_TRUE(take().empty());
  }
  feed({good, good6});  // and the well-formed ones pass
  EXPECT_EQ(udp_.size(), 2u);
}

}  // namespace
}  // namespace vantik::proxycore::stacktest
