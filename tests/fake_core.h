// A proxy core for tests of the core child: it loads documents with the
// product's checks (or a test's own loader), fails where a test asks, and
// "dials" by connecting to a local stream listener (ProbeServer) in place of
// 1.1.1.1:80 through a VPN server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/stream.h"
#include "proxycore/core.h"

namespace vantik::testing {

class StreamConn : public proxycore::Conn {
 public:
  explicit StreamConn(std::unique_ptr<platform::Stream> s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override { return s_->read(buf, n); }
  Result<void> write(std::string_view data) override { return s_->write(data); }
  Result<void> setDeadline(std::optional<TimePoint> deadline) override {
    s_->setReadDeadline(deadline);
    return success();
  }
  void close() override { s_->close(); }

 private:
  std::unique_ptr<platform::Stream> s_;
};

struct FakeCore : proxycore::Core {
  // The loader; the product's by default.
  std::function<Result<proxycore::Config>(std::string_view)> load = proxycore::loadConfig;
  std::optional<Error> createError;
  std::optional<Error> startError;
  // Where dial connects (a ProbeServer's path); empty: dial fails.
  std::string probePath;
  // When set, dial waits for its context to end and returns its error.
  bool dialBlocks = false;

  std::mutex mu;
  std::vector<std::string> dialed;  // "host:port" per dial
  std::vector<std::string> loaded;  // documents given to load

  class Inst : public proxycore::Instance {
   public:
    explicit Inst(FakeCore& core) : core_(core) {}
    Result<void> start() override {
      if (core_.startError) return *core_.startError;
      return success();
    }
    Result<std::unique_ptr<proxycore::Conn>> dial(const Context& ctx, const std::string& host,
                                                  uint16_t port) override {
      {
        std::lock_guard lock(core_.mu);
        core_.dialed.push_back(host + ":" + std::to_string(port));
      }
      if (core_.dialBlocks) {
        ctx.done().wait();
        return *ctx.err();
      }
      if (core_.probePath.empty()) return Error("dial tcp 1.1.1.1:80: no route to the server");
      auto s = platform::dialLocal(core_.probePath);
      if (!s.ok()) return s.error();
      return std::unique_ptr<proxycore::Conn>(new StreamConn(std::move(*s)));
    }

   private:
    FakeCore& core_;
  };

  Result<proxycore::Config> loadConfig(std::string_view document) override {
    {
      std::lock_guard lock(mu);
      loaded.emplace_back(document);
    }
    return load(document);
  }
  Result<std::unique_ptr<proxycore::Instance>> createInstance(const proxycore::Config&) override {
    if (createError) return *createError;
    return std::unique_ptr<proxycore::Instance>(new Inst(*this));
  }
};

// Answers one connection per scripted answer, in order: reads the request (up
// to its empty line), then writes the answer and closes. The answer "<hang>"
// writes nothing and waits for the client to close.
class ProbeServer {
 public:
  ProbeServer(std::string path, std::vector<std::string> answers) : path_(std::move(path)) {
    auto l = platform::listenLocal(path_);
    if (!l.ok()) {
      error_ = l.error().message();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        auto c = listener_->accept();
        if (!c.ok()) return;
        auto& conn = **c;
        conn.setReadDeadline(Clock::now() + std::chrono::seconds(20));
        std::string req;
        char buf[256];
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = conn.read(buf, sizeof buf);
          if (!n.ok()) break;
          req.append(buf, *n);
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        if (answer == "<hang>") {
          while (conn.read(buf, sizeof buf).ok()) {
          }
        } else {
          (void)conn.write(answer);
        }
        conn.close();
      }
    });
  }
  ~ProbeServer() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string path_;
  std::string error_;
  std::unique_ptr<platform::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace vantik::testing
