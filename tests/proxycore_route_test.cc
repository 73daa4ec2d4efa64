// Routing as tables: the process matcher's three entry kinds against paths as
// Windows and Linux report them, the executable-path patterns of both
// platforms, and rule order over documents the engine writes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "engine/coreconfig.h"
#include "engine/keys.h"
#include "platform/sockowner.h"
#include "proxycore/config/load.h"
#include "proxycore/route/process.h"
#include "proxycore/route/router.h"

namespace vantik::proxycore::route {
namespace {

TEST(ProcessMatcher, EntryKindsAgainstReportedPaths) {
  // The matchers the engine makes from C:\Program Files\Tool\Tool.exe.
  const std::vector<std::string> tool = {"C:/Program Files/Tool/Tool.exe", "Tool.exe", "tool.exe"};
  struct Case {
    std::vector<std::string> entries;
    const char* path;  // as the system reports it
    bool match;
  } cases[] = {
      {tool, "C:\\Program Files\\Tool\\Tool.exe", true},  // full path, same case
      {tool, "c:\\program files\\tool\\Tool.exe", true},  // base name "Tool"
      {tool, "C:\\Other\\tool.exe", true},                // lower-case base name
      {tool, "C:\\Other\\TOOL.exe", false},               // no entry in that case
      {tool, "C:\\Other\\Tool.EXE", false},               // ".EXE" is kept in the name
      {{"Tool.EXE"}, "C:\\Other\\Tool.EXE", true},        // ... and so in the entry
      {{"tool"}, "C:\\x\\tool.exe", true},                // a name without ".exe"
      {{"C:\\Program Files\\"}, "C:\\Program Files\\Tool\\Tool.exe", true},  // folder
      {{"C:/Program Files/"}, "C:\\Program Files (x86)\\a.exe", false},
      {{"C:/Program Files/Tool/Tool.exe"}, "C:\\Program Files\\Tool\\tool.exe", false},
      {{"C:/Program Files/Tool/Tool.exe"}, "C:\\Program Files\\Tool\\Tool.exe.bak", false},
      {{"curl"}, "/usr/bin/curl", true},  // Linux paths: name, full path, folder
      {{"/usr/bin/curl"}, "/usr/bin/curl", true},
      {{"/usr/bin/"}, "/usr/bin/curl", true},
      {{"/usr/bin/curl"}, "/usr/local/bin/curl", false},
      {{"curl"}, "/usr/bin/curl-config", false},
      {{}, "/usr/bin/curl", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessMatcher(c.entries).matches(c.path), c.match)
        << c.path << " against " << (c.entries.empty() ? "" : c.entries[0]);
  }
}

TEST(ProcessMatcher, ExecutablePathPatterns) {
  struct Case {
    const char* entry;
    bool windows;
    bool posix;
  } cases[] = {
      {"C:\\Program Files\\Tool\\Tool.exe", true, false},
      {"z:\\a.EXE", true, false},
      {"C:\\a b\\c.exe", true, false},
      {"C:/Tool/Tool.exe", false, false},          // "/" after the colon
      {"Tool.exe", false, false},                  // no folder
      {"Tools\\Tool.exe", false, false},           // relative
      {"\\\\server\\share\\t.exe", false, false},  // network path
      {"C:\\Tool\\T*.exe", false, false},
      {"C:\\Tool\\T?.exe", false, false},
      {"C:\\Tool\\T\x01.exe", false, false},
      {"C:\\Tool\\Tool.com", false, false},
      {"C:\\.exe", false, false},  // no body character
      {"1:\\a.exe", false, false},
      {"/usr/bin/curl", false, true},
      {"/opt/app dir/app", false, true},
      {"/usr/bin/", false, false},
      {"/", false, false},
      {"usr/bin/curl", false, false},
      {"/usr/bin/cu\nrl", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::isWindowsExecutablePath(c.entry), c.windows) << c.entry;
    EXPECT_EQ(platform::isPosixExecutablePath(c.entry), c.posix) << c.entry;
  }
}

class TableLookup : public ProcessLookup {
 public:
  std::map<uint16_t, std::string> bySourcePort;
  int calls = 0;
  std::optional<std::string> executablePath(const FlowMeta& f) override {
    ++calls;
    auto it = bySourcePort.find(f.sourcePort);
    if (it == bySourcePort.end()) return std::nullopt;
    return it->second;
  }
};

config::Settings engineSettings(const std::vector<std::string>& matchers, const char* ifname) {
  auto key = parseKey("shadowsocks",
                      "ss://" + base64::encode("aes-256-gcm:pw", base64::Alphabet::UrlSafe, false) +
                          "@203.0.113.7:8388");
  EXPECT_TRUE(key.ok());
  key->Outbound.find("settings")->find("servers")->asArray()[0].set("address", "203.0.113.7");
  auto s = config::parseSettings(*coreConfig(key->Outbound, "Vantik VPN", matchers, ifname));
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(Router, RulesInOrderFirstMatchElseFirstOutbound) {
  const auto settings = engineSettings({"C:/Apps/Tool.exe", "Tool.exe", "tool.exe"},
                                       "Ethernet");  // proxy, dns-out, block, direct
  TableLookup lookup;
  lookup.bySourcePort = {{1000, "C:\\Apps\\Tool.exe"}, {1001, "C:\\Other\\Browser.exe"}};
  Router router(settings, &lookup);
  EXPECT_TRUE(router.needsProcess());
  const IPAddr app = mustParseAddr("10.111.222.2"), web = mustParseAddr("93.184.216.34");
  struct Case {
    const char* inbound;
    Network net;
    uint16_t sport, dport;
    size_t want;
    int lookups;  // the process is looked up only when a rule gets that far
  } cases[] = {
      {"tun", Network::Udp, 1000, 53, 1, 0},  // DNS first, even for a bypassed app
      {"tun", Network::Tcp, 1000, 53, 1, 0},
      {"tun", Network::Tcp, 1000, 443, 3, 1},  // bypassed app: direct
      {"tun", Network::Udp, 1000, 443, 3, 1},
      {"tun", Network::Tcp, 1001, 443, 0, 1},  // another app: first outbound
      {"tun", Network::Tcp, 1002, 443, 0, 1},  // no process found: not claimed
      {"core", Network::Tcp, 1000, 53, 0, 0},  // the core's own queries: first outbound
      {"core", Network::Tcp, 1000, 80, 0, 0},
  };
  for (const auto& c : cases) {
    lookup.calls = 0;
    FlowMeta f{c.inbound, c.net, app, c.sport, web, c.dport};
    EXPECT_EQ(router.route(f), c.want) << c.inbound << " " << c.sport << "->" << c.dport;
    EXPECT_EQ(lookup.calls, c.lookups) << c.inbound << " " << c.sport << "->" << c.dport;
  }

  // Without a bypass list no rule asks for a process.
  Router plain(engineSettings({}, ""), nullptr);
  EXPECT_FALSE(plain.needsProcess());
  EXPECT_EQ(plain.route({"tun", Network::Tcp, app, 1000, web, 443}), 0u);
  EXPECT_EQ(plain.route({"tun", Network::Udp, app, 1000, web, 53}), 1u);
}

}  // namespace
}  // namespace vantik::proxycore::route
