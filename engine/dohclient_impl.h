// The inside of the DoH client, shared by its source files: the connections
// and the loop-side state. Everything here lives on the client's loop thread,
// except what the mutex guards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threadsafety.h"
#include "engine/dohclient.h"
#include "net/readwait.h"
#include "net/tls.h"

namespace vantik {

// One connection to the DoH server: TLS on a socket from the dial list, then
// HTTP/2 or HTTP/1.1 as ALPN decided. Held by the client and by the transfers
// in progress on it.
struct dohConn : std::enable_shared_from_this<dohConn> {
  enum class Kind { Handshake, H2, H1 };
  Kind kind = Kind::Handshake;
  std::string key;  // the authority whose exchanges it carries
  uint64_t dialId = 0;
  std::shared_ptr<const dohRequestTarget> target;
  net::TcpSocket sock;
  std::unique_ptr<net::TlsClientSession> tls;
  TimePoint handshakeDeadline;
  TimePoint idleSince;
  bool dead = false;
  bool eof = false;     // the server has ended the stream
  std::string out;      // plaintext waiting for TLS
  std::string wire;     // TLS records waiting for the socket
  std::string writing;  // TLS records being written
  bool writeBusy = false;
  std::vector<uint8_t> rbuf;  // what the socket read
  // HTTP/2
  std::unique_ptr<net::Http2ClientSession> h2;
  size_t attached = 0;  // exchanges on it
  // HTTP/1.1
  dohExchange* busy = nullptr;
  net::Http1ResponseReader h1;
};

struct dohClient::Impl {
  Impl(dohClient* owner, std::vector<std::string> addrs, std::shared_ptr<net::Dialer> dialer);

  // Any thread, under mu.
  Mutex mu;
  bool closing GUARDED_BY(mu) = false;

  dohClient* owner;
  std::shared_ptr<const std::vector<std::string>> addrs;
  std::shared_ptr<net::Dialer> dialer;
  std::unique_ptr<net::TlsClientFactory> tls;
  std::unique_ptr<net::LoopThread> thread;
  net::EventLoop* loop = nullptr;
  CancelableContext life;  // ends the dials at close
  std::atomic<uint32_t> cursor{0};
  std::atomic<uint64_t> nextId{1};

  // The loop's thread alone.
  std::unique_ptr<net::Timer> timer;
  TimePoint armed = TimePoint::max();
  bool pumpPosted = false;  // a pump is queued on the loop
  std::vector<std::shared_ptr<dohConn>> conns;
  std::vector<dohExchange*> pending;                // waiting for a connection, in order
  std::vector<dohExchange*> live;                   // every exchange not yet finished
  std::unordered_map<uint64_t, dohExchange*> byId;  // those with a context
  std::unordered_map<std::string, size_t> dialing;  // dials and handshakes per key
  std::unordered_map<std::string, bool> knownH1;    // the last handshake's verdict per key
  uint64_t nextDial = 1;
  std::string lastUrl;
  std::shared_ptr<const dohRequestTarget> lastTarget;
  std::vector<uint8_t> pbuf;  // plaintext from TLS
  bool lifeEnded = false;
  std::optional<Error> lifeWhy;
  bool down = false;                         // shut down: handlers that still arrive do nothing
  std::unique_ptr<net::ReadWaiter> watcher;  // watchReadable's
  std::function<bool()> onReadable;

  // dohclient.cc
  void admit(dohExchange* x);
  void cancel(uint64_t id);
  void endLife(const Error& why);
  void shutdown();
  void armWatch();
  // Schedules a pump after the events already queued, so that what they
  // bring goes out together.
  void pump();
  void pumpNow();
  void dispatch();
  void expire(TimePoint now);
  void trimIdle();
  TimePoint nextDeadline() const;
  void requeue(dohExchange* x);
  void finish(dohExchange* x, std::optional<Error> why);
  std::shared_ptr<const dohRequestTarget> targetFor(const std::string& url, Error* err);
  void streamClosed(dohExchange* x, uint32_t code);

  // dohconn.cc
  void startDial(dohExchange* x);
  void onDial(uint64_t dialId, const std::string& key, std::shared_ptr<const dohRequestTarget> t,
              Result<net::TcpSocket> sock);
  void failDial(const std::string& key, uint64_t dialId, const Error& why);
  void startRead(const std::shared_ptr<dohConn>& c);
  void onRead(dohConn& c);
  void handshake(dohConn& c);
  void readH2(dohConn& c);
  void readH1(dohConn& c);
  void feedH1(dohConn& c, const uint8_t* p, size_t n);
  bool submitH2(dohConn& c, dohExchange* x);
  void startH1(dohConn& c, dohExchange* x);
  void flush(const std::shared_ptr<dohConn>& c);
  void push(const std::shared_ptr<dohConn>& c);
  void kill(dohConn& c, const Error& why);
  void h1Done(dohConn& c, bool reusable);
};

}  // namespace vantik
