// DNS-only mode: the DoH forwarder that answers the DNS queries arriving on the
// engine's own TUN adapter by forwarding them over DNS-over-HTTPS (RFC 8484,
// POST) and writing the answers back as IPv4/UDP packets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "engine/manager.h"
#include "engine/packets.h"
#include "platform/tcpdial.h"
#include "platform/tun.h"

namespace vantik {

// The outcome of one DoH exchange. A transport error (connect, TLS, time
// limit, cancel) has status 0 and no body; a status other than 200 has no body
// and no error; 200 has the body (at most 65,535 bytes) and possibly the error
// that ended its reading.
struct dohResult {
  std::vector<uint8_t> body;
  int status = 0;
  std::optional<Error> err;
};

// Limits of the forwarder.
inline constexpr size_t maxAnswersInFlight = 32;
inline constexpr Duration dohExchangeLimit = std::chrono::seconds(6);
inline constexpr Duration dohConnectLimit = std::chrono::seconds(4);    // per address
inline constexpr Duration dohHandshakeLimit = std::chrono::seconds(5);  // TLS
inline constexpr size_t dohMaxBody = 65535;                             // read of a 200 answer
inline constexpr size_t dohDrainLimit = 4096;  // discarded of any other answer
inline constexpr size_t maxReplySize = 8192;   // longer answers are cut, with TC set
inline constexpr long dohIdleConnections = 4;
inline constexpr long dohIdleSeconds = 90;

// The dial step of the DoH client: reads cursor once as start and dials
// addrs[(start + i) % n] for i = 0 .. n-1, each within dohConnectLimit. The
// first connection made is returned and leaves the cursor alone; each address
// that fails moves the cursor one on, so that later dials begin past it. When
// every address fails, the last error is returned. A raised cancel ends the
// dial at once without moving the cursor.
Result<platform::NativeSocket> dialDoH(const std::vector<std::string>& addrs,
                                       std::atomic<uint32_t>& cursor, const Signal& cancel);

// The HTTP client of a forwarder (defined in dnsonly.cc): one thread drives
// every exchange and the connections they share, over TLS (OpenSSL, the
// system's trust store) with HTTP/2 (nghttp2) where ALPN offers it and
// HTTP/1.1 otherwise.
class dohClient;
class dohAnswer;

// A counter of running tasks that can be waited on to reach zero.
class waitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// One running DoH forwarder: the Manager holds it as its dohForwarder.
//
// Bring-up creates it with the DoH URL and the dial list, may use query() for
// a pre-flight exchange, fills in adapter, session and dnsIP, and then calls
// startReading(). close() ends it; the destructor closes a forwarder that was
// never closed.
class dohForwarderImpl final : public dohForwarder {
 public:
  // url exactly as the request gave it; dohAddrs: "a.b.c.d:port" texts, never
  // empty, in the order they are to be tried.
  dohForwarderImpl(std::string url, std::vector<std::string> dohAddrs);
  ~dohForwarderImpl() override;
  dohForwarderImpl(const dohForwarderImpl&) = delete;
  dohForwarderImpl& operator=(const dohForwarderImpl&) = delete;

  // Filled in once by bring-up before startReading().
  std::unique_ptr<platform::TunAdapter> adapter;
  std::unique_ptr<platform::TunSession> session;
  IPv4Bytes dnsIP{};

  // Replaces the URL and clears the refused flag. The dial list stays.
  void setURL(const std::string& url) override;
  // Whether the DoH server has answered a forwarded query with 403 or 410
  // since the start or the last setURL.
  bool refused() const override;
  // Stops the forwarder: no packet is written once it has begun; returns when
  // every task has ended, the session has ended, the adapter is closed and the
  // client's connections are closed. Later calls do nothing.
  void close() override;

  // One RFC 8484 POST exchange of msg under ctx, limited to 6 s.
  dohResult query(const Context& ctx, std::span<const uint8_t> msg);

  // Counts the reading task in wg and starts readLoop on a thread of its own.
  void startReading();
  // The reading task: takes packets from the session, passes the queries to
  // the DNS address on to answer tasks (at most 32 at once; more are dropped)
  // and releases every packet at once.
  void readLoop();
  // One answer task for a query that readLoop accepted: the caller has put a
  // token into sem and counted one in wg; the task gives both back when it
  // ends, however it ends (the token just before its reply is sent). The
  // exchange, and the reply, run on the client's thread.
  void answer(uint16_t port, std::vector<uint8_t> query, IPv4Bytes client);

 private:
  friend class dohAnswer;
  dohForwarderImpl(std::string url, std::vector<std::string> dohAddrs, CancelableContext life);
  std::string currentURL();
  // Writes the reply to query (as the client sent it) back to the client;
  // true when a packet was sent, in which case the task's token is back.
  bool reply(uint16_t port, const std::vector<uint8_t>& query, IPv4Bytes to, dohResult r);
  void endAnswer(bool tokenBack);

  std::unique_ptr<dohClient> client;
  std::shared_mutex urlMu;
  std::string url;
  std::atomic<bool> refusedFlag{false};  // the record's `refused`
  std::atomic<bool> stopping{false};
  std::counting_semaphore<maxAnswersInFlight> sem{maxAnswersInFlight};
  waitGroup wg;
  std::atomic<uint32_t> ipID{0};
  Context ctx;
  CancelFunc cancel;

  std::mutex sendMu;  // held while a reply is written and while stopping is set
  std::thread reader;
  std::atomic<bool> closed{false};
};

// ---- bring-up of DNS-only mode ----

// The domain name of the provider that the pre-flight exchange asks for.
inline constexpr std::string_view dohCheckName = "vantikvpn.com";
// The one server the bootstrap resolver sends its exchanges to.
inline constexpr std::string_view bootstrapServer = "1.1.1.1:53";
inline constexpr Duration bootstrapLimit = std::chrono::seconds(8);
inline constexpr size_t dnsRingCapacity = 0x400000;  // 4 MiB
inline constexpr Duration adapterRetryWindow = std::chrono::seconds(15);
inline constexpr Duration adapterRetryPause = std::chrono::milliseconds(500);

// A DNS stub resolver pinned to one server: A queries over UDP (two tries of
// at most 4 s each, within the context), the answer's A records in order.
class stubResolver {
 public:
  explicit stubResolver(std::string server) : server_(std::move(server)) {}
  Result<std::vector<IPAddr>> lookupIPv4(const Context& ctx, const std::string& host) const;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

// The program's bootstrap resolver, pinned to bootstrapServer.
const stubResolver& bootstrapResolver();

// The A query of host with the given ID and only RD set; empty when host is
// not a valid domain name.
std::vector<uint8_t> dnsQueryA(std::string_view host, uint16_t id);
// The A records of the answer to a query with this ID; an error for a
// malformed answer, another ID, a truncated answer without records or an
// RCODE other than 0.
Result<std::vector<IPAddr>> parseAnswerA(std::span<const uint8_t> msg, uint16_t id);

// The pre-flight message: ID 0, RD, one question for dohCheckName, A, IN.
std::vector<uint8_t> preflightMessage();

// The adapter's requested GUID: the MD5 digest of the name laid over the GUID.
platform::Guid adapterGuid(std::string_view name);

// The host and port of a DoH URL (port "443" when none is given); the
// user's error when the URL does not parse, is not https or has no host.
struct dohTarget {
  std::string host;
  std::string port;
};
Result<dohTarget> parseDoHTarget(const std::string& url);

// The dial list from the request's addresses: the IPv4 ones in dotted form,
// each with a colon and port; every other text is skipped.
std::vector<std::string> dialListFromIPs(const std::vector<std::string>& ips,
                                         const std::string& port);

// Brings DNS-only mode up (the Manager's startDNS hook): the forwarder is
// registered with the Manager, reading, the adapter configured and the policy
// rule written. The error's text is meant for the user.
Result<void> startDNS(Manager& m, const Context& ctx, const std::string& doh,
                      const std::vector<std::string>& ips);

}  // namespace vantik
