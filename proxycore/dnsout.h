// The "dns-out" outbound: applications' DNS queries (UDP datagrams, or
// DNS-over-TCP messages on a TCP flow) answered by the core itself. An A
// question goes to the core's resolver; AAAA gets an empty NOERROR, any
// other question REFUSED; what cannot be read gets no answer. A failed
// lookup is answered SERVFAIL. A DNS-over-TCP session with no query, answer
// or end moving for the idle time is closed.
//
// Threads: loop thread only; `resolve` is called there and must call its
// `done` there (it runs the blocking lookup elsewhere). Flows are owned here
// until they end or the DnsOut is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/loop.h"
#include "proxycore/dns/message.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

using ResolveDone = std::function<void(Result<dns::Answer>)>;
using ResolveFn = std::function<void(std::vector<uint8_t> qname, ResolveDone done)>;

// How long a DNS-over-TCP session may stay quiet (clients that keep one open
// send their next query within seconds).
inline constexpr Duration kDnsTcpIdle = std::chrono::seconds(10);

class DnsOut {
 public:
  DnsOut(net::EventLoop& loop, ResolveFn resolve, Duration tcpIdle = kDnsTcpIdle);
  ~DnsOut();
  DnsOut(const DnsOut&) = delete;
  DnsOut& operator=(const DnsOut&) = delete;

  void takeUdp(std::unique_ptr<UdpFlow> flow);
  void takeTcp(std::unique_ptr<TcpFlow> flow);

  class Session {
   public:
    virtual ~Session() = default;
  };

 private:
  friend class UdpDnsSession;
  friend class TcpDnsSession;
  // Answers one query through reply (maybe at once, maybe later).
  void handle(std::vector<uint8_t> query, std::function<void(std::vector<uint8_t>)> reply);
  void drop(Session* s) { sessions_.erase(s); }

  net::EventLoop& loop_;
  ResolveFn resolve_;
  Duration tcpIdle_;
  std::unordered_map<Session*, std::unique_ptr<Session>> sessions_;
};

}  // namespace vantik::proxycore
