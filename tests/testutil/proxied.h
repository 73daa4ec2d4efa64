// Helpers of the proxied-tunnel tests in the test internet (topology.h): a
// signed connect through the product engine, and probes whose answers name
// the client address the internet's servers saw. Linux only.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/testutil/engine.h"

namespace vantik::testutil {

// "you are ADDR:PORT" -> ADDR; the whole reply in <> when it has another form.
std::string seenAs(const std::string& reply);
// curl -s -m 10 with the given arguments: its output and errors.
std::string fetch(const std::string& curlArgs);
// One UDP datagram "ping" to host:port (5 s; IPv4 or IPv6): the reply, or why
// there was none.
std::string udpPing(const std::string& host, int port);

// A signed connect request for a key of the protocol ("shadowsocks",
// "vless"), with the executables on bypass left out of the tunnel; the
// settled status.
JsonValue connectSigned(EngineDriver& engine, const std::string& protocol, const std::string& key,
                        const std::vector<std::string>& bypass = {});
// The same for a Shadowsocks key.
JsonValue connectShadowsocks(EngineDriver& engine, const std::string& key,
                             const std::vector<std::string>& bypass = {});

// Percent-encodes every byte but letters and digits (a password in a link).
std::string percentEncode(const std::string& text);

}  // namespace vantik::testutil
