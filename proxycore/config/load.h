// Reading the configuration document ("json" form) into typed settings.
//
// loadSettings refuses a document that breaks any rule of the settings it
// holds, whatever protocol its outbounds speak (a VLESS/REALITY outbound is
// checked as strictly as a Shadowsocks one); the error names the setting by
// its place in the document, e.g.
// "outbounds[0].settings.servers[0].password: must not be empty".
//
// Read but deciding nothing: "log" (the core writes no log at all) and the
// tunnel inbound's "sniffing". Sniffing would only learn a host name for
// routing ("routeOnly"); no rule the core accepts matches on names, so it
// changes no decision, and connections are never held back to read one.
//
// Pure functions: no I/O, no shared state; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "proxycore/config/settings.h"

namespace vantik::proxycore::config {

Result<Settings> loadSettings(const JsonValue& document);
// Parses the text first; a text that is not JSON is refused too.
Result<Settings> parseSettings(std::string_view document);

}  // namespace vantik::proxycore::config
