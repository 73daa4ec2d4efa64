// Shadowsocks 2022 against an independent peer written from the SIP022 and
// SIP023 documents (tests/oracle/ss2022_oracle.mjs on the @noble packages):
// it serves our client's TCP request and UDP packet and answers them, our
// decoders accept its own client's request and packet, and both sides make
// the same bytes for fixed inputs. Every method, with one and two keys. Skips
// when node or the packages are missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto/kdf.h"
#include "proxycore/protocol/shadowsocks/ss2022.h"
#include "proxycore/protocol/shadowsocks/ss2022_udp.h"
#include "tests/testutil/paths.h"

namespace vantik::proxycore::shadowsocks {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

std::string toHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

Bytes fromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes random(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(crypto::randomBytes(b).ok());
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

json runOracle(const json& in) {
  if (!fs::exists(fs::path(NOBLE_DIR) / "@noble" / "ciphers") ||
      std::system("node --version >/dev/null 2>&1") != 0) {
    return nullptr;
  }
  fs::path dir = testutil::makeTempDir("ss2022-oracle-");
  fs::path inPath = dir / "in.json", outPath = dir / "out.json";
  std::ofstream(inPath) << in.dump();
  std::string cmd = std::string("node '") + ORACLE_SCRIPT + "' '" + NOBLE_DIR + "' '" +
                    inPath.string() + "' '" + outPath.string() + "'";
  int rc = std::system(cmd.c_str());
  json out;
  if (rc == 0) out = json::parse(std::ifstream(outPath), nullptr, false);
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd;
  return out.is_discarded() ? json() : out;
}

constexpr uint64_t kFixedTime = 1700000000;
uint64_t fixedTime() { return kFixedTime; }

struct Case {
  const char* name;
  config::SsMethod method;
  size_t keys;
};
const Case kCases[] = {
    {"2022-blake3-aes-128-gcm", config::SsMethod::Blake3Aes128Gcm, 1},
    {"2022-blake3-aes-128-gcm", config::SsMethod::Blake3Aes128Gcm, 2},
    {"2022-blake3-aes-256-gcm", config::SsMethod::Blake3Aes256Gcm, 1},
    {"2022-blake3-aes-256-gcm", config::SsMethod::Blake3Aes256Gcm, 2},
    {"2022-blake3-chacha20-poly1305", config::SsMethod::Blake3ChaCha20Poly1305, 1},
};

TEST(Ss2022Oracle, InteroperatesBothWays) {
  struct Run {
    Keys2022 keys;
    Bytes requestSalt;
    Bytes payload;
    std::optional<ClientSession> udp;
    json vector;
  };
  std::vector<Run> runs;
  json in = {{"cases", json::array()}};
  const SocksAddr dest{IPAddr(), "example.com", 443};
  for (const Case& c : kCases) {
    const size_t n = config::ssKeySize(c.method);
    std::vector<std::string> keys;
    json hexKeys = json::array();
    for (size_t i = 0; i < c.keys; ++i) {
      Bytes k = random(n);
      keys.emplace_back(k.begin(), k.end());
      hexKeys.push_back(toHex(k));
    }
    auto k = Keys2022::create(c.method, keys);
    ASSERT_TRUE(k.ok()) << c.name;
    runs.push_back(Run{std::move(*k), {}, {}, std::nullopt, {}});
    Run& r = runs.back();
    // Our client: a request with payload over one chunk, and a datagram.
    r.payload = random(70000);
    auto enc = RequestEncoder::create(r.keys, dest);
    ASSERT_TRUE(enc.ok());
    Bytes wire;
    ASSERT_TRUE(enc->encode(std::span(r.payload).first(100), wire).ok());
    ASSERT_TRUE(enc->encode(std::span(r.payload).subspan(100), wire).ok());
    r.requestSalt.assign(enc->salt().begin(), enc->salt().end());
    r.vector = {{"salt", toHex(random(n))},
                {"responseSalt", toHex(random(n))},
                {"timestamp", std::to_string(kFixedTime)},
                {"sessionId", "1311768467463790320"},
                {"packetId", "42"},
                {"serverSessionId", "9"},
                {"nonce", toHex(random(24))},
                {"payload", toHex(random(40))}};
    in["cases"].push_back({{"method", c.name},
                           {"keys", hexKeys},
                           {"tcpRequest", toHex(wire)},
                           {"udpPacket", ""},
                           {"vector", r.vector}});
  }
  // The UDP sessions point into runs, now stable.
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].udp.emplace(ClientSession::create(runs[i].keys).value());
    auto p = runs[i].udp->seal(SocksAddr{IPAddr::from4(0x01020304u), "", 53}, text("query"));
    ASSERT_TRUE(p.ok());
    in["cases"][i]["udpPacket"] = toHex(*p);
  }

  json out = runOracle(in);
  if (out.is_null()) GTEST_SKIP() << "node or the @noble packages are not installed";
  ASSERT_EQ(out["cases"].size(), runs.size());

  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(std::string(kCases[i].name) + " keys=" + std::to_string(kCases[i].keys));
    Run& r = runs[i];
    const json& o = out["cases"][i];
    // Their server read our client.
    EXPECT_EQ(o["server"]["destination"], "example.com:443");
    EXPECT_EQ(o["server"]["payload"], toHex(r.payload));
    EXPECT_EQ(o["server"]["udp"]["destination"], "1.2.3.4:53");
    EXPECT_EQ(o["server"]["udp"]["payload"], toHex(text("query")));
    EXPECT_EQ(o["server"]["udp"]["sessionId"], std::to_string(r.udp->sessionId()));
    // Our client reads their server's answers.
    StreamDecoder resp(r.keys, StreamDecoder::Role::Response, r.requestSalt);
    Bytes got;
    Bytes respWire = fromHex(o["server"]["tcpResponse"]);
    ASSERT_TRUE(resp.decode(respWire, got).ok());
    Bytes want = text("echo:");
    want.insert(want.end(), r.payload.begin(), r.payload.end());
    EXPECT_EQ(got, want);
    auto reply = r.udp->open(fromHex(o["server"]["udpReply"]));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->address.host, "reply.test");
    EXPECT_EQ(reply->data, text("echo:query"));
    // Our server side reads their client.
    StreamDecoder req(r.keys, StreamDecoder::Role::Request);
    Bytes theirs;
    ASSERT_TRUE(req.decode(fromHex(o["client"]["tcpRequest"]), theirs).ok());
    ASSERT_TRUE(req.destination().has_value());
    EXPECT_EQ(req.destination()->host, "from.js");
    EXPECT_EQ(req.destination()->port, 8080);
    EXPECT_EQ(Bytes(theirs.begin(), theirs.begin() + 13), text("hello from js"));
    auto pkt = openPacket2022(r.keys, false, fromHex(o["client"]["udpPacket"]));
    ASSERT_TRUE(pkt.ok()) << pkt.error().message();
    EXPECT_EQ(pkt->sessionId, 77u);
    EXPECT_EQ(pkt->packetId, 5u);
    EXPECT_EQ(pkt->data, text("js datagram"));

    // Same bytes for fixed inputs.
    const json& v = r.vector;
    const SocksAddr vAddr{IPAddr::from4(0xC0000201u), "", 443};
    const Bytes vPayload = fromHex(v["payload"]);
    RequestEncoder::Options opt;
    opt.salt = fromHex(v["salt"]);
    opt.padding = 0;
    opt.clock = fixedTime;
    auto fixedEnc = RequestEncoder::create(r.keys, vAddr, opt);
    ASSERT_TRUE(fixedEnc.ok());
    Bytes fixedWire;
    ASSERT_TRUE(fixedEnc->encode(vPayload, fixedWire).ok());
    EXPECT_EQ(toHex(fixedWire), o["vectors"]["tcpRequest"]);
    auto respEnc =
        ResponseEncoder::create(r.keys, fromHex(v["salt"]), fromHex(v["responseSalt"]), fixedTime);
    ASSERT_TRUE(respEnc.ok());
    Bytes respFixed;
    ASSERT_TRUE(respEnc->encode(vPayload, respFixed).ok());
    EXPECT_EQ(toHex(respFixed), o["vectors"]["tcpResponse"]);
    PacketFields f;
    f.sessionId = std::stoull(v["sessionId"].get<std::string>());
    f.packetId = 42;
    f.timestamp = kFixedTime;
    Bytes nonce = fromHex(v["nonce"]);
    std::copy(nonce.begin(), nonce.end(), f.nonce.begin());
    EXPECT_EQ(toHex(*sealPacket2022(r.keys, false, f, vAddr, vPayload)), o["vectors"]["udpClient"]);
    f.clientSessionId = f.sessionId;
    f.sessionId = 9;
    EXPECT_EQ(toHex(*sealPacket2022(r.keys, true, f, vAddr, vPayload)), o["vectors"]["udpServer"]);
  }
}

}  // namespace
}  // namespace vantik::proxycore::shadowsocks
