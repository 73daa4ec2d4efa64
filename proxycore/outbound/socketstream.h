// A Stream over a connected TCP socket of the loop, with bounded buffers both
// ways: at most kReadBuffer bytes received and not yet read (no further
// receive is asked of the socket while it is full, so the server's window
// closes), and at most kWriteBuffer bytes taken and not yet sent (write()
// takes only what fits).
//
// Half-close: shutdownWrite() sends the socket's FIN once the taken bytes are
// sent; reading goes on until the server's direction ends, then the socket is
// closed. close() is orderly too (taken bytes still go, then FIN); reset()
// sends a TCP reset.
//
// Threads and lifetime: loop thread only; the socket's pending transfers hold
// the shared state, not the stream, so destroying the stream at any time is
// safe.
#pragma once

#include <memory>

#include "net/loop.h"
#include "net/socket.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

inline constexpr size_t kReadBuffer = 256 * 1024;
inline constexpr size_t kWriteBuffer = 256 * 1024;

std::unique_ptr<Stream> makeSocketStream(net::EventLoop& loop, net::TcpSocket socket);

}  // namespace vantik::proxycore
