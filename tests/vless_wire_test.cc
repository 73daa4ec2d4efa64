// The VLESS bytes: request headers for each address type and command, the
// response header reader's failures, and the two UDP framings fed in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxycore/protocol/vless/wire.h"

namespace vantik::proxycore::vless {
namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kId = {0x0f, 0x2a, 0x6d, 0x8e, 0x11, 0x11, 0x42, 0x22,
                                     0x83, 0x33, 0x94, 0x44, 0x55, 0x55, 0x66, 0x66};

Bytes withId(Bytes lead, Bytes rest) {
  lead.insert(lead.end(), kId.begin(), kId.end());
  lead.insert(lead.end(), rest.begin(), rest.end());
  return lead;
}

IPAddr ip(const char* text) { return *parseAddr(text); }

TEST(VlessWire, RequestHeaders) {
  const Bytes vision = {18,  0x0a, 0x10, 'x', 't', 'l', 's', '-', 'r', 'p',
                        'r', 'x',  '-',  'v', 'i', 's', 'i', 'o', 'n'};
  Bytes visionTcp = vision;
  visionTcp.insert(visionTcp.end(), {1, 0x01, 0xbb, 1, 1, 2, 3, 4});
  struct Case {
    const char* name;
    config::Flow flow;
    Command command;
    SocksAddr dest;
    Bytes want;  // after the version byte and the id
  } cases[] = {
      {"tcp to IPv4",
       config::Flow::None,
       Command::Tcp,
       {ip("23.45.67.89"), "", 80},
       {0, 1, 0x00, 0x50, 1, 23, 45, 67, 89}},
      {"mapped IPv4 goes as IPv4",
       config::Flow::None,
       Command::Tcp,
       {ip("::ffff:1.2.3.4"), "", 443},
       {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4}},
      {"udp to a name",
       config::Flow::None,
       Command::Udp,
       {IPAddr(), "a.bc", 53},
       {0, 2, 0x00, 0x35, 2, 4, 'a', '.', 'b', 'c'}},
      {"tcp to IPv6",
       config::Flow::None,
       Command::Tcp,
       {ip("2001:db8::1"), "", 8080},
       {0, 1, 0x1f, 0x90, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"mux has no address", config::Flow::None, Command::Mux, {ip("1.2.3.4"), "", 5000}, {0, 3}},
      {"vision names its flow",
       config::Flow::Vision,
       Command::Tcp,
       {ip("1.2.3.4"), "", 443},
       visionTcp},
      {"vision-udp443 is sent as vision",
       config::Flow::VisionUdp443,
       Command::Tcp,
       {ip("1.2.3.4"), "", 443},
       visionTcp},
  };
  for (const auto& c : cases) {
    auto h = requestHeader(kId, c.flow, c.command, c.dest);
    ASSERT_TRUE(h.ok()) << c.name;
    EXPECT_EQ(*h, withId({0}, c.want)) << c.name;
    if (c.command != Command::Mux) {  // the address reads back
      SocksAddr back;
      const size_t at = 18 + (*h)[17] + 1;
      auto n = parseAddress(std::span(*h).subspan(at), back);
      ASSERT_TRUE(n.ok()) << c.name;
      EXPECT_EQ(*n, h->size() - at) << c.name;
      EXPECT_EQ(back.port, c.dest.port) << c.name;
    }
  }
  EXPECT_FALSE(requestHeader(kId, config::Flow::None, Command::Tcp,
                             SocksAddr{IPAddr(), std::string(256, 'a'), 80})
                   .ok());
  EXPECT_TRUE(requestHeader(kId, config::Flow::None, Command::Tcp,
                            SocksAddr{IPAddr(), std::string(255, 'a'), 80})
                  .ok());
}

TEST(VlessWire, CommandChoice) {
  using F = config::Flow;
  struct Case {
    Network net;
    uint16_t port;
    F flow;
    std::optional<Command> want;  // none: refused
  } cases[] = {
      {Network::Tcp, 443, F::Vision, Command::Tcp},
      {Network::Udp, 53, F::None, Command::Udp},
      {Network::Udp, 443, F::None, Command::Udp},
      {Network::Udp, 5000, F::None, Command::Mux},
      {Network::Udp, 53, F::Vision, Command::Mux},
      {Network::Udp, 443, F::Vision, std::nullopt},
      {Network::Udp, 443, F::VisionUdp443, Command::Mux},
  };
  for (const auto& c : cases) {
    auto got = chooseCommand(c.net, c.port, c.flow);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.port;
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.port;
    }
  }
}

TEST(VlessWire, ResponseHeader) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    size_t header;  // bytes of the header when ok
  } cases[] = {
      {"bare", {0, 0, 'h', 'i'}, true, 2},
      {"extension with a flow", {0, 4, 0x0a, 0x02, 'a', 'b', 'x'}, true, 6},
      {"extension with a varint field", {0, 2, 0x18, 0x01}, true, 4},
      {"bad version", {1, 0}, false, 0},
      {"extension cut inside a field", {0, 3, 0x0a, 0x05, 'a'}, false, 0},
      {"flow field of the wrong wire type", {0, 2, 0x08, 0x01}, false, 0},
      {"field number 0", {0, 2, 0x02, 0x00}, false, 0},
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time.
    ResponseReader whole;
    auto n = whole.feed(c.in);
    EXPECT_EQ(n.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*n, c.header) << c.name;
      EXPECT_TRUE(whole.done()) << c.name;
    }
    ResponseReader bytewise;
    size_t taken = 0;
    bool failed = false;
    for (uint8_t b : c.in) {
      auto r = bytewise.feed(std::span(&b, 1));
      if (!r.ok()) {
        failed = true;
        break;
      }
      taken += *r;
    }
    EXPECT_EQ(failed, !c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(taken, c.header) << c.name;
    }
    if (!c.ok) {
      EXPECT_FALSE(bytewise.feed(Bytes{0}).ok()) << c.name << ": stays failed";
    }
  }
}

TEST(VlessWire, LengthPrefixedDatagrams) {
  Bytes wire;
  EXPECT_FALSE(appendDatagram(wire, {}));
  EXPECT_FALSE(appendDatagram(wire, Bytes(8191, 1)));
  EXPECT_TRUE(wire.empty());
  ASSERT_TRUE(appendDatagram(wire, Bytes{'a', 'b', 'c'}));
  ASSERT_TRUE(appendDatagram(wire, Bytes(8190, 7)));
  ASSERT_TRUE(appendDatagram(wire, Bytes{'z'}));
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0, 3, 'a', 'b', 'c'}));
  // Split at every size from 1 byte up: the same datagrams come out.
  for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(4097), wire.size()}) {
    DatagramReader r;
    std::vector<Bytes> got;
    for (size_t at = 0; at < wire.size(); at += step) {
      auto piece = std::span(wire).subspan(at, std::min(step, wire.size() - at));
      ASSERT_TRUE(r.feed(piece, [&](std::span<const uint8_t> d) {
                     got.emplace_back(d.begin(), d.end());
                   }).ok());
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0], (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(got[1].size(), 8190u);
    EXPECT_EQ(got[2], Bytes{'z'});
  }
}

TEST(VlessWire, MuxFramesOut) {
  MuxWriter w(SocksAddr{ip("23.45.67.89"), "", 7});
  Bytes out;
  EXPECT_FALSE(w.append(out, {}));
  EXPECT_FALSE(w.append(out, Bytes(7527, 0)));
  ASSERT_TRUE(w.append(out, Bytes{'p'}));
  EXPECT_EQ(out, (Bytes{0, 12, 0, 0, 1, 1, 2, 0, 7, 1, 23, 45, 67, 89, 0, 1, 'p'}));
  out.clear();
  ASSERT_TRUE(w.append(out, Bytes{'q', 'r'}));
  EXPECT_EQ(out, (Bytes{0, 4, 0, 0, 2, 1, 0, 2, 'q', 'r'}));
  out.clear();
  EXPECT_TRUE(w.append(out, Bytes(7526, 0)));
  EXPECT_EQ(out.size(), 2u + 4 + 2 + 7526);
}

TEST(VlessWire, MuxFramesIn) {
  // A datagram with its source, a keep-alive with data (skipped), one
  // without a source, then a status that ends the flow.
  const Bytes in = {0, 12, 0, 0, 2, 1, 2, 0, 7,   1, 9, 9, 9, 9, 0, 2, 'h', 'i',  //
                    0, 4,  0, 0, 4, 1, 0, 1, 'k',                                 //
                    0, 4,  0, 0, 2, 1, 0, 1, 'x',                                 //
                    0, 4,  0, 0, 3, 0};
  for (size_t step : {size_t(1), size_t(5), in.size()}) {
    MuxReader r;
    std::vector<std::pair<std::optional<SocksAddr>, Bytes>> got;
    Result<void> last = success();
    for (size_t at = 0; at < in.size() && last.ok(); at += step) {
      last = r.feed(std::span(in).subspan(at, std::min(step, in.size() - at)),
                    [&](const std::optional<SocksAddr>& from, std::span<const uint8_t> d) {
                      got.emplace_back(from, Bytes(d.begin(), d.end()));
                    });
    }
    ASSERT_FALSE(last.ok()) << step;
    EXPECT_TRUE(last.error().is(ErrorKind::Eof)) << step;
    ASSERT_EQ(got.size(), 2u) << step;
    ASSERT_TRUE(got[0].first.has_value());
    EXPECT_EQ(got[0].first->ip, ip("9.9.9.9"));
    EXPECT_EQ(got[0].first->port, 7);
    EXPECT_EQ(got[0].second, (Bytes{'h', 'i'}));
    EXPECT_FALSE(got[1].first.has_value());
    EXPECT_EQ(got[1].second, Bytes{'x'});
  }
  MuxReader shortMeta;
  auto r = shortMeta.feed(Bytes{0, 3, 0, 0, 2}, [](auto&, auto) {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Eof));
  MuxReader badSource;
  EXPECT_FALSE(badSource.feed(Bytes{0, 8, 0, 0, 2, 1, 2, 0, 7, 9, 0, 0}, [](auto&, auto) {}).ok());
}

}  // namespace
}  // namespace vantik::proxycore::vless
