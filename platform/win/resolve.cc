// The system resolver through GetAddrInfoW on a helper thread: the lookup
// cannot be cancelled, so the caller stops waiting at the limit or on
// cancellation and the thread ends on its own later, touching only the state
// it shares with the caller.
#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

struct Lookup {
  std::wstring host;
  std::string hostText;
  Signal done;
  std::mutex mu;
  std::optional<Result<std::vector<IPAddr>>> result;  // set before done is raised
};

// Winsock is started once for the life of the process.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

Result<std::vector<IPAddr>> runLookup(const std::wstring& host, const std::string& text) {
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ADDRINFOW* list = nullptr;
  int rc = ::GetAddrInfoW(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return Error(format("lookup %s: %s", text, win::systemMessage(static_cast<DWORD>(rc))),
                 rc == WSAHOST_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::None, rc);
  }
  std::vector<IPAddr> out;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr || a->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr.s_addr, 4);
    out.push_back(IPAddr::from4(b));
  }
  ::FreeAddrInfoW(list);
  if (out.empty()) return Error(format("lookup %s: no IPv4 address", text), ErrorKind::NotFound);
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> lookupIPv4(const Context& ctx, const std::string& host,
                                       Duration limit) {
  if (auto e = ctx.err()) return *e;
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Error(format("lookup %q: invalid name", host), ErrorKind::NotFound);
  }
  auto wide = win::toWide(host);
  if (!wide.ok()) return Error(format("lookup %q: invalid name", host), ErrorKind::NotFound);
  if (!winsockReady()) return Error(format("lookup %s: Winsock is not available", host));
  auto state = std::make_shared<Lookup>();
  state->host = std::move(*wide);
  state->hostText = host;
  try {
    std::thread([state] {
      auto r = runLookup(state->host, state->hostText);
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
