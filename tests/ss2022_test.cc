// Shadowsocks 2022 codecs: byte-exact vectors from an independent
// implementation (tests/oracle/ss2022_oracle.mjs, keys 01 02 .. / 41 42 ..,
// request salt a0 a1 .., response salt c0 c1 .., time 1700000000, session ID
// 0x123456789abcdef0 (server 9), packet ID 42, nonce 10 11 .., no padding,
// to 192.0.2.1:443, payload "hello 2022"), and the checks each side makes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/crypto/kdf.h"
#include "proxycore/protocol/shadowsocks/ss2022.h"
#include "proxycore/protocol/shadowsocks/ss2022_udp.h"

namespace vantik::proxycore::shadowsocks {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

uint64_t gNow = 1700000000;
uint64_t testClock() { return gNow; }

Keys2022 makeKeys(config::SsMethod m, std::vector<std::string> hexKeys) {
  std::vector<std::string> keys;
  for (const auto& h : hexKeys) {
    Bytes b = fromHex(h);
    keys.emplace_back(b.begin(), b.end());
  }
  auto k = Keys2022::create(m, keys);
  EXPECT_TRUE(k.ok());
  return std::move(*k);
}

struct Vector {
  config::SsMethod method;
  std::vector<std::string> keys;
  const char* tcpRequest;
  const char* tcpResponse;
  const char* udpClient;
  const char* udpServer;
};

const Vector kVectors[] = {
    {config::SsMethod::Blake3Aes128Gcm,
     {"0102030405060708090a0b0c0d0e0f10"},
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf5ea2abcf8bc589207cb3ae0ba2d571a5d4b9b914"
     "2b585f058ae960864992b3750ab16ce13bfa611fa1e8801177a2949d921ccbeed794d354"
     "698f24b64c85",
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf60284ad0c5f64599d74fc809ed8af1326de8c40a"
     "388c7ace44b0206627f71f0be69dc379cd5c5ba71bfbd20a032953ec758efd9115e62c82"
     "3a56374b43174e3be495302a7c",
     "c58cc7b9b273c29e51f62e5b2807fc06490ec43c2ab4445dc34a4f2c7db13a9fd15899ed"
     "150dcd51318bc83a00eef0fe0508a12e20e0868b7bd34396",
     "e6dfcf025c89ea5473a3b9792ceb8e60818d65e34c06b2e3ea972d7b4a379dbeceb95017"
     "8956e3ac6518cc3dcdae26b73b2145e59ccc040d4732119c7d2d5a112ded6000"},
    {config::SsMethod::Blake3Aes128Gcm,
     {"0102030405060708090a0b0c0d0e0f10", "4142434445464748494a4b4c4d4e4f50"},
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafdd8a4c711396d452c41051a52a508c058ce31570"
     "eb992e988bf98b6063dc0aa055f97b6077e9984924f5ce57de46e4dab7d36ba2b874ceb7"
     "00ebfb9842c13e908abbccd95aaf6edaa803d603e6cb",
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfa0398f0ccb97c4dc1d481da7e6e8434b65fdffe8"
     "57b6bc4902f27ee08bf15ef52a09416c3357758553f9922ec203fbb696b3578672e375bf"
     "9092d3b34cee03e6cc4d37b669",
     "c58cc7b9b273c29e51f62e5b2807fc0648cbf7bda3e0e42b2bbf2423574c4738db19e225"
     "8591799baaa9c6637555fd9a0e2472b6ec2c9bb3f344e7558168433f32e593994c611d03"
     "17ecb3a7",
     "8e68fd422d868ed293f9590e9f10f61c9fed4ab89a0f35d8ef877178b2f7a22ae9374dc8"
     "a9f784203fa348744f43b0df09e80d48460f41505f3f722b9755f39e0de63216"},
    {config::SsMethod::Blake3Aes256Gcm,
     {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"},
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf97905a8c"
     "91d46019dacca73f390e11a8cc1b21331a32ff540709d28fb64032e6db7aa9458743ebea"
     "ab5c3baf5bdc8b7c5b6a079bec717115ad54d93cde24",
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf7821c016"
     "874a4aa36cac36a67cddbef7e23ce92bef14b6f4a2264ab3315e2d8ceba6b37e55a1e58a"
     "4b014238375e50184fcc340f6139632ca4e20a921573de1680e5e4545473125c57528e26"
     "76efe599e51d425221",
     "bc3b988173ee2f737b5edd4b340376fe8b04f98c41905a7747ad4f05bc9a5ae69b7e6caf"
     "8e7f7519417490dcf2e4a297a9f68ffbd4bcaa712d00f6d4",
     "e86067d9283fd3d7f4193221e6cd372e22063a313e5b092a902eda4b2d532bcfa3b6f52a"
     "7415085368806de3b3a13e1d8a94052d68b58b302ba104aa876097f7095f63e8"},
    {config::SsMethod::Blake3Aes256Gcm,
     {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
      "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"},
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfd9d4f9db"
     "0e9cf4b967ce0a03486e6480ff5f19511e2fe95b433b60ccf8066b45fb31ef06e3c3b91b"
     "b5d75e2df9d1cb3ef8b1f36ead4e8afc6f3c5385803b579b4fb6c01edac24298ec6d1905"
     "9f96",
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe2a4fce1"
     "da6c8be92a7988ede3924ad11e123d5d7df0fee07c0f730b8b83e12f09d9b4e8e374d08d"
     "599ae2a6bed0b02f114199e2ea484c4e931fe876143559279347ef2e56daca4357551279"
     "66fdd9a3e9316b3775",
     "bc3b988173ee2f737b5edd4b340376fe3e1c9c9c86ade41e457ed21802397f20afa22bf0"
     "9e75a68fe954ff4f1d394d814a0a95caf555b419329a6f9d9838b4a0a2b9819de034a966"
     "28141da7",
     "d626200be239c2b0c4092902e9263e393f796330bf457ac885370d869bedac0bf1bbe9a4"
     "3ddde9687d1584e35b358efa5b56f2f35011b0c0d478edc695a88aa982c63714"},
    {config::SsMethod::Blake3ChaCha20Poly1305,
     {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"},
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf90f5cb10"
     "825145ecdf12794e10481680e951fc52224b0171cfdfb1a3f645e396d59d4ea28b106d92"
     "d85b869333b56ec12ffe14ab0eb4023f380f65668ebf",
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe598d374"
     "3e74c4f81d2be4a78a267bbdd1c2750ee1b033e034557dbfbb286a46adc56b4dae8c72dd"
     "091545740525603b994fd4eee5078068b382e1eed700d15e1985f92cc317142244b7d9f0"
     "0e3126ece02d69c16b",
     "101112131415161718191a1b1c1d1e1f20212223242526271a792f1a91c32dff26090095"
     "17e85951610bf72576333ef877e2264cb4f18d219ec5af42fa1534e58a52cf0a469855a8"
     "eca1a163274355db42974514",
     "101112131415161718191a1b1c1d1e1f2021222324252627084d79620b7ff30626090095"
     "17e85951600bf72576333ef877f0121b0c6b33fe6f7ec726567959c4b9d9955d25fca229"
     "e859cdad34176ef5cbeeafd245442dbc9509ff4f"},
};

const SocksAddr kTo{IPAddr::from4(0xC0000201u), "", 443};

TEST(Ss2022Vectors, MatchIndependentImplementation) {
  gNow = 1700000000;
  const Bytes payload = text("hello 2022");
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(fromHex(v.tcpRequest).size() % 2 ? "" : "") + v.keys.front() +
                 " keys=" + std::to_string(v.keys.size()));
    const Keys2022 keys = makeKeys(v.method, v.keys);
    const size_t n = keys.keySize();
    // TCP request, both ways.
    RequestEncoder::Options opt;
    opt.salt = pattern(n, 0xa0);
    opt.padding = 0;
    opt.clock = testClock;
    auto enc = RequestEncoder::create(keys, kTo, opt);
    ASSERT_TRUE(enc.ok());
    Bytes wire;
    ASSERT_TRUE(enc->encode(payload, wire).ok());
    EXPECT_EQ(wire, fromHex(v.tcpRequest));
    StreamDecoder server(keys, StreamDecoder::Role::Request, {}, testClock);
    Bytes got;
    ASSERT_TRUE(server.decode(fromHex(v.tcpRequest), got).ok());
    EXPECT_EQ(got, payload);
    EXPECT_EQ(server.destination(), kTo);
    // TCP response, both ways.
    auto renc = ResponseEncoder::create(keys, pattern(n, 0xa0), pattern(n, 0xc0), testClock);
    ASSERT_TRUE(renc.ok());
    Bytes rwire;
    ASSERT_TRUE(renc->encode(payload, rwire).ok());
    EXPECT_EQ(rwire, fromHex(v.tcpResponse));
    StreamDecoder client(keys, StreamDecoder::Role::Response, pattern(n, 0xa0), testClock);
    got.clear();
    ASSERT_TRUE(client.decode(fromHex(v.tcpResponse), got).ok());
    EXPECT_EQ(got, payload);
    // UDP, both directions.
    PacketFields f;
    f.sessionId = 0x123456789abcdef0u;
    f.packetId = 42;
    f.timestamp = gNow;
    const Bytes nonce = pattern(24, 0x10);
    std::copy(nonce.begin(), nonce.end(), f.nonce.begin());
    EXPECT_EQ(*sealPacket2022(keys, false, f, kTo, payload), fromHex(v.udpClient));
    auto up = openPacket2022(keys, false, fromHex(v.udpClient));
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_EQ(up->sessionId, f.sessionId);
    EXPECT_EQ(up->packetId, 42u);
    EXPECT_EQ(up->address, kTo);
    EXPECT_EQ(up->data, payload);
    f.clientSessionId = f.sessionId;
    f.sessionId = 9;
    EXPECT_EQ(*sealPacket2022(keys, true, f, kTo, payload), fromHex(v.udpServer));
    auto down = openPacket2022(keys, true, fromHex(v.udpServer));
    ASSERT_TRUE(down.ok()) << down.error().message();
    EXPECT_EQ(down->clientSessionId, 0x123456789abcdef0u);
    EXPECT_EQ(down->data, payload);
  }
}

TEST(Ss2022Keys, RefusesWrongKeySets) {
  const std::string k16(16, 'a'), k32(32, 'b');
  EXPECT_FALSE(Keys2022::create(config::SsMethod::Blake3ChaCha20Poly1305, {k32, k32}).ok());
  EXPECT_FALSE(Keys2022::create(config::SsMethod::Blake3Aes256Gcm, {k16}).ok());
  EXPECT_FALSE(Keys2022::create(config::SsMethod::Blake3Aes128Gcm, {}).ok());
  EXPECT_FALSE(Keys2022::create(config::SsMethod::Aes128Gcm, {k16}).ok());
  EXPECT_TRUE(Keys2022::create(config::SsMethod::Blake3Aes128Gcm, {k16, k16, k16}).ok());
}

class Ss2022Tcp : public ::testing::TestWithParam<std::pair<config::SsMethod, size_t>> {
 protected:
  Keys2022 keys() {
    const size_t n = config::ssKeySize(GetParam().first);
    std::vector<std::string> k;
    for (size_t i = 0; i < GetParam().second; ++i) k.emplace_back(n, char('k' + i));
    return *Keys2022::create(GetParam().first, k);
  }
};

TEST_P(Ss2022Tcp, RoundTripsSplitAnywhere) {
  gNow = 1700000000;
  const Keys2022 k = keys();
  const SocksAddr to{IPAddr(), "example.org", 80};
  Bytes big(150000);
  ASSERT_TRUE(crypto::randomBytes(big).ok());
  auto enc = RequestEncoder::create(k, to, {.clock = testClock});
  ASSERT_TRUE(enc.ok());
  Bytes wire;
  ASSERT_TRUE(enc->encode({}, wire).ok());  // header alone: padded
  ASSERT_TRUE(enc->encode(big, wire).ok());
  StreamDecoder server(k, StreamDecoder::Role::Request, {}, testClock);
  Bytes got;
  for (size_t i = 0; i < wire.size(); i += 7919) {
    ASSERT_TRUE(
        server.decode(std::span(wire).subspan(i, std::min<size_t>(7919, wire.size() - i)), got)
            .ok());
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(server.destination(), to);
  // The padding of a header with no payload is 1..900 bytes: the header
  // chunks alone take salt + identity + 27 + (address 15 + 2 + padding + 16).
  auto e2 = RequestEncoder::create(k, to, {.clock = testClock});
  Bytes head;
  ASSERT_TRUE(e2->encode({}, head).ok());
  const size_t fixedPart = k.keySize() + 16 * k.identityKeys().size() + 27 + 15 + 2 + 16;
  EXPECT_GE(head.size(), fixedPart + 1);
  EXPECT_LE(head.size(), fixedPart + 900);

  auto renc = ResponseEncoder::create(k, enc->salt(), {}, testClock);
  Bytes back;
  ASSERT_TRUE(renc->encode(big, back).ok());
  StreamDecoder client(k, StreamDecoder::Role::Response, enc->salt(), testClock);
  got.clear();
  for (uint8_t b : back) ASSERT_TRUE(client.decode(std::span(&b, 1), got).ok());
  EXPECT_EQ(got, big);
}

TEST_P(Ss2022Tcp, ClientRefusesBadResponses) {
  gNow = 1700000000;
  const Keys2022 k = keys();
  const Bytes salt = *uniqueSalt(k.keySize()), other = *uniqueSalt(k.keySize());
  struct Bad {
    const char* what;
    Bytes requestSalt;  // echoed in the response
    uint64_t skew;      // server clock ahead by
    bool flip;          // one byte of the sealed header changed
  };
  for (const Bad& b : {Bad{"another request's salt", other, 0, false},
                       Bad{"31 s ahead", salt, 31, false}, Bad{"tampered", salt, 0, true}}) {
    SCOPED_TRACE(b.what);
    gNow = 1700000000 + b.skew;
    auto renc = ResponseEncoder::create(k, b.requestSalt, {}, testClock);
    Bytes wire;
    ASSERT_TRUE(renc->encode(text("data"), wire).ok());
    if (b.flip) wire[k.keySize() + 3] ^= 1;
    gNow = 1700000000;
    StreamDecoder client(k, StreamDecoder::Role::Response, salt, testClock);
    Bytes got;
    EXPECT_FALSE(client.decode(wire, got).ok());
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(client.decode({}, got).ok());  // stays failed
  }
  // 30 s off is still in time.
  gNow = 1700000030;
  auto renc = ResponseEncoder::create(k, salt, {}, testClock);
  Bytes wire;
  ASSERT_TRUE(renc->encode(text("data"), wire).ok());
  gNow = 1700000000;
  StreamDecoder client(k, StreamDecoder::Role::Response, salt, testClock);
  Bytes got;
  EXPECT_TRUE(client.decode(wire, got).ok());
  // A request stream is not a response (type 0).
  auto enc = RequestEncoder::create(k, kTo, {.salt = salt, .clock = testClock});
  Bytes req;
  ASSERT_TRUE(enc->encode(Bytes(100, 'x'), req).ok());
  StreamDecoder wrong(k, StreamDecoder::Role::Response, salt, testClock);
  EXPECT_FALSE(wrong.decode(req, got).ok());
}

INSTANTIATE_TEST_SUITE_P(Methods, Ss2022Tcp,
                         ::testing::Values(std::pair{config::SsMethod::Blake3Aes128Gcm, size_t(1)},
                                           std::pair{config::SsMethod::Blake3Aes128Gcm, size_t(2)},
                                           std::pair{config::SsMethod::Blake3Aes256Gcm, size_t(3)},
                                           std::pair{config::SsMethod::Blake3ChaCha20Poly1305,
                                                     size_t(1)}));

TEST(Ss2022Tcp, ServerRefusesWrongIdentityAndEmptyHeader) {
  gNow = 1700000000;
  const std::string a(16, 'a'), b(16, 'b'), c(16, 'c');
  const Keys2022 client = *Keys2022::create(config::SsMethod::Blake3Aes128Gcm, {a, b});
  const Keys2022 server = *Keys2022::create(config::SsMethod::Blake3Aes128Gcm, {a, c});
  auto enc = RequestEncoder::create(client, kTo, {.clock = testClock});
  Bytes wire, got;
  ASSERT_TRUE(enc->encode(text("x"), wire).ok());
  StreamDecoder dec(server, StreamDecoder::Role::Request, {}, testClock);
  EXPECT_FALSE(dec.decode(wire, got).ok());
  // A header with neither padding nor payload is not made.
  auto none = RequestEncoder::create(client, kTo, {.padding = 0, .clock = testClock});
  EXPECT_FALSE(none->encode({}, wire).ok());
}

TEST(Ss2022Salts, NeverRepeat) {
  std::set<Bytes> seen;
  for (int i = 0; i < 20000; ++i) {
    auto s = uniqueSalt(i % 2 ? 16 : 32);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(seen.insert(Bytes(s->begin(), s->begin() + 16)).second);
  }
}

// Server packets to one client session.
class Ss2022Udp : public ::testing::Test {
 protected:
  Bytes reply(uint64_t serverSession, uint64_t packetId, uint64_t clientSession = 0) {
    PacketFields f;
    f.sessionId = serverSession;
    f.packetId = packetId;
    f.timestamp = gNow;
    f.clientSessionId = clientSession ? clientSession : session->sessionId();
    return *sealPacket2022(keys, true, f, kTo, text("r"));
  }
  void SetUp() override {
    gNow = 1700000000;
    session.emplace(ClientSession::create(keys, testClock).value());
  }
  Keys2022 keys = *Keys2022::create(config::SsMethod::Blake3Aes256Gcm, {std::string(32, 'u')});
  std::optional<ClientSession> session;
};

TEST_F(Ss2022Udp, SlidingWindowRefusesReplays) {
  EXPECT_TRUE(session->open(reply(5, 3000)).ok());
  EXPECT_FALSE(session->open(reply(5, 3000)).ok());  // replay
  EXPECT_TRUE(session->open(reply(5, 2990)).ok());   // late but in window
  EXPECT_FALSE(session->open(reply(5, 2990)).ok());
  EXPECT_FALSE(session->open(reply(5, 3000 - ReplayWindow::kSize)).ok());  // behind
  EXPECT_TRUE(session->open(reply(5, 3000 + ReplayWindow::kSize + 5)).ok());
  EXPECT_FALSE(session->open(reply(5, 3001)).ok());  // slid out
  EXPECT_FALSE(session->open(reply(5, 3000 + ReplayWindow::kSize + 5)).ok());
}

TEST_F(Ss2022Udp, RefusesForeignStaleAndTampered) {
  EXPECT_FALSE(session->open(reply(5, 0, session->sessionId() + 1)).ok());
  Bytes stale = reply(5, 1);
  gNow += 31;
  EXPECT_FALSE(session->open(stale).ok());
  Bytes t = reply(5, 2);
  t.back() ^= 1;
  EXPECT_FALSE(session->open(t).ok());
  EXPECT_TRUE(session->open(reply(5, 3)).ok());  // still usable
  // A client packet is not a server packet.
  EXPECT_FALSE(session->open(*session->seal(kTo, text("q"))).ok());
}

TEST_F(Ss2022Udp, TracksServerSessions) {
  EXPECT_TRUE(session->open(reply(1, 0)).ok());
  EXPECT_TRUE(session->open(reply(2, 0)).ok());  // the server restarted: new window
  EXPECT_TRUE(session->open(reply(1, 1)).ok());  // the old one still counts
  EXPECT_FALSE(session->open(reply(2, 0)).ok());
  EXPECT_FALSE(session->open(reply(3, 0)).ok());  // a third while the old is live
  gNow += 61;
  EXPECT_TRUE(session->open(reply(3, 0)).ok());   // the old one went quiet
  EXPECT_FALSE(session->open(reply(2, 0)).ok());  // now the old one, window kept
}

// A session derives its subkey once, not per packet; each server session's once.
TEST_F(Ss2022Udp, DerivesEachSessionKeyOnce) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(session->seal(kTo, text("q")).ok());
  EXPECT_EQ(session->derivations(), 1u);
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(session->open(reply(7, i)).ok());
  EXPECT_EQ(session->derivations(), 2u);
  ASSERT_TRUE(session->open(reply(8, 0)).ok());  // the server restarted
  EXPECT_EQ(session->derivations(), 3u);
}

TEST(Ss2022UdpClient, NewSessionPerFlowAndCountingPackets) {
  gNow = 1700000000;
  const Keys2022 keys =
      *Keys2022::create(config::SsMethod::Blake3ChaCha20Poly1305, {std::string(32, 'x')});
  auto a = ClientSession::create(keys, testClock).value();
  auto b = ClientSession::create(keys, testClock).value();
  EXPECT_NE(a.sessionId(), b.sessionId());
  for (uint64_t i = 0; i < 3; ++i) {
    auto p = openPacket2022(keys, false, *a.seal(kTo, text("d")));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->sessionId, a.sessionId());
    EXPECT_EQ(p->packetId, i);
  }
}

}  // namespace
}  // namespace vantik::proxycore::shadowsocks
