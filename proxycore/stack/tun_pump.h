// Moves packets between a TUN session and the Stack on the stack's loop
// thread: each wake-up receives until the device is empty, flushes once per
// batch (held ACKs, notifications) and runs the timers that are due.
//
// Threads: every function runs on the thread that owns the stack. Errors: a
// session that fails for good ends runTunPump with that error.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "platform/tun.h"
#include "proxycore/stack/stack.h"

namespace vantik::proxycore {

// The stack's output into the session's send ring; a packet that finds the
// ring full is dropped, as a full link drops it.
PacketOutput tunOutput(platform::TunSession& session);
// The same with offload facts, for a session with segmentOffload().
OffloadOutput tunOffloadOutput(platform::TunSession& session);

// One wake-up: every waiting packet into the stack, then flush and the due
// timers. Returns the number of packets taken, or the session's error.
Result<size_t> pumpOnce(platform::TunSession& session, Stack& stack);

// How long the owner may sleep before the next pumpOnce (at most `cap`).
Duration pumpWait(const Stack& stack, Duration cap);

// A loop on the calling thread until ctx ends: waits for the device (or the
// next timer), then pumpOnce. `afterWake` (optional) runs after each pass,
// for work the owner queued (say flush requests from other code).
Result<void> runTunPump(platform::TunSession& session, Stack& stack, const Context& ctx,
                        const std::function<void()>& afterWake = {});

}  // namespace vantik::proxycore
