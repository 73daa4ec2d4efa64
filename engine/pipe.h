// The control protocol: one JSON request per line, one JSON reply per request,
// served on any byte stream (the named pipe, a Unix socket, a socket pair).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/records.h"
#include "platform/stream.h"

namespace vantik {

class Manager;

inline constexpr size_t maxRequestLine = 65536;

// Decodes one request line; an error means "bad request".
Result<request> decodeRequest(std::string_view line);

// The reply texts, each followed by a line feed.
std::string encodeStatus(const Status& s);
std::string encodeError(std::string_view message);
std::string encodeLog(std::string_view log);

// Serves one connection until it ends, then closes it.
void handleConn(std::unique_ptr<platform::Stream> conn, Manager& m);

// Accepts connections until the listener fails; one task per connection.
void servePipe(platform::Listener& listener, Manager& m);

}  // namespace vantik
