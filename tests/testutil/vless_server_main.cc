// The VLESS test server (vlessserver.h) as a process, for the
// test internet: it serves until it is terminated.
//
//   vless_test_server LISTEN_ADDR PORT PRIVATE_KEY_HEX SHORT_ID_HEX USER_HEX
//                     SOURCE_ADDR UPSTREAM_ADDR UPSTREAM_PORT
//
// USER_HEX is the user ID as 32 hexadecimal digits; "ready" is printed once
// it listens, and whenever its counts change two lines: "served: tcp N udp N
// mux N" (requests served by command) and "vision: client direct N ended N,
// server direct N ended N" (what its Vision connections did).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/testutil/vlessserver.h"

namespace {

template <size_t N>
bool fromHex(const std::string& text, std::array<uint8_t, N>& out) {
  out.fill(0);
  if (text.size() % 2 != 0 || text.size() > 2 * N) return false;
  for (size_t i = 0; i < text.size() / 2; ++i) {
    out[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s LISTEN PORT KEY SID USER SOURCE UPSTREAM UPORT\n", argv[0]);
    return 2;
  }
  vantik::testutil::VlessServerOptions o;
  o.reality.listenAddress = argv[1];
  o.reality.listenPort = uint16_t(std::stoi(argv[2]));
  std::array<uint8_t, 8> sid{};
  std::array<uint8_t, 16> user{};
  if (!fromHex(argv[3], o.reality.privateKey) || !fromHex(argv[4], sid) ||
      !fromHex(argv[5], user)) {
    std::fprintf(stderr, "bad hexadecimal argument\n");
    return 2;
  }
  o.reality.shortIds = {sid};
  o.users = {user};
  o.sourceAddress = argv[6];
  o.reality.upstreamAddress = argv[7];
  o.reality.upstreamPort = uint16_t(std::stoi(argv[8]));
  vantik::testutil::VlessTestServer server(o);
  if (!server.listening()) {
    std::fprintf(stderr, "cannot listen on %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string last;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto& v = server.vision();
    char line[256];
    std::snprintf(line, sizeof line,
                  "served: tcp %d udp %d mux %d\n"
                  "vision: client direct %d ended %d, server direct %d ended %d",
                  server.served(1), server.served(2), server.served(3), v.clientDirect.load(),
                  v.clientEnded.load(), v.serverDirect.load(), v.serverEnded.load());
    if (line == last) continue;
    last = line;
    std::printf("%s\n", line);
    std::fflush(stdout);
  }
}
