// The proxy core of this build: it reads the configuration document into
// typed settings (refusing a document that breaks their rules) and makes the
// instance (proxycore/instance.h) that serves them. Sniffing, which the
// document may ask for, changes no routing decision with the documents this
// engine writes, so no connection is held back to read a name.
#include "proxycore/core.h"

#include <utility>

#include "proxycore/config/load.h"
#include "proxycore/config/settings.h"
#include "proxycore/instance.h"

namespace vantik::proxycore {

namespace {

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

Result<std::unique_ptr<Instance>> createInstance(const Config& config) {
  auto settings = config.settings;
  if (settings == nullptr) {
    auto loaded = config::loadSettings(config.document);
    if (!loaded.ok()) return loaded.error();
    settings = std::make_shared<const config::Settings>(std::move(*loaded));
  }
  return makeProductInstance(std::move(settings));
}

Core& productCore() {
  static ProductCore core;
  return core;
}

}  // namespace vantik::proxycore
