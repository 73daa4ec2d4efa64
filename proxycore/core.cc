// The proxy core of this build: it reads and checks the configuration
// document, and refuses to start because no proxy engine is built in yet.
#include "proxycore/core.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace vantik::proxycore {

namespace {

constexpr const char* kNoCore = "this build of the engine has no proxy core.";

const JsonValue* member(const JsonValue& obj, std::string_view key, JsonValue::Type type) {
  const JsonValue* v = obj.find(key);
  return v != nullptr && v->type() == type ? v : nullptr;
}

// The one server object of the proxy outbound ("vnext" or "servers").
Result<const JsonValue*> proxyServer(const JsonValue& outbound, std::string_view list) {
  const JsonValue* settings = member(outbound, "settings", JsonValue::Type::Object);
  const JsonValue* servers = settings ? member(*settings, list, JsonValue::Type::Array) : nullptr;
  if (servers == nullptr || servers->asArray().size() != 1 || !servers->asArray()[0].isObject()) {
    return errorf("outbound \"proxy\": settings.%s must hold exactly one server", list);
  }
  const JsonValue& server = servers->asArray()[0];
  const JsonValue* address = member(server, "address", JsonValue::Type::String);
  if (address == nullptr || address->asString().empty()) {
    return Error("outbound \"proxy\": the server has no address");
  }
  const JsonValue* port = member(server, "port", JsonValue::Type::Int);
  if (port == nullptr || port->asInt() < 1 || port->asInt() > 65535) {
    return Error("outbound \"proxy\": the server's port is not a number from 1 to 65535");
  }
  return &server;
}

Result<void> checkProxy(const JsonValue& outbound) {
  const JsonValue* protocol = member(outbound, "protocol", JsonValue::Type::String);
  if (protocol == nullptr) return Error("outbound \"proxy\": no protocol");
  if (protocol->asString() == "vless") {
    auto server = proxyServer(outbound, "vnext");
    if (!server.ok()) return server.error();
    const JsonValue* users = member(**server, "users", JsonValue::Type::Array);
    if (users == nullptr || users->asArray().size() != 1 || !users->asArray()[0].isObject() ||
        member(users->asArray()[0], "id", JsonValue::Type::String) == nullptr) {
      return Error("outbound \"proxy\": the server must have exactly one user with an id");
    }
    const JsonValue* stream = member(outbound, "streamSettings", JsonValue::Type::Object);
    const JsonValue* reality =
        stream ? member(*stream, "realitySettings", JsonValue::Type::Object) : nullptr;
    if (reality == nullptr) return Error("outbound \"proxy\": no REALITY settings");
    return success();
  }
  if (protocol->asString() == "shadowsocks") {
    auto server = proxyServer(outbound, "servers");
    if (!server.ok()) return server.error();
    if (member(**server, "method", JsonValue::Type::String) == nullptr) {
      return Error("outbound \"proxy\": no Shadowsocks method");
    }
    const JsonValue* password = member(**server, "password", JsonValue::Type::String);
    if (password == nullptr || password->asString().empty()) {
      return Error("outbound \"proxy\": the Shadowsocks password is empty");
    }
    return success();
  }
  return errorf("outbound \"proxy\": unknown protocol %q", protocol->asString());
}

Result<void> checkDocument(const JsonValue& doc) {
  if (!doc.isObject()) return Error("the document is not a JSON object");

  const JsonValue* inbounds = member(doc, "inbounds", JsonValue::Type::Array);
  if (inbounds == nullptr || inbounds->asArray().empty()) return Error("no inbounds");
  bool tun = false;
  for (const auto& in : inbounds->asArray()) {
    const JsonValue* protocol = member(in, "protocol", JsonValue::Type::String);
    if (protocol == nullptr || protocol->asString() != "tun") continue;
    const JsonValue* settings = member(in, "settings", JsonValue::Type::Object);
    const JsonValue* name = settings ? member(*settings, "name", JsonValue::Type::String) : nullptr;
    if (name == nullptr || name->asString().empty()) {
      return Error("the tunnel inbound has no adapter name");
    }
    tun = true;
  }
  if (!tun) return Error("no tunnel inbound");

  const JsonValue* outbounds = member(doc, "outbounds", JsonValue::Type::Array);
  if (outbounds == nullptr || outbounds->asArray().empty()) return Error("no outbounds");
  std::vector<std::string> tags;
  for (const auto& out : outbounds->asArray()) {
    const JsonValue* tag = out.isObject() ? member(out, "tag", JsonValue::Type::String) : nullptr;
    if (tag == nullptr || member(out, "protocol", JsonValue::Type::String) == nullptr) {
      return Error("an outbound has no tag or no protocol");
    }
    tags.push_back(tag->asString());
  }
  if (auto r = checkProxy(outbounds->asArray()[0]); !r.ok()) return r;

  const JsonValue* routing = member(doc, "routing", JsonValue::Type::Object);
  const JsonValue* rules = routing ? member(*routing, "rules", JsonValue::Type::Array) : nullptr;
  if (rules == nullptr) return Error("no routing rules");
  for (const auto& rule : rules->asArray()) {
    const JsonValue* to =
        rule.isObject() ? member(rule, "outboundTag", JsonValue::Type::String) : nullptr;
    if (to == nullptr) return Error("a routing rule has no outbound");
    bool known = false;
    for (const auto& t : tags) known = known || t == to->asString();
    if (!known) return errorf("a routing rule names the unknown outbound %q", to->asString());
  }
  return success();
}

class NoInstance : public Instance {
 public:
  Result<void> start() override { return Error(kNoCore); }
  Result<std::unique_ptr<Conn>> dial(const Context&, const std::string&, uint16_t) override {
    return Error(kNoCore);
  }
};

class ProductCore : public Core {
 public:
  Result<Config> loadConfig(std::string_view document) override {
    return proxycore::loadConfig(document);
  }
  Result<std::unique_ptr<Instance>> createInstance(const Config& config) override {
    return proxycore::createInstance(config);
  }
};

}  // namespace

Result<Config> loadConfig(std::string_view document) {
  auto doc = parseJson(document);
  if (!doc.ok()) return Error::wrap("the document is not valid JSON", doc.error());
  if (auto r = checkDocument(*doc); !r.ok()) return r.error();
  return Config{std::move(*doc)};
}

Result<std::unique_ptr<Instance>> createInstance(const Config&) {
  return std::unique_ptr<Instance>(new NoInstance());
}

Core& productCore() {
  static ProductCore core;
  return core;
}

}  // namespace vantik::proxycore
