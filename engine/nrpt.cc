#include "engine/nrpt.h"

#include <utility>

#include "base/format.h"
#include "base/netaddr.h"
#include "platform/dnscache.h"

namespace vantik {

namespace nrptdetail {

System systemFacilities() {
  System sys;
  sys.createKey = [](std::string_view path) {
    return platform::createKey(path, platform::RegAccess::SetValue);
  };
  sys.deleteKey = [](std::string_view path) { return platform::deleteKey(path); };
  sys.flush = [] { flushDNSCache(); };
  return sys;
}

Result<void> setNRPT(const std::vector<std::string>& servers, const System& sys) {
  // The list is joined with ';' into one value, and a rule without a server
  // would leave every name without a resolver: only plain addresses pass.
  if (servers.empty()) return Error("no DNS servers for the name resolution policy");
  std::string joined;
  for (const auto& s : servers) {
    if (!parseAddr(s).ok()) return errorf("invalid DNS server address %q", s);
    if (!joined.empty()) joined += ';';
    joined += s;
  }

  auto created = sys.createKey(nrptKey);
  if (!created.ok()) return created.error();
  std::unique_ptr<platform::RegistryKey> key = std::move(created->key);

  if (auto r = key->setDword("Version", 2); !r.ok()) return r;
  if (auto r = key->setMultiString("Name", {"."}); !r.ok()) return r;
  if (auto r = key->setString("GenericDNSServers", joined); !r.ok()) return r;
  if (auto r = key->setDword("ConfigOptions", 8); !r.ok()) return r;
  if (auto r = key->setString("IPSECCARestriction", ""); !r.ok()) return r;
  if (auto r = key->setString("Comment", "Vantik VPN"); !r.ok()) return r;
  if (auto r = key->setString("DisplayName", "Vantik VPN"); !r.ok()) return r;

  if (sys.flush) sys.flush();
  return success();
}

void removeNRPT(const System& sys) {
  if (!sys.deleteKey(nrptKey).ok()) return;
  if (sys.flush) sys.flush();
}

}  // namespace nrptdetail

Result<void> setNRPT(const std::vector<std::string>& servers) {
  return nrptdetail::setNRPT(servers, nrptdetail::systemFacilities());
}

void removeNRPT() { nrptdetail::removeNRPT(nrptdetail::systemFacilities()); }

void flushDNSCache() { platform::flushResolverCache(); }

}  // namespace vantik
