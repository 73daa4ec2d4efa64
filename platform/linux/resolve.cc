// The system resolver through getaddrinfo on a helper thread: getaddrinfo
// cannot be cancelled, so the caller stops waiting at the limit or on
// cancellation and the thread ends on its own later, touching only the state
// it shares with the caller.
#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"

namespace vantik::platform {

namespace {

struct Lookup {
  std::string host;
  Signal done;
  std::mutex mu;
  std::optional<Result<std::vector<IPAddr>>> result;  // set before done is raised
};

Result<std::vector<IPAddr>> runLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      const int e = errno;
      return Error(format("lookup %s: %s", host, std::strerror(e)), ErrorKind::None, e);
    }
    return Error(format("lookup %s: %s", host, ::gai_strerror(rc)), ErrorKind::None, rc);
  }
  std::vector<IPAddr> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr ||
        a->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      continue;
    }
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr.s_addr, 4);
    out.push_back(IPAddr::from4(b));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error(format("lookup %s: no IPv4 address", host), ErrorKind::NotFound);
  return out;
}

}  // namespace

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
      auto r = runLookup(state->host);
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->result.emplace(std::move(r));
      }
      state->done.raise();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(format("lookup %s: %s", host, e.what()));
  }
  const int which = waitAny({state->done, ctx.done()}, Clock::now() + limit);
  if (which == 0) {
    std::lock_guard<std::mutex> lock(state->mu);
    return std::move(*state->result);
  }
  if (which == 1) {
    if (auto e = ctx.err()) return *e;
  }
  return Error(format("lookup %s: timed out", host), ErrorKind::Timeout);
}

}  // namespace vantik::platform
