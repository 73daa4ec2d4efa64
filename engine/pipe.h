// The control protocol: one JSON request per line, one JSON reply per request,
// served on any byte stream (the named pipe, a Unix socket, a socket pair).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/records.h"
#include "platform/stream.h"

namespace vantik {

class Manager;

inline constexpr size_t maxRequestLine = 65536;

// How long a connection may take to deliver its next complete line.
inline constexpr Duration pipeReadTimeout = std::chrono::minutes(10);

// A buffered reader of maxRequestLine bytes over a stream.
class LineReader {
 public:
  explicit LineReader(platform::Stream& s);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

 private:
  friend Result<std::string> readLine(LineReader& r);
  platform::Stream& s_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// One line with its line feed. Fails with "request too long" once more than
// maxRequestLine bytes are gathered, and with the stream's error when it ends
// or fails before a line feed (a final line without one is never returned).
Result<std::string> readLine(LineReader& r);

// Decodes one request line; an error means "bad request".
Result<request> decodeRequest(std::string_view line);

// The reply texts, each followed by a line feed.
std::string encodeStatus(const Status& s);
std::string encodeError(std::string_view message);
std::string encodeLog(std::string_view log);

// Serves one connection until it ends, then closes it. readTimeout is the time
// allowed for each complete line (shorter only in tests).
void handleConn(std::unique_ptr<platform::Stream> conn, Manager& m,
                Duration readTimeout = pipeReadTimeout);

// Accepts connections until the listener is closed, serving each on a task of
// its own; any other failure to accept is logged ("pipe: ERROR") and accepting
// goes on after a short pause. Before it returns it closes the
// connections still open and waits for all their tasks to end, so none of them
// outlives the call or uses the Manager afterwards.
void servePipe(platform::Listener& listener, Manager& m, Duration readTimeout = pipeReadTimeout);

}  // namespace vantik
