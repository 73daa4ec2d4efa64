// The proxy core's typed settings, as read from the configuration document by
// loadSettings (proxycore/config/load.h). Every value here has passed the
// load rules, so the parts of the core that use them check nothing again.
// Plain values: copy and share freely; nothing here is tied to a thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/netaddr.h"

namespace vantik::proxycore::config {

// A Shadowsocks method; the two names of each ChaCha20 cipher are one method.
enum class SsMethod {
  Aes128Gcm,
  Aes256Gcm,
  ChaCha20Poly1305,
  XChaCha20Poly1305,
  Blake3Aes128Gcm,
  Blake3Aes256Gcm,
  Blake3ChaCha20Poly1305,
};

// Whether the method is one of the 2022 edition (pre-shared keys).
bool isSs2022(SsMethod m);
// The key length in bytes (also the salt length).
size_t ssKeySize(SsMethod m);

struct ShadowsocksServer {
  IPAddr address;
  uint16_t port = 0;
  SsMethod method = SsMethod::Aes256Gcm;
  // The password as written (never empty).
  std::string password;
  // 2022 edition only: the pre-shared keys, each exactly ssKeySize bytes, the
  // user's key last and identity keys before it.
  std::vector<std::string> keys;
};

enum class Flow {
  None,
  Vision,        // "xtls-rprx-vision"
  VisionUdp443,  // "xtls-rprx-vision-udp443": Vision, UDP to port 443 allowed
};

struct RealitySettings {
  // The TLS server name; empty means the server's address in text form.
  std::string serverName;
  // The fingerprint name, lower-cased, one of the accepted names.
  std::string fingerprint;
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 8> shortId{};
  // The first crawl path ("/" by default): spiderX without the crawl
  // parameters p, c, t, i and r.
  std::string spiderPath = "/";
  // The crawl numbers: pairs (p, c, t, i, r), each a single number or a range.
  std::array<int64_t, 10> crawl{};
};

struct VlessServer {
  IPAddr address;
  uint16_t port = 0;
  std::array<uint8_t, 16> id{};
  Flow flow = Flow::None;
  RealitySettings reality;
};

// "dns": whole DNS messages answered from the core's resolver.
struct DnsOutbound {
  bool tcp = true;  // "network"
  IPAddr address;   // the upstream for messages passed on unchanged
  uint16_t port = 53;
};

// "blackhole": discards.
struct BlockOutbound {};

// "freedom": straight to the destination, optionally bound to an interface.
struct DirectOutbound {
  std::string interfaceName;  // empty: not bound
};

struct Outbound {
  std::string tag;
  std::variant<VlessServer, ShadowsocksServer, DnsOutbound, BlockOutbound, DirectOutbound> kind;
};

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

// A routing rule: every condition given must hold; an absent condition holds.
struct Rule {
  std::vector<std::string> inboundTags;  // empty: any inbound
  std::vector<PortRange> ports;          // empty: any destination port
  std::vector<std::string> processes;    // empty: any process
  size_t outbound = 0;                   // index into Settings::outbounds
};

struct TunInbound {
  std::string tag;
  std::string name;  // the adapter's name
  int mtu = 1500;
};

// Where the core's own resolver asks, over DNS-over-TCP, in order.
struct DnsServer {
  IPAddr address;
  uint16_t port = 53;
};

enum class QueryStrategy { UseIP, UseIPv4, UseIPv6 };

struct Settings {
  std::vector<DnsServer> dnsServers;
  QueryStrategy queryStrategy = QueryStrategy::UseIP;
  TunInbound tun;
  std::vector<Outbound> outbounds;  // never empty; the first takes what no rule claims
  std::vector<Rule> rules;
};

}  // namespace vantik::proxycore::config
