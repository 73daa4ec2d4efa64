#include "tests/testutil/proxied.h"

#include <cctype>

#include "base/format.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/shell.h"

namespace vantik::testutil {

std::string seenAs(const std::string& reply) {
  const std::string lead = "you are ";
  const size_t at = reply.find(lead);
  if (at == std::string::npos) return "<" + reply + ">";
  std::string addr = reply.substr(at + lead.size());
  addr = addr.substr(0, addr.rfind(':'));
  return addr;
}

std::string fetch(const std::string& curlArgs) {
  return capture("curl -s -m 10 " + curlArgs + " 2>&1");
}

std::string udpPing(const std::string& host, int port) {
  return capture(
      format("python3 -c 'import socket;s=socket.socket(socket.%s,socket.SOCK_DGRAM);"
             "s.settimeout(5);s.sendto(b\"ping\",(\"%s\",%d));print(s.recv(100).decode())'",
             host.find(':') == std::string::npos ? "AF_INET" : "AF_INET6", host, port));
}

JsonValue connectShadowsocks(EngineDriver& engine, const std::string& key,
                             const std::vector<std::string>& bypass) {
  return connectSigned(engine, "shadowsocks", key, bypass);
}

JsonValue connectSigned(EngineDriver& engine, const std::string& protocol, const std::string& key,
                        const std::vector<std::string>& bypass) {
  JsonValue req = provider().connectRequest(protocol, key, "Test", unixNow() + 600);
  if (!bypass.empty()) {
    JsonValue list = JsonValue::array();
    for (const auto& b : bypass) list.push(JsonValue(b));
    req.set("bypass", std::move(list));
  }
  engine.request(req);
  JsonValue status;
  engine.statesUntilSettled(&status);
  return status;
}

std::string percentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace vantik::testutil
