// Byte streams and listeners for the local control channel: a Unix-domain
// socket on Linux, a named pipe on Windows.
//
// Thread safety: one thread reads and one thread writes at a time; close() may
// be called from any thread at any time and wakes a blocked read, write or
// accept. The operating-system handle is released by the destructor, which must
// not run while another thread still uses the object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vantik::platform {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte and at most n. Never returns 0: the end of the
  // stream is an error of kind Eof, a passed read deadline one of kind Timeout,
  // a read after close() one of kind Closed.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data.
  virtual Result<void> write(std::string_view data) = 0;
  // A read fails with ErrorKind::Timeout once the deadline in force when it
  // started has passed. None: no deadline.
  virtual void setReadDeadline(std::optional<TimePoint> deadline) = 0;
  // Ends the stream in both directions (the peer sees the end of the stream).
  // Idempotent; wakes a blocked read or write, which then fails.
  virtual void close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection. Fails with ErrorKind::Closed after close().
  virtual Result<std::unique_ptr<Stream>> accept() = 0;
  // Stops accepting; idempotent; wakes a blocked accept, which then fails.
  virtual void close() = 0;
};

// The group whose members may control the engine on Linux; made when the
// service is installed.
inline constexpr const char* controlGroupName = "vantik";

// The control listener at path: on Linux a Unix-domain stream socket of mode
// 0660, owned by the engine's user (root) and the group controlGroupName where
// that group exists (else the engine's own group), so that only root and the
// group's members can connect (its parent directory is created when missing, a
// stale socket left there is replaced; anything else at the path is refused).
Result<std::unique_ptr<Listener>> listenLocal(const std::string& path);

// A client connection to a listener made by listenLocal.
Result<std::unique_ptr<Stream>> dialLocal(const std::string& path);

// As dialLocal, for a client that sends nothing to an impostor: the
// connection is returned only when its serving end belongs to a process of the
// system account (LocalSystem on Windows, from the pipe server's process
// token, or where that token may not be read, from the pipe's owner; root on
// Linux, from the socket peer's credentials). Otherwise an error of kind
// PermissionDenied naming path.
Result<std::unique_ptr<Stream>> dialLocalSystemServer(const std::string& path);

// Two connected streams (for tests).
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> streamPair();

}  // namespace vantik::platform
