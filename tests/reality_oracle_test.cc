// Session IDs sealed by our REALITY client, opened by an independent Python
// implementation of the server's side (the `cryptography` package): it finds
// the client's X25519 share in the hello, agrees the key with the server's
// private key, derives the authentication key and opens the token.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "proxycore/reality/handshake.h"

namespace vantik::proxycore::reality {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(RealityOracle, PythonServerOpensOurSessionIds) {
  crypto::X25519Key priv{}, pub{};
  ASSERT_TRUE(crypto::x25519Generate(priv, pub).ok());
  for (std::string fp : {"chrome", "firefox"}) {
    config::RealitySettings s;
    s.serverName = "example.com";
    s.fingerprint = fp;
    s.publicKey = pub;
    s.shortId = {0x12, 0x34, 0x56, 0, 0, 0, 0, 0};
    auto attempt = std::make_shared<Attempt>();
    net::tls13::Client c(*clientConfig(s, "", attempt, [] { return 1234567890u; }));
    ASSERT_TRUE(c.start().ok());
    auto out = c.takeOutput();
    size_t n = size_t(out[3]) << 8 | out[4];
    std::span<const uint8_t> msg(out.data() + 5, n);
    std::string opened =
        run(std::string("python3 '") + REALITY_OPEN_SCRIPT + "' " + hex(msg) + " " + hex(priv));
    // version 26.3.27, 0, time 1234567890 = 0x499602d2, short ID 123456 padded
    EXPECT_EQ(opened, "1a031b00499602d21234560000000000") << fp;
    EXPECT_EQ(opened, hex(std::span(attempt->plain).first(16)));
  }
}

}  // namespace
}  // namespace vantik::proxycore::reality
