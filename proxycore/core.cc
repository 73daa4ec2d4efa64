// The proxy core of this build: it reads the configuration document into
// typed settings (refusing a document that breaks their rules), and refuses
// to start because no instance is assembled yet.
#include "proxycore/core.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "proxycore/config/load.h"

namespace vantik::proxycore {

namespace {

constexpr const char* kNoCore = "this build of the engine has no proxy core.";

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
  auto settings = config::loadSettings(*doc);
  if (!settings.ok()) return settings.error();
  Config out{std::move(*doc)};
  out.settings = std::make_shared<const config::Settings>(std::move(*settings));
  return out;
}

Result<std::unique_ptr<Instance>> createInstance(const Config&) {
  return std::unique_ptr<Instance>(new NoInstance());
}

Core& productCore() {
  static ProductCore core;
  return core;
}

}  // namespace vantik::proxycore
