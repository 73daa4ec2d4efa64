// The client side of HTTP/2 on any byte stream, on nghttp2: requests go in as
// streams, the bytes to send come out, the bytes received go in and the
// response arrives at the stream's handler. No I/O of its own; one thread at a
// time. Server push is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "net/http1.h"

struct nghttp2_session;

namespace vantik::net {

// One request's response, as it arrives. The handler must stay valid until
// onClose or until the stream is detached.
class Http2Stream {
 public:
  virtual ~Http2Stream() = default;
  // Any frame of the response (informational headers included) arrived.
  virtual void onAnyResponse() {}
  // The final status (200 and above).
  virtual void onHead(int status) = 0;
  // Body bytes; may call back into the session (reset this stream).
  virtual void onData(const uint8_t* p, size_t n) = 0;
  // The stream is closed: errorCode is the HTTP/2 error code (0 when it ended
  // properly). Nothing of this stream reaches the handler afterwards.
  virtual void onClose(uint32_t errorCode) = 0;

  // The request's body, read by the session as it sends; valid until onClose.
  std::span<const uint8_t> body;
  size_t sent = 0;
  // The session's own: the status seen so far and whether onHead was called.
  int pendingStatus = 0;
  bool headGiven = false;
};

class Http2ClientSession {
 public:
  // connectionWindow: the receive window of the whole connection.
  static Result<std::unique_ptr<Http2ClientSession>> create(int32_t connectionWindow);
  ~Http2ClientSession();
  Http2ClientSession(const Http2ClientSession&) = delete;
  Http2ClientSession& operator=(const Http2ClientSession&) = delete;

  // Submits a request (pseudo-headers first, in order): its stream ID, or -1
  // when the connection has no stream ID left.
  int32_t submit(const HttpHeaders& headers, Http2Stream* s);
  // Cancels the stream: its handler hears nothing more.
  void reset(int32_t stream);
  // Bytes received; an error ends the session.
  Result<void> feed(std::span<const uint8_t> in);
  // Appends bytes to send to out, up to about limit bytes in all.
  Result<void> takeOutput(std::string& out, size_t limit);
  // False once neither side wants to go on (the server's GOAWAY served).
  bool alive() const;
  // The server has sent GOAWAY: new requests go elsewhere.
  bool goaway() const { return goaway_; }

  static std::string errorText(uint32_t code);

 private:
  Http2ClientSession() = default;
  struct Callbacks;
  ::nghttp2_session* s_ = nullptr;
  bool goaway_ = false;
};

}  // namespace vantik::net
