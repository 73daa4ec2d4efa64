#include "tests/testutil/internetservers.h"

#include <chrono>

#include "base/base64.h"
#include "base/format.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/topology.h"

namespace vantik::testutil {

using namespace std::chrono_literals;
using T = TestInternet;

ChildProcess startInternetSsServer(const Topology& net, const std::string& method, bool udp,
                                   const std::filesystem::path& logFile) {
  // Bound to its own address for what it connects to: the web server lives
  // in the same namespace and would otherwise see its own address.
  std::vector<std::string> argv = {"ss-server", "-s",   T::server4, "-b",        T::server4,
                                   "-p",        "8388", "-k",       kSsPassword, "-m",
                                   method,      "-t",   "30"};
  if (udp) argv.push_back("-u");
  ChildProcess proc = net.startInInternet(argv, logFile);
  if (!eventually([&] { return run(net.inInternet("ss -Htln sport = :8388")).out.size() > 0; },
                  5s)) {
    proc.stop();
  }
  return proc;
}

std::string ssKey(const std::string& method) {
  return format("ss://%s:%s@%s:8388#Test", method, "correct%20horse", T::server4);
}

std::string hexOf(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t x : bytes) {
    out += "0123456789abcdef"[x >> 4];
    out += "0123456789abcdef"[x & 15];
  }
  return out;
}

RealityKeys::RealityKeys() { (void)crypto::x25519Generate(priv, pub); }

std::string RealityKeys::pbk() const {
  return base64::encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()),
                        base64::Alphabet::UrlSafe, false);
}

std::string vlessKey(const RealityKeys& client, const std::string& flow) {
  return format("vless://%s@%s:443?security=reality&type=tcp&sni=%s&pbk=%s&sid=ab&fp=chrome%s#Test",
                kVlessUser, T::server4, T::serverName, client.pbk(),
                flow.empty() ? "" : "&flow=" + flow);
}

ChildProcess startInternetVlessServer(const Topology& net, const std::string& binary,
                                      const RealityKeys& serverKeys, uint16_t upstreamPort,
                                      const std::filesystem::path& logFile) {
  ChildProcess proc =
      net.startInInternet({binary, T::server4, "443", hexOf(serverKeys.priv), "ab", kVlessUserHex,
                           T::server4, T::server4, std::to_string(upstreamPort)},
                          logFile);
  if (!eventually([&] { return readFile(logFile).find("ready") != std::string::npos; }, 5s)) {
    proc.stop();
  }
  return proc;
}

}  // namespace vantik::testutil
