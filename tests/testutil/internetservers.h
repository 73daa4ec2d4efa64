// The VPN servers of the test internet (topology.h) as a proxied-tunnel test
// or benchmark starts them: Debian's ss-server and the VLESS test server
// (vlessserver.h, as the program vless_test_server), both at the VPN
// server's address, with the keys and links a client uses for them. Linux
// only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/crypto/x25519.h"
#include "tests/testutil/child.h"

namespace vantik::testutil {

class Topology;

// The Shadowsocks password of the test internet's server.
inline constexpr const char* kSsPassword = "correct horse";
// ss-server on the VPN server's address, port 8388, with the method (UDP
// relayed too when asked); waits (at most 5 s) until it listens. A child that
// is not running when it did not come up.
ChildProcess startInternetSsServer(const Topology& net, const std::string& method, bool udp,
                                   const std::filesystem::path& logFile);
// The ss link for that server.
std::string ssKey(const std::string& method);

// The VLESS user of the test internet's server.
inline constexpr const char* kVlessUser = "0f2a6d8e-1111-4222-8333-944455556666";
inline constexpr const char* kVlessUserHex = "0f2a6d8e111142228333944455556666";

// Bytes as lower-case hexadecimal digits.
std::string hexOf(std::span<const uint8_t> bytes);

// A REALITY key pair; pbk() is the public half as a link carries it.
struct RealityKeys {
  crypto::X25519Key priv{}, pub{};
  RealityKeys();
  std::string pbk() const;
};

// A vless link to the VLESS server at the VPN server's address, port 443,
// short ID "ab", opened with client's public key; flow "" or a Vision flow.
std::string vlessKey(const RealityKeys& client, const std::string& flow = "");

// The VLESS test server (the program at `binary`) on the VPN server's
// address, port 443, opening tokens with serverKeys; tokens it cannot open
// go to the VPN server's address at upstreamPort. Waits (at most 5 s) for its
// "ready"; a child that is not running when it did not come up.
ChildProcess startInternetVlessServer(const Topology& net, const std::string& binary,
                                      const RealityKeys& serverKeys, uint16_t upstreamPort,
                                      const std::filesystem::path& logFile);

}  // namespace vantik::testutil
