// Feeds arbitrary text to the server-key parsers, the URL parser and the base64
// decoder. Accepted keys must name a host and a port in range and carry an
// outbound object tagged "proxy".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "engine/keys.h"

namespace {

void check(const vantik::Result<vantik::serverKey>& r) {
  if (!r) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  if (r->Host.empty() || r->Port < 1 || r->Port > 65535) std::abort();
  const vantik::JsonValue* tag = r->Outbound.find("tag");
  if (tag == nullptr || !tag->isString() || tag->asString() != "proxy") std::abort();
  (void)vantik::writeJson(r->Outbound, vantik::KeyOrder::Sorted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(vantik::parseKey("vless", text));
  check(vantik::parseKey("shadowsocks", text));
  check(vantik::parseVless(text));
  check(vantik::parseShadowsocks(text));
  (void)vantik::decodeBase64(text);
  if (auto u = vantik::parseUrl(text)) {
    (void)vantik::parseQuery(u->rawQuery);
    (void)vantik::splitHostPort(vantik::joinHostPort(u->host, u->port));
  }
  (void)vantik::splitHostPort(text);
  return 0;
}
