// The name resolution policy rule that sends every name to the tunnel's DNS
// servers while a tunnel is up, and the flush of the system resolver cache.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace vantik {

// The rule's key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view nrptKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\VantikVPN";

// Writes the rule for the given DNS server addresses (a non-empty list of IP
// addresses) over any rule already there, then flushes the resolver cache.
// Stops at the first registry error and returns it unchanged; values written
// before it stay and nothing is flushed.
Result<void> setNRPT(const std::vector<std::string>& servers);
// Deletes the rule and flushes the resolver cache; without a rule (or when the
// deletion fails) does nothing. Never reports anything.
void removeNRPT();
// Empties the system resolver cache when the system offers that; never fails.
void flushDNSCache();

namespace nrptdetail {

// The system facilities the rule uses, replaceable in tests.
struct System {
  // Creates or opens a key for setting values.
  std::function<Result<platform::CreatedKey>(std::string_view path)> createKey;
  std::function<Result<void>(std::string_view path)> deleteKey;
  // Empty: the system has no flush facility.
  std::function<void()> flush;
};

// The real registry and flushDNSCache.
System systemFacilities();

Result<void> setNRPT(const std::vector<std::string>& servers, const System& sys);
void removeNRPT(const System& sys);

}  // namespace nrptdetail

}  // namespace vantik
