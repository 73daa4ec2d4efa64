// Outgoing TCP connections on an event loop, behind an interface that clients
// (the DoH client, the proxy outbounds) receive, so that tests can script
// what each address does.
//
// Threads: dial() is called on the loop's thread and its handler runs there,
// exactly once. Errors read "dial tcp ADDRESS: cause"; a passed time limit has
// ErrorKind::Timeout, an ended context the context's kind (Cancelled or
// DeadlineExceeded); a refused connection carries the system's native code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/threadsafety.h"
#include "net/loop.h"
#include "net/socket.h"

namespace vantik::net {

using DialHandler = std::function<void(Result<TcpSocket>)>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to addr:port within timeout, or until ctx ends. The socket comes
  // connected, with Nagle's algorithm off.
  virtual void dial(EventLoop& loop, const Context& ctx, const IPAddr& addr, uint16_t port,
                    Duration timeout, DialHandler h) = 0;
};

// The system's TCP connect.
class SystemDialer final : public Dialer {
 public:
  // bindInterface: when not empty, every socket is bound to the interface of
  // that name (the system's name for it) before it connects, so that its
  // traffic leaves there whatever the routes say.
  explicit SystemDialer(std::string bindInterface = {}) : iface_(std::move(bindInterface)) {}
  void dial(EventLoop& loop, const Context& ctx, const IPAddr& addr, uint16_t port,
            Duration timeout, DialHandler h) override;

 private:
  std::string iface_;
};

// A dialer for tests: each address does what the test said (fail at once with
// an error, never answer, or connect to another address), and the others are
// dialed for real. Records every dial. The script may be changed, and the
// record read, from any thread.
class FakeDialer final : public Dialer {
 public:
  // "a.b.c.d:port" as the key, the text form of the dialed address.
  void refuse(const std::string& addrPort, Error why);
  void hang(const std::string& addrPort);
  void redirect(const std::string& addrPort, const IPAddr& to, uint16_t toPort);
  void clear(const std::string& addrPort);
  // The "a.b.c.d:port" of every dial so far, in order.
  std::vector<std::string> dials() const;

  void dial(EventLoop& loop, const Context& ctx, const IPAddr& addr, uint16_t port,
            Duration timeout, DialHandler h) override;

 private:
  struct Step {
    enum class Kind { Refuse, Hang, Redirect } kind = Kind::Refuse;
    Error err{""};
    IPAddr to;
    uint16_t toPort = 0;
  };
  mutable Mutex mu_;
  std::map<std::string, Step> script_ GUARDED_BY(mu_);
  std::vector<std::string> dials_ GUARDED_BY(mu_);
  SystemDialer real_;
};

}  // namespace vantik::net
