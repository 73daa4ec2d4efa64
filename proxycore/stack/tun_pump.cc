#include "proxycore/stack/tun_pump.h"

#include <algorithm>
#include <cstring>

namespace vantik::proxycore {

PacketOutput tunOutput(platform::TunSession& session) {
  return [&session](std::span<const uint8_t> p) {
    auto room = session.allocateSendPacket(p.size());
    if (!room) return;
    std::memcpy(room->data(), p.data(), p.size());
    session.sendPacket(*room);
  };
}

OffloadOutput tunOffloadOutput(platform::TunSession& session) {
  return [&session](platform::PacketParts parts, const platform::TunOffload& offload) {
    if (parts.size() == 1) {
      session.sendOffloadCopy(parts[0], offload);
    } else {
      session.sendOffloadParts(parts, offload);
    }
  };
}

Result<size_t> pumpOnce(platform::TunSession& session, Stack& stack) {
  TimePoint now = Clock::now();
  size_t n = 0;
  for (;;) {
    auto p = session.receivePacket();
    if (!p) {
      if (p.error().is(ErrorKind::Empty)) break;
      stack.flush();
      return p.error();
    }
    stack.input(*p, now, session.receivedOffload().checksumPartial);
    session.releaseReceivePacket(*p);
    ++n;
  }
  stack.flush();
  if (auto next = stack.nextPoll(); next && *next <= Clock::now()) stack.poll(Clock::now());
  return n;
}

Duration pumpWait(const Stack& stack, Duration cap) {
  Duration wait = cap;
  if (auto next = stack.nextPoll()) wait = std::min(wait, *next - Clock::now());
  return std::max(wait, Duration::zero());
}

Result<void> runTunPump(platform::TunSession& session, Stack& stack, const Context& ctx,
                        const std::function<void()>& afterWake) {
  while (!ctx.cancelled()) {
    Duration wait = pumpWait(stack, std::chrono::seconds(1));
    if (wait > Duration::zero()) session.waitReadable(ctx, wait);
    if (ctx.cancelled()) break;
    if (auto r = pumpOnce(session, stack); !r) return r.error();
    if (afterWake) {
      afterWake();
      stack.flush();
    }
  }
  return success();
}

}  // namespace vantik::proxycore
