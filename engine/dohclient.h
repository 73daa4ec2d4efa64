// The HTTP client of the DoH forwarder: every exchange and the connections
// they share run on one event loop of its own, over TLS (the system's trust
// store) with HTTP/2 where ALPN offers it and HTTP/1.1 otherwise. Connections
// are made only to the dial list, never to the URL's host, whose name serves
// as the TLS server name, the certificate's name and the HTTP authority.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/dialer.h"
#include "net/http1.h"
#include "net/http2.h"
#include "net/loop.h"
#include "platform/poller.h"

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

inline constexpr Duration dohExchangeLimit = std::chrono::seconds(6);
inline constexpr Duration dohConnectLimit = std::chrono::seconds(4);    // per address
inline constexpr Duration dohHandshakeLimit = std::chrono::seconds(5);  // TLS
inline constexpr size_t dohMaxBody = 65535;                             // read of a 200 answer
inline constexpr size_t dohDrainLimit = 4096;  // discarded of any other answer
inline constexpr long dohIdleConnections = 4;
inline constexpr long dohIdleSeconds = 90;
// The User-Agent of every request: the client's own, fixed.
inline constexpr std::string_view dohUserAgent = "vantik-engine/1.0.0";

// The dial step, on loop: reads cursor once as start and dials
// addrs[(start + i) % n] for i = 0 .. n-1, each within dohConnectLimit. The
// first connection made goes to h and leaves the cursor alone; each address
// that fails moves the cursor one on, so that later dials begin past it. When
// every address fails, h gets the last error. An ended ctx ends the dial at
// once without moving the cursor. addrs are "a.b.c.d:port" texts.
void dialDoH(net::EventLoop& loop, net::Dialer& dialer, const Context& ctx,
             std::shared_ptr<const std::vector<std::string>> addrs, std::atomic<uint32_t>& cursor,
             net::DialHandler h);

// The parts of a DoH URL that an exchange needs.
struct dohRequestTarget {
  std::string host;       // the TLS server name and the name the certificate must carry
  std::string authority;  // :authority and Host: the host, with the port unless it is 443
  std::string path;       // path and query as written
};
// An error for a URL that does not parse, is not https or has no host.
Result<dohRequestTarget> dohRequestTargetOf(const std::string& url);

struct dohConn;
class dohClient;

// One exchange between its start and its end. The client owns it while it
// runs; complete() is called exactly once, on the client's loop (or on the
// caller's thread when the client is closed), and the object is deleted after.
class dohExchange : public net::Http2Stream, public net::Http1ResponseReader::Sink {
 public:
  virtual void complete(dohResult r) = 0;

  std::string url;
  std::vector<uint8_t> query;  // the request body
  bool underLife = false;      // ends when the client's owner ends its queries

  // The client's own.
  TimePoint deadline;
  uint64_t id = 0;
  std::optional<Context> ctx;
  net::ContextWatch watch;
  std::shared_ptr<const dohRequestTarget> target;
  dohClient* client = nullptr;
  dohConn* conn = nullptr;
  int32_t stream = -1;
  int attempts = 0;
  uint64_t dialId = 0;  // the connection being made for it
  int status = 0;
  bool headersDone = false;
  bool anyResponse = false;
  size_t received = 0;
  std::vector<uint8_t> resp;

  // Body bytes within the limit of the status (65,535 for 200, 4,096
  // discarded for any other); false when the limit cut them short.
  bool takeBody(const uint8_t* p, size_t n);

  void onAnyResponse() override { anyResponse = true; }
  void onHead(int st) override;
  void onData(const uint8_t* p, size_t n) override;
  void onClose(uint32_t code) override;
  bool onBody(const uint8_t* p, size_t n) override { return takeBody(p, n); }
};

class dohClient {
 public:
  // addrs: the dial list; dialer: how connections are made (the system's when
  // null). A client that cannot be set up (its loop thread, TLS or HTTP/2)
  // still exists and fails every exchange with that error; setupError() tells.
  explicit dohClient(std::vector<std::string> addrs, std::shared_ptr<net::Dialer> dialer = nullptr);
  ~dohClient();
  dohClient(const dohClient&) = delete;
  dohClient& operator=(const dohClient&) = delete;

  const std::optional<Error>& setupError() const { return setupErr_; }
  // Starts x, limited to dohExchangeLimit; with ctx, the exchange also ends
  // when ctx does, with ctx's error. Any thread.
  void start(std::unique_ptr<dohExchange> x, const Context* ctx);
  // Ends every exchange started with underLife set, with why. Any thread.
  void endLife(const Error& why);
  // Runs fn on the client's loop each time h (a packet session's read
  // handle) may be readable, until fn returns false or unwatch() is called;
  // exchanges that fn starts go out together after it returns. An error when
  // the client has no loop or h cannot be watched. One watch at a time; not
  // on the client's loop.
  Result<void> watchReadable(platform::NativeWaitHandle h, std::function<bool()> fn);
  // Ends the watch: once it returns, fn runs no more. Not on the client's
  // loop.
  void unwatch();
  // Ends every exchange still running, closes all connections and stops the
  // loop. Later calls do nothing. Not on the client's loop.
  void close();

 private:
  friend class dohExchange;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> setupErr_;
};

}  // namespace vantik
