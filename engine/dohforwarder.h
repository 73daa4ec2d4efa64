// The DoH forwarder of DNS-only mode: answers the DNS queries arriving on the
// engine's own TUN adapter by forwarding them over DNS-over-HTTPS (RFC 8484,
// POST) and writing the answers back as IPv4/UDP packets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/threadsafety.h"
#include "engine/dohclient.h"
#include "engine/manager.h"
#include "net/dialer.h"
#include "net/packets.h"
#include "platform/tun.h"

namespace vantik {

inline constexpr size_t maxAnswersInFlight = 32;
inline constexpr size_t maxReplySize = 8192;  // longer answers are cut, with TC set

class dohAnswer;

// The DNS message to send back for the client's query q (its ID as the client
// sent it) from the DoH exchange's outcome: the body of a 200 answer of at
// least a header (cut to maxReplySize with TC set when longer), SERVFAIL for
// anything else; the ID is the query's. Empty when no reply can be made.
std::vector<uint8_t> dohReplyMessage(std::span<const uint8_t> q, dohResult r);

// A counter of running tasks that can be waited on to reach zero.
class waitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  Mutex mu_;
  std::condition_variable cv_;  // with mu_: n_ has reached zero
  int64_t n_ GUARDED_BY(mu_) = 0;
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
  // empty, in the order they are to be tried; dialer: how connections are made
  // (the system's when null). A client that could not be set up fails every
  // query with that error (setupError()).
  dohForwarderImpl(std::string url, std::vector<std::string> dohAddrs,
                   std::shared_ptr<net::Dialer> dialer = nullptr);
  const std::optional<Error>& setupError() const;
  ~dohForwarderImpl() override;
  dohForwarderImpl(const dohForwarderImpl&) = delete;
  dohForwarderImpl& operator=(const dohForwarderImpl&) = delete;

  // Filled in once by bring-up before startReading().
  std::unique_ptr<platform::TunAdapter> adapter;
  std::unique_ptr<platform::TunSession> session;
  net::IPv4Bytes dnsIP{};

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

  // Counts the reading task in wg and starts it: on the client's loop, which
  // then reads the session's packets beside the DoH connections (no thread
  // of its own, no hand-over per query), or, where the session has no read
  // handle to watch, readLoop on a thread of its own. An error (and nothing
  // counted) when neither can start.
  Result<void> startReading();
  // The reading task: takes packets from the session, passes the queries to
  // the DNS address on to answer tasks (at most 32 at once; more are dropped)
  // and releases every packet at once.
  void readLoop();
  // One pass of the reading task on the client's loop: every packet waiting;
  // false when reading has ended.
  bool readWaiting();
  // A packet received by either: released, and passed on to an answer task
  // when it is a query to the DNS address and a token is free.
  void takePacket(std::span<const uint8_t> pkt);
  // One answer task for a query that readLoop accepted: the caller has put a
  // token into sem and counted one in wg; the task gives both back when it
  // ends, however it ends (the token just before its reply is sent). The
  // exchange, and the reply, run on the client's thread.
  void answer(uint16_t port, std::vector<uint8_t> query, net::IPv4Bytes client);

 private:
  friend class dohAnswer;
  dohForwarderImpl(std::string url, std::vector<std::string> dohAddrs,
                   std::shared_ptr<net::Dialer> dialer, CancelableContext life);
  std::string currentURL();
  // Writes the reply to query (as the client sent it) back to the client;
  // true when a packet was sent, in which case the task's token is back.
  bool reply(uint16_t port, const std::vector<uint8_t>& query, net::IPv4Bytes to, dohResult r);
  void endAnswer(bool tokenBack);

  std::unique_ptr<dohClient> client;
  SharedMutex urlMu;
  std::string url GUARDED_BY(urlMu);
  std::atomic<bool> refusedFlag{false};  // the record's `refused`
  std::atomic<bool> stopping{false};
  std::counting_semaphore<maxAnswersInFlight> sem{maxAnswersInFlight};
  waitGroup wg;
  std::atomic<uint32_t> ipID{0};
  Context ctx;
  CancelFunc cancel;

  Mutex sendMu;  // held while a reply is written and while stopping is set
  std::thread reader;
  bool watching = false;  // the reading task runs on the client's loop
  std::atomic<bool> closed{false};
};

}  // namespace vantik
