// A blocking Conn (proxycore/core.h) over a Stream that lives on the core's
// loop: the bridge for callers on other threads (the child's probe).
//
// Threads: read and write from one caller thread each, close from any; the
// stream itself is touched on the loop only. At most kConnBuffer received
// bytes wait for read(); the stream is not read further while they do.
#pragma once

#include <memory>

#include "net/loop.h"
#include "proxycore/core.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

inline constexpr size_t kConnBuffer = 256 * 1024;

// Takes the stream over; call on the loop's thread (the handler of a dial).
std::unique_ptr<Conn> makeLoopConn(net::EventLoop& loop, std::unique_ptr<Stream> stream);

}  // namespace vantik::proxycore
