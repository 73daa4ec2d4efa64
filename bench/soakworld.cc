/*
 * Makes the connect requests, tests whether a connected tunnel carries traffic, samples processes
 * and finds what a connection left on the machine. The order matters for the last: systemState()
 * has to be taken before connecting, and leftovers() compares that list with a new one after the
 * disconnect. Both lists must come from systemState(), since the comparison relies on its sorting
 * and line format. Nothing is kept here between calls, and problems are returned as text for the
 * caller to report.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "base/format.h"
#include "bench/soak.h"
#include "engine/nrpt.h"
#include "platform/registry.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/procs.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/proxied.h"
#include "tests/testutil/shell.h"

namespace vantik::soak {

using namespace testutil;
using T = TestInternet;

namespace {

constexpr const char* kDohURL = "https://doh.test/dns-query";
constexpr const char* kDohIP = "10.90.0.1";
// checkTraffic() uses the first of these that has a forwarder address; leftovers() looks for both.
const char* const kAdapterNames[] = {"Vantik VPN", "Vantik VPN 2"};

}  // namespace

std::string strf(const char* fmt, ...) {
  va_list a, b;
  va_start(a, fmt);
  // The measuring pass uses up a, so the writing pass needs its own copy. For "%d" with 42, n is 2
  // and the second pass writes two characters plus a zero onto the string's own terminator. A
  // format error gives an empty string.
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, fmt, a);
  va_end(a);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, b);
  va_end(b);
  return out;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Shadowsocks:
      return "ss";
    case Kind::Dns:
      return "dns";
    case Kind::Vless:
      return "vless";
  }
  return "?";
}

JsonValue connectRequest(const World& w, Kind k) {
  // One hour from now, worked out at each call, so a request is best made just before it is sent.
  const int64_t expires = unixNow() + 3600;
  if (k == Kind::Dns) {
    JsonValue req = provider().dnsRequest("connect", kDohURL, expires);
    JsonValue ips = JsonValue::array();
    ips.push(JsonValue(std::string(kDohIP)));
    req.set("ips", std::move(ips));
    req.set("name", "Soak DNS");
    return req;
  }
  return k == Kind::Vless ? provider().connectRequest("vless", w.vlessKey, "Soak vless", expires)
                          : provider().connectRequest("shadowsocks", w.ssKey, "Soak ss", expires);
}

std::string checkTraffic(Kind k) {
  if (k != Kind::Dns) {
    const std::string reply = fetch(format("http://%s/", T::web4));
    const std::string seen = seenAs(reply);
    // Any other address, or none, means that the request did not reach the web server by way of
    // the VPN server.
    return seen == T::server4 ? "" : "GET through the tunnel: seen as " + seen;
  }
  std::string server;
  for (const char* name : kAdapterNames) {
    if (server = forwarderAddress(adapterView(name)); !server.empty()) break;
  }
  if (server.empty()) return "DNS-only: no adapter with an address";
  const std::string answer = capture("dig +short +time=3 +tries=2 @" + server + " a.test");
  // The comparison is exact, with dig's newline, so an empty answer or a second record fails too.
  return answer == "192.0.2.1\n" ? "" : "DNS-only query to " + server + ": " + answer;
}

ProcSample sampleOf(int64_t pid) { return {statusKB(pid, "VmRSS"), taskCounts(pid)}; }

std::vector<std::string> systemState() {
  std::vector<std::string> lines;
  // Only the name is kept of each link, so a changed index or flag is no difference.
  for (const char* cmd : {"ip -o link show | cut -d: -f2", "ip -4 route show table all",
                          "ip -6 route show table all", "ip -4 rule show", "ip -6 rule show"}) {
    std::istringstream in(capture(cmd));
    for (std::string line; std::getline(in, line);) {
      // A link-local address of the machine's own links (and its routes)
      // comes whenever the kernel's address detection ends: not ours.
      if (line.find("fe80::") != std::string::npos &&
          line.find("proto kernel") != std::string::npos &&
          line.find("dev vantik") == std::string::npos) {
        continue;
      }
      // The command in front keeps equal lines of the two address families apart.
      lines.push_back(std::string(cmd) + ": " + line);
    }
  }
  // set_difference in leftovers() needs sorted input, and the order of the output must not count
  // as a change.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> leftovers(const EngineDriver& engine,
                                   const std::vector<std::string>& clean) {
  std::vector<std::string> out;
  // The child's end is noticed by the engine's waiter: give it a moment.
  eventually([&] { return childrenOf(engine.pid()).empty(); }, std::chrono::seconds(5));
  for (const auto& c : childrenOf(engine.pid())) out.push_back("child process: " + c);
  std::vector<std::string> now = systemState();
  // Gives routes and links up to 50 x 100 ms = 5 s to settle, and ends as soon as the states are
  // equal.
  for (int i = 0; i < 50 && now != clean; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = systemState();
  }
  std::vector<std::string> added, removed;
  // Repeated lines are counted: one that is there twice now and was there once before is reported
  // once.
  std::set_difference(now.begin(), now.end(), clean.begin(), clean.end(),
                      std::back_inserter(added));
  std::set_difference(clean.begin(), clean.end(), now.begin(), now.end(),
                      std::back_inserter(removed));
  for (const auto& l : added) out.push_back("left: " + l);
  for (const auto& l : removed) out.push_back("gone: " + l);
  for (const char* name : kAdapterNames) {
    if (!devByAlias(name).empty()) out.push_back(std::string("adapter left: ") + name);
  }
  if (platform::openKey(nrptKey, platform::RegAccess::Read).ok()) {
    out.push_back("name resolution policy rule left");
  }
  return out;
}

}  // namespace vantik::soak
