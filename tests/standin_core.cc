// A stand-in proxy core for the test build of the engine
// (vantik-engine-standin). Linked in place of proxycore/core.cc, it defines
// productCore(), so the engine's core child drives it exactly as it drives the
// product's core:
//   loadConfig      checks the shape of the document: a "tun" inbound with an
//                   adapter name, and a first outbound "proxy" (VLESS or
//                   Shadowsocks) whose server has an IPv4 address and a port;
//   createInstance  opens the tunnel adapter the document names, or creates
//                   it, through platform/tun.h, and starts a session on it;
//                   one line naming the adapter and the server goes to
//                   standard error (the engine relays it into its log);
//   start           succeeds;
//   dial            gives a connection that behaves like a reachable web
//                   server: once a whole HTTP request has been written, it
//                   answers with a status line and headers and then ends.
// It carries no traffic of the adapter and never talks to a server.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "platform/tun.h"
#include "proxycore/core.h"

namespace vantik::proxycore {

namespace {

constexpr size_t kRingCapacity = 0x400000;
constexpr std::string_view kAnswer =
    "HTTP/1.1 301 Moved Permanently\r\n"
    "Location: https://one.one.one.one/\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

const JsonValue* member(const JsonValue& obj, std::string_view key, JsonValue::Type type) {
  const JsonValue* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->type() == type ? v : nullptr;
}

// What the stand-in takes from a document.
struct Plan {
  std::string adapter;
  std::string protocol;
  std::string server;
  int64_t port = 0;
};

Result<Plan> readPlan(const JsonValue& doc) {
  Plan plan;
  const JsonValue* inbounds = member(doc, "inbounds", JsonValue::Type::Array);
  if (inbounds != nullptr) {
    for (const auto& in : inbounds->asArray()) {
      const JsonValue* protocol = member(in, "protocol", JsonValue::Type::String);
      const JsonValue* settings = member(in, "settings", JsonValue::Type::Object);
      const JsonValue* name =
          settings ? member(*settings, "name", JsonValue::Type::String) : nullptr;
      if (protocol != nullptr && protocol->asString() == "tun" && name != nullptr) {
        plan.adapter = name->asString();
      }
    }
  }
  if (plan.adapter.empty()) return Error("no tunnel inbound with an adapter name");

  const JsonValue* outbounds = member(doc, "outbounds", JsonValue::Type::Array);
  if (outbounds == nullptr || outbounds->asArray().empty()) return Error("no outbounds");
  const JsonValue& proxy = outbounds->asArray()[0];
  const JsonValue* tag = member(proxy, "tag", JsonValue::Type::String);
  const JsonValue* protocol = member(proxy, "protocol", JsonValue::Type::String);
  if (tag == nullptr || tag->asString() != "proxy" || protocol == nullptr) {
    return Error("the first outbound is not the proxy");
  }
  plan.protocol = protocol->asString();
  const char* list = plan.protocol == "vless"         ? "vnext"
                     : plan.protocol == "shadowsocks" ? "servers"
                                                      : nullptr;
  if (list == nullptr) return errorf("outbound \"proxy\": unknown protocol %q", plan.protocol);
  const JsonValue* settings = member(proxy, "settings", JsonValue::Type::Object);
  const JsonValue* servers = settings ? member(*settings, list, JsonValue::Type::Array) : nullptr;
  if (servers == nullptr || servers->asArray().size() != 1) {
    return errorf("outbound \"proxy\": settings.%s must hold exactly one server", list);
  }
  const JsonValue& server = servers->asArray()[0];
  const JsonValue* address = member(server, "address", JsonValue::Type::String);
  auto ip = address ? parseAddr(address->asString()) : Result<IPAddr>(Error("none"));
  if (!ip.ok() || !ip->is4()) return Error("outbound \"proxy\": the server has no IPv4 address");
  const JsonValue* port = member(server, "port", JsonValue::Type::Int);
  if (port == nullptr || port->asInt() < 1 || port->asInt() > 65535) {
    return Error("outbound \"proxy\": the server's port is not a number from 1 to 65535");
  }
  plan.server = address->asString();
  plan.port = port->asInt();
  return plan;
}

// The far end of a dialled connection: a web server that answers one request.
class WebConn : public Conn {
 public:
  Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Error("use of closed connection", ErrorKind::Closed);
      if (answered_ && sent_ < kAnswer.size()) break;
      if (answered_) return Error("read: end of stream", ErrorKind::Eof);
      if (expired()) return Error("read: i/o timeout", ErrorKind::Timeout);
      wait(lock);
    }
    size_t take = std::min(n, kAnswer.size() - sent_);
    kAnswer.copy(buf, take, sent_);
    sent_ += take;
    return take;
  }

  Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error("use of closed connection", ErrorKind::Closed);
    if (expired()) return Error("write: i/o timeout", ErrorKind::Timeout);
    request_.append(data);
    if (!answered_ && request_.find("\r\n\r\n") != std::string::npos) {
      answered_ = true;
      cv_.notify_all();
    }
    return success();
  }

  Result<void> setDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    cv_.notify_all();
    return success();
  }

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  void wait(std::unique_lock<std::mutex>& lock) {
    if (deadline_) {
      cv_.wait_until(lock, *deadline_);
    } else {
      cv_.wait(lock);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TimePoint> deadline_;
  std::string request_;
  bool answered_ = false;
  size_t sent_ = 0;
  bool closed_ = false;
};

class StandinInstance : public Instance {
 public:
  StandinInstance(std::unique_ptr<platform::TunAdapter> adapter,
                  std::unique_ptr<platform::TunSession> session)
      : adapter_(std::move(adapter)), session_(std::move(session)) {}

  Result<void> start() override { return success(); }

  Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string&, uint16_t) override {
    if (auto err = ctx.err()) return *err;
    return std::unique_ptr<Conn>(new WebConn());
  }

 private:
  std::unique_ptr<platform::TunAdapter> adapter_;
  std::unique_ptr<platform::TunSession> session_;
};

class StandinCore : public Core {
 public:
  Result<Config> loadConfig(std::string_view document) override {
    auto doc = parseJson(document);
    if (!doc.ok()) return Error::wrap("the document is not valid JSON", doc.error());
    if (auto plan = readPlan(*doc); !plan.ok()) return plan.error();
    return Config{std::move(*doc)};
  }

  Result<std::unique_ptr<Instance>> createInstance(const Config& config) override {
    auto plan = readPlan(config.document);
    if (!plan.ok()) return plan.error();
    auto adapter = platform::openTunAdapter(plan->adapter);
    if (!adapter.ok()) adapter = platform::createTunAdapter(plan->adapter, "Vantik", {});
    if (!adapter.ok()) return adapter.error();
    auto session = (*adapter)->startSession(kRingCapacity);
    if (!session.ok()) return session.error();
    std::string line = format("standin: adapter %q for the %s server %s:%d\n", plan->adapter,
                              plan->protocol, plan->server, plan->port);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return std::unique_ptr<Instance>(new StandinInstance(std::move(*adapter), std::move(*session)));
  }
};

}  // namespace

Core& productCore() {
  static StandinCore core;
  return core;
}

}  // namespace vantik::proxycore
