// The system resolver on a helper thread: the platform's lookup cannot be
// cancelled, so the caller stops waiting at the limit or on cancellation and
// the thread ends on its own later, touching only the state it shares with
// the caller.
#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/threadsafety.h"
#include "platform/resolve.h"

namespace vantik::platform {

namespace {

struct Lookup {
  std::string host;
  Signal done;
  Mutex mu;
  std::optional<Result<std::vector<IPAddr>>> result GUARDED_BY(mu);  // set before done is raised
};

}  // namespace

void detail::addIPv4(std::vector<IPAddr>& out, const void* inAddr) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), inAddr, 4);
  out.push_back(IPAddr::from4(b));
}

Result<std::vector<IPAddr>> detail::lookupFound(const std::string& host,
                                                std::vector<IPAddr> found) {
  if (found.empty()) return Error(format("lookup %s: no IPv4 address", host), ErrorKind::NotFound);
  return found;
}

Result<std::vector<IPAddr>> lookupIPv4(const Context& ctx, const std::string& host,
                                       Duration limit) {
  if (auto e = ctx.err()) return *e;
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Error(format("lookup %q: invalid name", host), ErrorKind::NotFound);
  }
  auto state = std::make_shared<Lookup>();
  state->host = host;
  try {
    std::thread([state] {
      auto r = detail::blockingLookupIPv4(state->host);
      {
        MutexLock lock(state->mu);
        state->result.emplace(std::move(r));
      }
      state->done.raise();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(format("lookup %s: %s", host, e.what()));
  }
  const int which = waitAny({state->done, ctx.done()}, Clock::now() + limit);
  if (which == 0) {
    MutexLock lock(state->mu);
    return std::move(*state->result);
  }
  if (which == 1) {
    if (auto e = ctx.err()) return *e;
  }
  return Error(format("lookup %s: timed out", host), ErrorKind::Timeout);
}

}  // namespace vantik::platform
