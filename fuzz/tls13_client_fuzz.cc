// Feeds arbitrary server bytes to a TLS 1.3 client that has sent its
// ClientHello: whatever arrives, the client either waits, fails with an
// error and a queued alert, or goes on; it never completes a handshake
// (the input cannot know the client's key share).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/tls13/client.h"

using namespace vantik::net::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Layout l;
  l.cipherSuites = {0x1301, 0x1302, 0x1303};
  l.extensions = {0x0000, 0x000a, 0x000d, 0x0010, 0x002b, 0x0033, 0x001b};
  l.groups = {kX25519, kSecp256r1};
  l.keyShares = {kX25519};
  l.versions = {0x0304};
  l.signatureAlgorithms = {0x0403, 0x0804};
  l.alpn = {"h2"};
  l.certCompression = {1, 2, 3};
  ClientConfig cfg;
  cfg.serverName = "example.com";
  cfg.layout = &l;
  cfg.sessionId = Bytes(32, 0);  // a fixed session ID, so inputs can echo it
  Client c(std::move(cfg));
  if (!c.start()) std::abort();
  (void)c.takeOutput();
  auto r = c.feed(ByteView(data, size));
  if (c.handshakeComplete()) std::abort();
  if (!r && c.failed() && !c.peerClosed() && c.takeOutput().empty() &&
      r.error().message().find("alert") == std::string::npos) {
    std::abort();  // a failure of ours must queue an alert
  }
  return 0;
}
