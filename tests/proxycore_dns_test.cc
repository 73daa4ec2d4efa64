// What "dns-out" answers to application queries, the resolver's query and
// answer messages, and the resolver's order over its servers, as tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "proxycore/dns/message.h"
#include "proxycore/dns/resolver.h"

namespace vantik::proxycore::dns {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kExample = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

// A query with ID 0xbeef, RD set, and the given question fields.
Bytes query(uint16_t type, uint16_t klass = 1, uint8_t flags2 = 0x01, uint16_t qdcount = 1,
            const Bytes& name = kExample) {
  Bytes q;
  q.reserve(64);
  q.insert(q.end(), {0xbe, 0xef, flags2, 0x00, 0, static_cast<uint8_t>(qdcount), 0, 0, 0, 0, 0, 0});
  q.insert(q.end(), name.begin(), name.end());
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                     static_cast<uint8_t>(klass >> 8), static_cast<uint8_t>(klass)});
  return q;
}

TEST(DnsOut, PlansPerQuestion) {
  struct Case {
    const char* name;
    Bytes q;
    Plan::Action action;
    int rcode;  // for Answer
  } cases[] = {
      {"A", query(kTypeA), Plan::Action::ResolveA, -1},
      {"AAAA", query(kTypeAAAA), Plan::Action::Answer, 0},
      {"MX", query(15), Plan::Action::Answer, 5},
      {"HTTPS", query(65), Plan::Action::Answer, 5},
      {"A of class CH", query(kTypeA, 3), Plan::Action::Answer, 5},
      {"two questions", query(kTypeA, 1, 0x01, 2), Plan::Action::Answer, 5},
      {"opcode STATUS", query(kTypeA, 1, 0x01 | (2 << 3)), Plan::Action::Answer, 5},
      {"a compressed question", query(kTypeA, 1, 0x01, 1, {0xc0, 0x0c}), Plan::Action::Answer, 5},
      {"a response", query(kTypeA, 1, 0x81), Plan::Action::Drop, -1},
      {"shorter than a header", Bytes{0xbe, 0xef, 1}, Plan::Action::Drop, -1},
  };
  for (const auto& c : cases) {
    Plan p = planAnswer(c.q);
    ASSERT_EQ(p.action, c.action) << c.name;
    if (p.action == Plan::Action::Answer) {
      ASSERT_GE(p.answer.size(), 12u) << c.name;
      EXPECT_EQ(p.answer[0], 0xbe) << c.name;  // the query's ID
      EXPECT_EQ(p.answer[1], 0xef) << c.name;
      EXPECT_EQ(p.answer[2] & 0x80, 0x80) << c.name;           // QR
      EXPECT_EQ(p.answer[2] & 0x01, c.q[2] & 0x01) << c.name;  // RD copied
      EXPECT_EQ(p.answer[3] & 0x0f, c.rcode) << c.name;
      EXPECT_EQ(p.answer[6] | p.answer[7], 0) << c.name;  // no records
    }
  }
  Plan a = planAnswer(query(kTypeA));
  EXPECT_EQ(a.name, "example.com");
  EXPECT_EQ(a.qname, kExample);
  // The AAAA answer is exactly the query turned into an empty response.
  Bytes want = query(kTypeAAAA);
  want[2] = 0x81;
  want[3] = 0x80;
  EXPECT_EQ(planAnswer(query(kTypeAAAA)).answer, want);
}

TEST(DnsOut, AnswersFromTheResolver) {
  const Bytes q = query(kTypeA);
  Bytes got = answerA(q, 0,
                      {mustParseAddr("192.0.2.1"), mustParseAddr("2001:db8::1"),
                       mustParseAddr("::ffff:198.51.100.7")},
                      300);
  // Two A records (the IPv6 address is left out, the mapped one unmapped).
  auto parsed = parseAnswer(got, 0xbeef);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->rcode, 0);
  ASSERT_EQ(parsed->addrs.size(), 2u);
  EXPECT_EQ(parsed->addrs[1].toString(), "198.51.100.7");
  EXPECT_EQ(parsed->ttl, 300u);
  const Bytes firstRecord = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 192, 0, 2, 1};
  EXPECT_TRUE(std::equal(firstRecord.begin(), firstRecord.end(), got.begin() + q.size()));

  // The resolver's RCODE passes through, with no records.
  Bytes nx = answerA(q, 3, {mustParseAddr("192.0.2.1")}, 300);
  EXPECT_EQ(nx.size(), q.size());
  EXPECT_EQ(nx[3] & 0x0f, 3);
}

// A response to buildQuery(id, example.com): a CNAME, then A records with
// compressed names.
Bytes response(uint16_t id, uint8_t rcode, const std::vector<std::array<uint8_t, 4>>& addrs) {
  Bytes r = buildQuery(id, kExample, kTypeA);
  r[2] = 0x81;
  r[3] = static_cast<uint8_t>(0x80 | rcode);
  r[7] = static_cast<uint8_t>(addrs.size() + 1);
  r.insert(r.end(), {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 0x0c});  // CNAME
  uint8_t ttl = 200;
  for (const auto& a : addrs) {
    r.insert(r.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, ttl, 0, 4, a[0], a[1], a[2], a[3]});
    ttl = static_cast<uint8_t>(ttl - 50);
  }
  return r;
}

TEST(DnsResolver, ParsesAnswers) {
  auto a = parseAnswer(response(7, 0, {{1, 2, 3, 4}, {5, 6, 7, 8}}), 7);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->addrs.size(), 2u);
  EXPECT_EQ(a->addrs[0].toString(), "1.2.3.4");
  EXPECT_EQ(a->ttl, 150u);                                // the smallest
  EXPECT_FALSE(parseAnswer(response(7, 0, {}), 8).ok());  // another ID
  Bytes cut = response(7, 0, {{1, 2, 3, 4}});
  cut.pop_back();
  EXPECT_FALSE(parseAnswer(cut, 7).ok());
  EXPECT_FALSE(parseAnswer(buildQuery(7, kExample, kTypeA), 7).ok());  // not a response
}

class TableExchanger : public Exchanger {
 public:
  // Per server address: "addr", "nx", "empty", "fail" or "garbage".
  std::map<std::string, std::string> behaviour;
  std::vector<std::string> asked;
  Result<Bytes> exchange(const Context&, const config::DnsServer& server,
                         std::span<const uint8_t> q) override {
    asked.push_back(server.address.toString());
    const uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    const std::string& b = behaviour[server.address.toString()];
    if (b == "fail") return Error("connection refused");
    if (b == "garbage") return Bytes{1, 2, 3};
    if (b == "nx") return response(id, 3, {});
    if (b == "empty") return response(id, 0, {});
    auto a = server.address.as4();
    return response(id, 0, {{a[0], a[1], a[2], 99}});
  }
};

TEST(DnsResolver, AsksServersInOrder) {
  struct Case {
    const char* first;
    const char* second;
    size_t asked;
    const char* result;  // an address, "rcode N", "empty" or "error"
  } cases[] = {
      {"addr", "addr", 1, "1.1.1.99"}, {"fail", "addr", 2, "8.8.8.99"},
      {"nx", "addr", 2, "8.8.8.99"},   {"empty", "addr", 2, "8.8.8.99"},
      {"nx", "nx", 2, "rcode 3"},      {"nx", "fail", 2, "rcode 3"},
      {"fail", "empty", 2, "empty"},   {"fail", "fail", 2, "error"},
      {"garbage", "fail", 2, "error"},
  };
  for (const auto& c : cases) {
    TableExchanger ex;
    ex.behaviour = {{"1.1.1.1", c.first}, {"8.8.8.8", c.second}};
    Resolver r({{mustParseAddr("1.1.1.1"), 53}, {mustParseAddr("8.8.8.8"), 53}},
               config::QueryStrategy::UseIPv4, ex);
    auto got = r.lookupA(Context::background(), kExample);
    std::string text = !got.ok()            ? "error"
                       : got->rcode != 0    ? "rcode " + std::to_string(got->rcode)
                       : got->addrs.empty() ? "empty"
                                            : got->addrs[0].toString();
    EXPECT_EQ(text, c.result) << c.first << "/" << c.second;
    EXPECT_EQ(ex.asked.size(), c.asked) << c.first << "/" << c.second;
    EXPECT_FALSE(r.asksIPv6());
  }
}

TEST(DnsResolver, TcpFraming) {
  Bytes stream = frameTcp(Bytes{1, 2, 3});
  Bytes second = frameTcp(Bytes(300, 7));
  stream.insert(stream.end(), second.begin(), second.end() - 1);
  EXPECT_EQ(takeTcpMessage(stream), Bytes({1, 2, 3}));
  EXPECT_FALSE(takeTcpMessage(stream).has_value());  // one byte short
  stream.push_back(7);
  EXPECT_EQ(takeTcpMessage(stream), Bytes(300, 7));
  EXPECT_TRUE(stream.empty());
}

}  // namespace
}  // namespace vantik::proxycore::dns
