#include "proxycore/config/load.h"

#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/netaddr.h"
#include "proxycore/config/node.h"
#include "proxycore/config/proxy.h"

namespace vantik::proxycore::config {

namespace {

// The protocol names of the inbound's sniffing; read, deciding nothing.
constexpr std::string_view kSniffers[] = {"http", "tls", "quic", "fakedns"};
// Conditions a rule may hold. A condition the router does not evaluate would
// silently widen the rule, so any other key refuses the document.
constexpr std::string_view kRuleKeys[] = {"type",    "inboundTag",  "port",
                                          "process", "outboundTag", "ruleTag"};

Result<void> loadLog(const Node& log) {
  if (!log.present()) return success();
  if (auto o = log.object(); !o.ok()) return o.error();
  // Whatever the levels, the core writes no log: its standard output belongs
  // to the child's protocol lines.
  for (const char* key : {"loglevel", "access", "error"}) {
    if (auto s = log[key].stringOr(""); !s.ok()) return s.error();
  }
  return success();
}

// "tcp://1.1.1.1" or "tcp://1.1.1.1:5353" (port 53 when none is given).
Result<DnsServer> dnsServer(const Node& n) {
  auto text = n.string();
  if (!text.ok()) return text.error();
  std::string_view rest(*text);
  auto bad = [&] {
    return n.fail(format("%q is not a DNS-over-TCP server (tcp://IP[:port])", *text));
  };
  if (rest.substr(0, 6) != "tcp://") return bad();
  rest.remove_prefix(6);
  DnsServer out;
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    host = rest.substr(1, close - 1);
    std::string_view tail = rest.substr(close + 1);
    if (!tail.empty() && tail[0] != ':') return bad();
    if (!tail.empty()) port = tail.substr(1);
    if (tail == ":") return bad();
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos &&
                                            rest.find(':', colon + 1) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad();
  }
  auto addr = parseAddr(host);
  if (!addr.ok()) return bad();
  out.address = *addr;
  if (!port.empty()) {
    int64_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || v > 65535) return bad();
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return bad();
    out.port = static_cast<uint16_t>(v);
  }
  return out;
}

Result<void> loadDns(const Node& dns, Settings& out) {
  if (!dns.present()) return success();
  if (auto o = dns.object(); !o.ok()) return o.error();
  Node servers = dns["servers"];
  if (servers.present()) {
    auto list = servers.array();
    if (!list.ok()) return list.error();
    for (size_t i = 0; i < (*list)->size(); ++i) {
      auto s = dnsServer(servers.at(i));
      if (!s.ok()) return s.error();
      out.dnsServers.push_back(*s);
    }
  }
  auto strategy = dns["queryStrategy"].stringOr("UseIP");
  if (!strategy.ok()) return strategy.error();
  if (*strategy == "UseIP") {
    out.queryStrategy = QueryStrategy::UseIP;
  } else if (*strategy == "UseIPv4") {
    out.queryStrategy = QueryStrategy::UseIPv4;
  } else if (*strategy == "UseIPv6") {
    out.queryStrategy = QueryStrategy::UseIPv6;
  } else {
    return dns["queryStrategy"].fail(format("%q is not UseIP, UseIPv4 or UseIPv6", *strategy));
  }
  return success();
}

Result<void> loadSniffing(const Node& sniffing) {
  // Read and checked, then left aside: see the header.
  if (!sniffing.present()) return success();
  if (auto o = sniffing.object(); !o.ok()) return o.error();
  if (auto b = sniffing["enabled"].boolOr(false); !b.ok()) return b.error();
  if (auto b = sniffing["routeOnly"].boolOr(false); !b.ok()) return b.error();
  auto names = sniffing["destOverride"].strings();
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    bool known = false;
    for (auto k : kSniffers) known = known || n == k;
    if (!known) {
      return sniffing["destOverride"].fail(format("%q is not a known protocol", n));
    }
  }
  return success();
}

Result<void> loadInbounds(const Node& inbounds, Settings& out) {
  auto list = inbounds.array();
  if (!list.ok()) return list.error();
  if ((*list)->size() != 1) return inbounds.fail("must hold exactly one inbound, the tunnel");
  Node in = inbounds.at(0);
  if (auto o = in.object(); !o.ok()) return o.error();
  auto protocol = in["protocol"].string();
  if (!protocol.ok()) return protocol.error();
  if (*protocol != "tun")
    return in["protocol"].fail(format("%q is not supported (only \"tun\")", *protocol));
  auto tag = in["tag"].stringOr("");
  if (!tag.ok()) return tag.error();
  out.tun.tag = *tag;
  Node settings = in["settings"];
  if (auto o = settings.object(); !o.ok()) return o.error();
  auto name = settings["name"].string();
  if (!name.ok()) return name.error();
  if (name->empty()) return settings["name"].fail("must not be empty");
  out.tun.name = *name;
  if (settings["MTU"].present()) {
    // IPv6 needs a link MTU of at least 1280.
    auto mtu = settings["MTU"].integer(1280, 65535);
    if (!mtu.ok()) return mtu.error();
    out.tun.mtu = static_cast<int>(*mtu);
  }
  return loadSniffing(in["sniffing"]);
}

Result<Outbound> loadOutbound(const Node& n) {
  Outbound out;
  if (auto o = n.object(); !o.ok()) return o.error();
  auto tag = n["tag"].string();
  if (!tag.ok()) return tag.error();
  if (tag->empty()) return n["tag"].fail("must not be empty");
  out.tag = *tag;
  auto protocol = n["protocol"].string();
  if (!protocol.ok()) return protocol.error();

  if (*protocol == "vless") {
    auto v = loadVless(n);
    if (!v.ok()) return v.error();
    out.kind = std::move(*v);
  } else if (*protocol == "shadowsocks") {
    auto s = loadShadowsocks(n);
    if (!s.ok()) return s.error();
    out.kind = std::move(*s);
  } else if (*protocol == "dns") {
    DnsOutbound dns;
    Node s = n["settings"];
    auto network = s["network"].stringOr("udp");
    if (!network.ok()) return network.error();
    if (*network != "tcp" && *network != "udp") {
      return s["network"].fail(format("%q is neither \"tcp\" nor \"udp\"", *network));
    }
    dns.tcp = *network == "tcp";
    if (s["address"].present()) {
      auto text = s["address"].string();
      if (!text.ok()) return text.error();
      auto addr = parseAddr(*text);
      if (!addr.ok()) return s["address"].fail(format("%q is not an IP address", *text));
      dns.address = *addr;
    }
    if (s["port"].present()) {
      auto port = s["port"].integer(1, 65535);
      if (!port.ok()) return port.error();
      dns.port = static_cast<uint16_t>(*port);
    }
    out.kind = dns;
  } else if (*protocol == "blackhole") {
    out.kind = BlockOutbound{};
  } else if (*protocol == "freedom") {
    DirectOutbound direct;
    auto strategy = n["settings"]["domainStrategy"].stringOr("AsIs");
    if (!strategy.ok()) return strategy.error();
    if (*strategy != "AsIs") {
      return n["settings"]["domainStrategy"].fail(
          format("%q is not supported (only \"AsIs\")", *strategy));
    }
    auto name = n["streamSettings"]["sockopt"]["interface"].stringOr("");
    if (!name.ok()) return name.error();
    direct.interfaceName = *name;
    out.kind = direct;
  } else {
    return n["protocol"].fail(format("%q is not a supported protocol", *protocol));
  }
  return out;
}

// "53", "1000-2000", "53,443" or a number.
Result<std::vector<PortRange>> loadPorts(const Node& n) {
  std::vector<PortRange> out;
  if (!n.present()) return out;
  if (n.value().isInt()) {
    auto p = n.integer(0, 65535);
    if (!p.ok()) return p.error();
    out.push_back({static_cast<uint16_t>(*p), static_cast<uint16_t>(*p)});
    return out;
  }
  auto text = n.string();
  if (!text.ok()) return n.fail("must be a port number or a text of ports and ranges");
  auto bad = [&] { return n.fail(format("%q is not a list of ports and ranges", *text)); };
  auto number = [](std::string_view s, uint16_t& v) {
    if (s.empty() || s.size() > 5) return false;
    uint32_t x = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + static_cast<uint32_t>(c - '0');
    }
    if (x > 65535) return false;
    v = static_cast<uint16_t>(x);
    return true;
  };
  std::string_view rest(*text);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    PortRange r;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!number(item, r.first)) return bad();
      r.last = r.first;
    } else if (!number(item.substr(0, dash), r.first) || !number(item.substr(dash + 1), r.last) ||
               r.first > r.last) {
      return bad();
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<void> loadRouting(const Node& routing, Settings& out) {
  if (!routing.present()) return success();
  if (auto o = routing.object(); !o.ok()) return o.error();
  // No rule matches on names, so no strategy ever resolves one; only "AsIs"
  // says so.
  auto strategy = routing["domainStrategy"].stringOr("AsIs");
  if (!strategy.ok()) return strategy.error();
  if (*strategy != "AsIs") {
    return routing["domainStrategy"].fail(format("%q is not supported (only \"AsIs\")", *strategy));
  }
  Node rules = routing["rules"];
  if (!rules.present()) return success();
  auto list = rules.array();
  if (!list.ok()) return list.error();
  for (size_t i = 0; i < (*list)->size(); ++i) {
    Node r = rules.at(i);
    auto members = r.object();
    if (!members.ok()) return members.error();
    for (const auto& [key, value] : **members) {
      bool known = false;
      for (auto k : kRuleKeys) known = known || key == k;
      if (!known) return r[key].fail("is not a supported rule condition");
    }
    auto type = r["type"].stringOr("field");
    if (!type.ok()) return type.error();
    if (*type != "field") return r["type"].fail("must be \"field\"");
    Rule rule;
    auto tags = r["inboundTag"].strings();
    if (!tags.ok()) return tags.error();
    rule.inboundTags = std::move(*tags);
    auto ports = loadPorts(r["port"]);
    if (!ports.ok()) return ports.error();
    rule.ports = std::move(*ports);
    auto processes = r["process"].strings();
    if (!processes.ok()) return processes.error();
    rule.processes = std::move(*processes);
    auto to = r["outboundTag"].string();
    if (!to.ok()) return to.error();
    bool found = false;
    for (size_t k = 0; k < out.outbounds.size() && !found; ++k) {
      if (out.outbounds[k].tag == *to) {
        rule.outbound = k;
        found = true;
      }
    }
    if (!found) return r["outboundTag"].fail(format("names no outbound (%q)", *to));
    out.rules.push_back(std::move(rule));
  }
  return success();
}

}  // namespace

Result<Settings> loadSettings(const JsonValue& document) {
  Settings out;
  Node doc(&document, "");
  if (auto o = doc.object(); !o.ok()) return o.error();
  if (auto r = loadLog(doc["log"]); !r.ok()) return r.error();
  if (auto r = loadDns(doc["dns"], out); !r.ok()) return r.error();
  if (auto r = loadInbounds(doc["inbounds"], out); !r.ok()) return r.error();

  Node outbounds = doc["outbounds"];
  auto list = outbounds.array();
  if (!list.ok()) return list.error();
  if ((*list)->empty()) return outbounds.fail("must hold at least one outbound");
  std::set<std::string> tags;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    auto ob = loadOutbound(outbounds.at(i));
    if (!ob.ok()) return ob.error();
    if (!tags.insert(ob->tag).second) {
      return outbounds.at(i)["tag"].fail(format("%q is used by an earlier outbound", ob->tag));
    }
    out.outbounds.push_back(std::move(*ob));
  }
  if (auto r = loadRouting(doc["routing"], out); !r.ok()) return r.error();
  return out;
}

Result<Settings> parseSettings(std::string_view document) {
  auto doc = parseJson(document);
  if (!doc.ok()) return Error::wrap("the document is not valid JSON", doc.error());
  return loadSettings(*doc);
}

}  // namespace vantik::proxycore::config
