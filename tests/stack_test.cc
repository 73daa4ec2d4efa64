// The tunnel inbound's TCP/IP stack, TCP side, against an in-memory packet
// device (see stack_test.h).
#include <gtest/gtest.h>

#include "tests/stack_test.h"

namespace vantik::proxycore::stacktest {
namespace {

TEST_F(StackTest, AcceptsConnectionsToAnyDestinationAndPort) {
  struct Case {
    const char* app;
    uint16_t appPort;
    const char* dest;
    uint16_t destPort;
  } cases[] = {{"10.111.222.2", 40000, "93.184.216.34", 443},
               {"10.111.222.2", 40001, "1.1.1.1", 53},
               {"10.111.222.2", 40002, "198.51.100.9", 65535},
               {"fd00::2", 40003, "2001:db8::1", 80},
               {"fd00::2", 40004, "2606:4700:4700::1111", 8443}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    AppTcp app(*this, ep(c.app, c.appPort), ep(c.dest, c.destPort));
    ASSERT_TRUE(app.connect());
    ASSERT_FALSE(tcp_.empty());
    const FlowInfo& info = tcp_.back()->flow->info();
    EXPECT_EQ(info.source, ep(c.app, c.appPort));
    EXPECT_EQ(info.destination, ep(c.dest, c.destPort));
    EXPECT_EQ(info.inboundTag, "tun");
  }
  EXPECT_EQ(tcp_.size(), std::size(cases));
  EXPECT_EQ(stack_->tcpFlowCount(), std::size(cases));
}

TEST_F(StackTest, LargeTransfersBothWaysAreByteExact) {
  for (const auto& pr : kPairs) {
    SCOPED_TRACE(pr.dest);
    tcp_.clear();
    AppTcp app(*this, ep(pr.app, 50000), ep(pr.dest, 8080));
    ASSERT_TRUE(app.connect());
    ASSERT_EQ(tcp_.size(), 1u);
    Consumer& c = *tcp_[0];
    Bytes up = pattern(12 << 20, 1), down = pattern(10 << 20, 2);

    app.send(up);
    app.settle();
    EXPECT_EQ(app.sentBytes, up.size());
    EXPECT_TRUE(c.received == up) << "received " << c.received.size() << " of " << up.size();

    c.toSend = down;
    c.push();
    app.settle();
    EXPECT_EQ(c.sent, down.size());
    EXPECT_TRUE(app.received == down)
        << "received " << app.received.size() << " of " << down.size();
  }
}

TEST_F(StackTest, PureAcksAreThinnedPerBatch) {
  AppTcp app(*this, ep("10.111.222.2", 50001), ep("203.0.113.5", 9000));
  ASSERT_TRUE(app.connect());
  // The first window (unscaled in the SYN-ACK) is 64 KiB; open it fully.
  app.send(pattern(64 * 1460, 3));
  app.settle();
  size_t before = app.pureAcks;
  app.send(pattern(64 * 1460, 3));  // now one batch of 64 segments
  EXPECT_EQ(tcp_[0]->received.size(), 2u * 64 * 1460);
  EXPECT_LE(app.pureAcks - before, 2u) << "one ACK per read batch, not one per 2 segments";
  advance(std::chrono::milliseconds(300));  // the delayed ACK, if any
  app.process(take());
  EXPECT_EQ(app.unacked(), 0u) << "the batch's data is acknowledged";
}

TEST_F(StackTest, HalfCloseFromTheApplication) {
  for (const auto& pr : kPairs) {
    SCOPED_TRACE(pr.dest);
    tcp_.clear();
    AppTcp app(*this, ep(pr.app, 50010), ep(pr.dest, 22));
    ASSERT_TRUE(app.connect());
    Consumer& c = *tcp_[0];
    app.send(pattern(5000, 4));
    app.fin();
    app.settle();
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(c.received, pattern(5000, 4));
    // Our direction stays open until we end it.
    c.toSend = pattern(300000, 5);
    c.shutdownAfterSend = true;
    c.push();
    app.settle();
    EXPECT_EQ(app.received, pattern(300000, 5));
    EXPECT_TRUE(app.gotFin);
    EXPECT_FALSE(app.gotRst);
    EXPECT_EQ(stack_->tcpFlowCount(), 0u);
  }
}

TEST_F(StackTest, HalfCloseFromTheConsumer) {
  for (const auto& pr : kPairs) {
    SCOPED_TRACE(pr.dest);
    tcp_.clear();
    AppTcp app(*this, ep(pr.app, 50020), ep(pr.dest, 25));
    ASSERT_TRUE(app.connect());
    Consumer& c = *tcp_[0];
    c.toSend = pattern(7000, 6);
    c.shutdownAfterSend = true;
    c.push();
    app.settle();
    EXPECT_TRUE(app.gotFin);
    EXPECT_EQ(app.received, pattern(7000, 6));
    // The application goes on sending after our FIN.
    app.send(pattern(400000, 7));
    app.settle();
    EXPECT_FALSE(c.eof);
    app.fin();
    app.settle();
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(c.received, pattern(400000, 7));
    EXPECT_FALSE(app.gotRst);
    EXPECT_EQ(stack_->tcpFlowCount(), 0u);
  }
}

TEST_F(StackTest, ResetsTravelBothWays) {
  for (const auto& pr : kPairs) {
    SCOPED_TRACE(pr.dest);
    tcp_.clear();
    AppTcp a(*this, ep(pr.app, 50030), ep(pr.dest, 443));
    ASSERT_TRUE(a.connect());
    Consumer& ca = *tcp_[0];
    a.send(pattern(1000, 8));
    a.rst();
    EXPECT_TRUE(ca.reset) << "the consumer reads a reset";
    auto w = ca.flow->write(pattern(10, 9));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(isReset(w.error()));

    AppTcp b(*this, ep(pr.app, 50031), ep(pr.dest, 443));
    ASSERT_TRUE(b.connect());
    Consumer& cb = *tcp_[1];
    cb.flow->reset();
    b.settle();
    EXPECT_TRUE(b.gotRst) << "the application sees a reset";
    EXPECT_EQ(stack_->tcpFlowCount(), 0u);
  }
}

TEST_F(StackTest, AStoppedConsumerClosesTheWindow) {
  AppTcp app(*this, ep("10.111.222.2", 50040), ep("203.0.113.9", 5201));
  ASSERT_TRUE(app.connect());
  Consumer& c = *tcp_[0];
  c.paused = true;
  Bytes data = pattern(16 << 20, 10);
  app.send(data);
  app.settle();
  advance(std::chrono::milliseconds(300));
  app.process(take());
  app.send(Bytes(data.begin() + static_cast<long>(app.sentBytes), data.end()), 1);
  // The application could send one window and no more: the stack holds it
  // without acknowledging room for more.
  EXPECT_LT(app.lastWindow, 1460u);
  EXPECT_LE(app.sentBytes, (4u << 20) + 1460);
  EXPECT_GE(app.sentBytes, (4u << 20) - 2 * 1460);
  EXPECT_TRUE(c.received.empty());

  // Reading reopens it and everything arrives in order.
  c.paused = false;
  c.drain();
  app.settle();
  EXPECT_GT(app.lastWindow, 0u);
  Bytes rest(data.begin() + static_cast<long>(app.sentBytes), data.end());
  app.send(rest);
  app.settle();
  EXPECT_EQ(c.received, data);
}

TEST_F(StackTest, SlowApplicationStopsTheConsumersWrites) {
  AppTcp app(*this, ep("10.111.222.2", 50050), ep("203.0.113.9", 5202));
  ASSERT_TRUE(app.connect());
  Consumer& c = *tcp_[0];
  // The application acknowledges nothing: writes stop at the send buffer.
  c.toSend = pattern(32 << 20, 11);
  c.push();
  EXPECT_GE(c.sent, 1u << 20);
  EXPECT_LE(c.sent, 4u << 20);
  size_t stuck = c.sent;
  c.push();
  EXPECT_EQ(c.sent, stuck);
  // Once acknowledged, onWritable resumes the writes up to the end.
  app.settle();
  EXPECT_EQ(c.sent, c.toSend.size());
  EXPECT_EQ(app.received, c.toSend);
}

TEST_F(StackTest, MtuBoundsSegmentsAndTheAdvertisedMss) {
  StackOptions o;
  o.mtu = 1280;
  make(o);
  struct Case {
    Pair pair;
    uint16_t mss;
  } cases[] = {{kPairs[0], 1240}, {kPairs[1], 1220}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.pair.dest);
    tcp_.clear();
    AppTcp app(*this, ep(cs.pair.app, 50060), ep(cs.pair.dest, 80));
    ASSERT_TRUE(app.connect());
    EXPECT_EQ(app.mssOption, cs.mss);
    Consumer& c = *tcp_[0];
    c.toSend = pattern(1 << 20, 12);
    c.push();
    app.settle();  // every emitted packet is checked against the MTU
    EXPECT_EQ(app.received, c.toSend);
  }
}

TEST_F(StackTest, NotificationsWaitingOutsideACallWakeTheOwner) {
  AppTcp app(*this, ep("10.111.222.2", 50070), ep("203.0.113.1", 80));
  ASSERT_TRUE(app.connect());
  Consumer& c = *tcp_[0];
  c.flow->setHandler(nullptr);
  app.send(pattern(1000, 14));
  EXPECT_TRUE(c.received.empty());
  woken_ = false;
  c.flow->setHandler(&c);
  EXPECT_TRUE(woken_);
  EXPECT_TRUE(c.received.empty()) << "not from inside setHandler";
  stack_->flush();
  EXPECT_EQ(c.received, pattern(1000, 14));
}

// Idle connections leave lwIP's timers at rest: nothing to poll until a
// packet comes or a flow is used. A write while they rest arms them again (a
// lost segment is sent again); after a long rest the clock of TCP catches up
// without ending anything; a TIME-WAIT asks only for its end, two minutes on.
TEST_F(StackTest, TimersRestWhileConnectionsAreIdle) {
  using namespace std::chrono_literals;
  AppTcp app(*this, ep("10.111.222.2", 50090), ep("203.0.113.7", 443));
  ASSERT_TRUE(app.connect());
  Consumer& c = *tcp_[0];
  app.send(pattern(3000, 15));
  app.settle();
  for (int i = 0; i < 8 && stack_->nextPoll(); ++i) {
    advance(250ms);
    app.settle();
  }
  EXPECT_FALSE(stack_->nextPoll()) << "an idle connection keeps the timers running";

  woken_ = false;
  c.toSend = pattern(1000, 16);
  c.push();
  EXPECT_TRUE(woken_) << "a write while the timers rest must wake the owner";
  stack_->flush();
  EXPECT_FALSE(take().empty());  // the segment, lost on the way
  for (int i = 0; i < 60 && app.received.empty(); ++i) {
    auto next = stack_->nextPoll();
    ASSERT_TRUE(next) << "unacknowledged data without a timer";
    advance(std::max<Duration>(*next - now_, 1ms));
    app.process(take());
  }
  EXPECT_EQ(app.received, pattern(1000, 16));
  app.settle();

  advance(10min);
  app.send(pattern(500, 17));
  app.settle();
  EXPECT_EQ(c.received.size(), 3500u);
  AppTcp second(*this, ep("10.111.222.2", 50091), ep("203.0.113.7", 443));
  ASSERT_TRUE(second.connect());
  advance(1s);
  second.settle();
  EXPECT_FALSE(app.gotRst || second.gotRst);
  EXPECT_EQ(stack_->tcpFlowCount(), 2u);

  // The consumer ends first, so the stack's side waits in TIME-WAIT.
  c.shutdownAfterSend = true;
  c.push();
  app.settle();
  app.fin();
  app.settle();
  EXPECT_TRUE(c.eof);
  auto end = stack_->nextPoll();
  ASSERT_TRUE(end);
  EXPECT_GE(*end - now_, 110s);
  EXPECT_LE(*end - now_, 125s);
  for (int i = 0; i < 4 && stack_->nextPoll(); ++i) {
    advance(std::max<Duration>(*stack_->nextPoll() - now_, 1ms));
  }
  EXPECT_FALSE(stack_->nextPoll()) << "the TIME-WAIT did not end";
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(stack_->tcpFlowCount(), 1u);
}

TEST_F(StackTest, OnlyOneStackAtATime) {
  auto second = Stack::create({}, *this, [](std::span<const uint8_t>) {});
  EXPECT_FALSE(second.ok());
  StackOptions small;
  small.mtu = 576;
  stack_.reset();
  EXPECT_FALSE(Stack::create(small, *this, [](std::span<const uint8_t>) {}).ok());
}

TEST_F(StackTest, DestroyingTheStackResetsOpenConnections) {
  AppTcp app(*this, ep("10.111.222.2", 50080), ep("203.0.113.1", 80));
  ASSERT_TRUE(app.connect());
  Consumer& c = *tcp_[0];
  stack_.reset();
  app.process(take());
  EXPECT_TRUE(app.gotRst);
  auto r = c.flow->write(Bytes{1});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Closed) || isReset(r.error()));
}

}  // namespace
}  // namespace vantik::proxycore::stacktest
