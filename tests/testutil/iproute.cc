#include "tests/testutil/iproute.h"

#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "tests/testutil/shell.h"

namespace vantik::testutil {

std::string str(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.isObject() ? o.find(key) : nullptr;
  return v != nullptr && v->isString() ? v->asString() : "";
}

bool flag(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.isObject() ? o.find(key) : nullptr;
  return v != nullptr && v->isBool() && v->asBool();
}

JsonValue ipJson(const std::string& args) {
  Ran r = run("ip -j " + args);
  if (r.status != 0) {
    std::fprintf(stderr, "ip -j %s: %s\n", args.c_str(), r.out.c_str());
    return JsonValue::array();
  }
  auto v = parseJson(r.out.empty() ? "[]" : r.out);
  if (!v.ok() || !v->isArray()) {
    std::fprintf(stderr, "ip -j %s: not a JSON array: %s\n", args.c_str(), r.out.c_str());
    return JsonValue::array();
  }
  return std::move(*v);
}

std::string devByAlias(const std::string& alias) {
  const JsonValue links = ipJson("link show");
  for (const auto& l : links.asArray()) {
    if (str(l, "ifalias") == alias) return str(l, "ifname");
  }
  return "";
}

std::string devByIndex(uint64_t index) {
  const JsonValue links = ipJson("link show");
  for (const auto& l : links.asArray()) {
    const JsonValue* i = l.find("ifindex");
    if (i != nullptr && i->isInt() && static_cast<uint64_t>(i->asInt()) == index) {
      return str(l, "ifname");
    }
  }
  return "";
}

std::vector<std::string> addrList(const std::string& dev, int family, bool linkLocal) {
  std::vector<std::string> out;
  const JsonValue links = ipJson(format("-%d addr show dev %s", family, dev));
  for (const auto& l : links.asArray()) {
    const JsonValue* info = l.find("addr_info");
    if (info == nullptr || !info->isArray()) continue;
    for (const auto& a : info->asArray()) {
      if (!linkLocal && str(a, "scope") == "link") continue;
      const JsonValue* len = a.find("prefixlen");
      out.push_back(str(a, "local") + "/" +
                    std::to_string(len != nullptr && len->isInt() ? len->asInt() : -1));
    }
  }
  return out;
}

std::set<std::string> addrs(const std::string& dev, int family, bool linkLocal) {
  auto list = addrList(dev, family, linkLocal);
  return {list.begin(), list.end()};
}

std::set<std::string> routes(const std::string& dev, int family, const RouteQuery& q) {
  std::string args = format("-%d route show table %s dev %s", family, q.table, dev);
  if (!q.proto.empty()) args += " proto " + q.proto;
  std::set<std::string> out;
  const JsonValue list = ipJson(args);
  for (const auto& r : list.asArray()) {
    std::string dst = str(r, "dst");
    if (dst == "default" && q.defaultInFull) dst = family == 4 ? "0.0.0.0/0" : "::/0";
    if (dst != "default" && dst.find('/') == std::string::npos) {
      dst += family == 4 ? "/32" : "/128";
    }
    out.insert(dst);
  }
  return out;
}

std::vector<std::string> addedRoutes(const std::string& dev) {
  std::vector<std::string> out;
  for (const char* family : {"-4", "-6"}) {
    auto list = parseJson(capture(format("ip %s -j route show table all dev %s", family, dev)));
    if (!list.ok() || !list->isArray()) continue;
    for (const auto& r : list->asArray()) {
      const std::string proto = str(r, "protocol");
      if (proto == "kernel") continue;
      out.push_back(str(r, "dst") + " (" + proto + ")");
    }
  }
  return out;
}

AdapterView adapterView(const std::string& alias) {
  AdapterView v;
  auto links = parseJson(capture("ip -j -d addr show"));
  if (!links.ok() || !links->isArray()) return v;
  for (const auto& l : links->asArray()) {
    if (str(l, "ifalias") != alias) continue;
    v.dev = str(l, "ifname");
    const JsonValue* info = l.find("addr_info");
    if (info == nullptr || !info->isArray()) continue;
    for (const auto& a : info->asArray()) {
      const JsonValue* len = a.find("prefixlen");
      std::string text = str(a, "local") + "/" +
                         std::to_string(len != nullptr && len->isInt() ? len->asInt() : -1);
      v.linkAddrs.insert(text);
      if (str(a, "scope") != "link") v.addrs.insert(text);
    }
  }
  return v;
}

bool hasIPv6(const std::string& dev) {
  return std::filesystem::exists("/proc/sys/net/ipv6/conf/" + dev);
}

std::string forwarderAddress(const AdapterView& a) {
  for (const auto& p : a.addrs) {
    auto slash = p.find('/');
    auto dot = p.rfind('.', slash);
    if (dot != std::string::npos && p.find(':') == std::string::npos) {
      return p.substr(0, dot) + ".53";
    }
  }
  return "";
}

}  // namespace vantik::testutil
