// A TLS client session that does no I/O of its own: the caller feeds it the
// bytes received from the peer and sends the bytes it hands out. The session
// on OpenSSL checks the server's certificate against the system's trust
// store; our own TLS 1.3 client fits behind the same interface.
//
// Threads: a session is used by one thread at a time (the loop's). A factory
// may make sessions on any thread.
//
// Errors read "tls: cause"; a failed certificate check reads "tls: failed to
// verify certificate: reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantik::net {

class TlsClientSession {
 public:
  virtual ~TlsClientSession() = default;

  // Bytes received from the peer, in order.
  virtual void feed(std::span<const uint8_t> in) = 0;
  // The peer's end of the stream (the transport closed).
  virtual void feedEof() = 0;
  // Advances the handshake with what was fed: true once it is done, false
  // while it needs more from the peer; an error when it failed (an alert for
  // the peer may wait in the output).
  virtual Result<bool> handshake() = 0;
  virtual bool handshakeDone() const = 0;
  // The application protocol that ALPN chose; empty when none.
  virtual std::string alpn() const = 0;

  // Application data received: > 0 bytes; 0 when it needs more from the peer;
  // ErrorKind::Eof once the peer has sent close_notify.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Application data to send: encrypted into the output whole.
  virtual Result<void> write(std::span<const uint8_t> data) = 0;
  // Queues close_notify.
  virtual void close() = 0;

  // Appends the bytes waiting for the peer to out and drops them here.
  virtual void takeOutput(std::string& out) = 0;
};

class TlsClientFactory {
 public:
  virtual ~TlsClientFactory() = default;
  // A session for the server of that name: a host name is sent as SNI and
  // must be on the certificate; an IP literal is checked as an address.
  virtual Result<std::unique_ptr<TlsClientSession>> newSession(const std::string& serverName) = 0;
};

// Sessions on OpenSSL (TLS 1.2 and later) with the system's trust store,
// offering alpn in order ("h2", "http/1.1").
Result<std::unique_ptr<TlsClientFactory>> newOpenSslClientFactory(std::vector<std::string> alpn);

}  // namespace vantik::net
