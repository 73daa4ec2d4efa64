// dns-out's DNS-over-TCP sessions on flows of the in-memory stack (see
// stack_test.h), with the session's idle timer on a real event loop: a quiet
// session is closed after the idle time; queries and lookups in progress
// keep it open.
#include <gtest/gtest.h>

#include "net/loop.h"
#include "proxycore/dns/message.h"
#include "proxycore/dnsout.h"
#include "tests/stack_test.h"

namespace vantik::proxycore::stacktest {
namespace {

using namespace std::chrono_literals;

const Bytes kName = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
constexpr Duration kIdle = 150ms;

class DnsOutTcpTest : public StackTest {
 public:
  void SetUp() override {
    StackTest::SetUp();
    dnsOut_ = std::make_unique<DnsOut>(
        loop_, [this](Bytes, ResolveDone done) { held_.push_back(std::move(done)); }, kIdle);
  }
  void TearDown() override {
    dnsOut_.reset();
    StackTest::TearDown();
  }
  void onTcpFlow(std::unique_ptr<TcpFlow> flow) override { dnsOut_->takeTcp(std::move(flow)); }

  // Runs the loop for d, then lets the stack deliver what the session did.
  void runFor(Duration d) {
    auto ctx = withTimeout(Context::background(), d);
    (void)loop_.run(ctx.ctx);
    stack_->flush();
  }
  static Bytes framed(uint16_t type) { return dns::frameTcp(dns::buildQuery(7, kName, type)); }

  net::EventLoop loop_;
  std::unique_ptr<DnsOut> dnsOut_;
  std::vector<ResolveDone> held_;
};

TEST_F(DnsOutTcpTest, AQuietSessionEndsAfterTheIdleTime) {
  AppTcp app(*this, ep("10.111.222.2", 40000), ep("1.1.1.1", 53));
  ASSERT_TRUE(app.connect());
  runFor(kIdle / 2);
  app.settle();
  EXPECT_FALSE(app.gotFin);
  runFor(kIdle * 2);
  app.settle();
  EXPECT_TRUE(app.gotFin) << "closed in order after the idle time";
  EXPECT_FALSE(app.gotRst);
}

TEST_F(DnsOutTcpTest, QueriesAndLookupsInProgressKeepTheSessionOpen) {
  AppTcp app(*this, ep("10.111.222.2", 40001), ep("1.1.1.1", 53));
  ASSERT_TRUE(app.connect());
  // AAAA is answered at once; an A lookup is held longer than the idle time.
  app.send(framed(dns::kTypeAAAA));
  app.send(framed(dns::kTypeA));
  app.settle();
  ASSERT_EQ(held_.size(), 1u);
  for (int i = 0; i < 4; ++i) {
    runFor(kIdle);
    app.settle();
  }
  EXPECT_FALSE(app.gotFin) << "a lookup in progress is not idleness";
  held_[0](dns::Answer{0, {mustParseAddr("192.0.2.1")}, 60});
  runFor(kIdle / 2);
  app.settle();
  // Both answers came, framed; then, with nothing more, the end.
  Bytes in = app.received;
  auto first = dns::takeTcpMessage(in);
  auto second = dns::takeTcpMessage(in);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)[3] & 0x0f, 0);
  EXPECT_FALSE(app.gotFin);
  runFor(kIdle * 2);
  app.settle();
  EXPECT_TRUE(app.gotFin);
}

}  // namespace
}  // namespace vantik::proxycore::stacktest
