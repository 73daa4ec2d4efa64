// The portable part of exchangeUDP4: deadline and cancellation around the
// system's socket calls (platform/sock4.h).
#include "platform/udp.h"

#include <vector>

#include "base/format.h"
#include "platform/deadline.h"
#include "platform/sock4.h"

namespace vantik::platform {

Result<std::vector<uint8_t>> exchangeUDP4(
    const Context& ctx, std::string_view server, std::span<const uint8_t> request, Duration limit,
    const std::function<bool(std::span<const uint8_t>)>& accept) {
  auto fail = [&](const Error& cause) {
    return Error::withCause(format("udp %s: %s", server, cause.message()), cause);
  };
  auto to = parseIPv4Endpoint(server);
  if (!to) return fail(to.error());
  if (auto e = ctx.err()) return fail(*e);
  TimePoint deadline = Clock::now() + limit;
  bool byContext = false;
  if (auto d = ctx.deadline(); d && *d < deadline) {
    deadline = *d;
    byContext = true;
  }

  auto opened = detail::openConnectedUDP4(*to);
  if (!opened) return fail(opened.error());
  detail::OwnedSocket sock(*opened);
  if (auto sent = detail::sendDatagram(sock.get(), request); !sent) return fail(sent.error());
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      if (byContext) return fail(Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
      return fail(Error("i/o timeout", ErrorKind::Timeout));
    }
    // Short slices, so that a cancelled context ends the wait soon.
    auto readable = detail::waitReadable(sock.get(), roundUpMillis(left, 50));
    if (!readable) return fail(readable.error());
    if (!*readable) continue;
    auto got = detail::receiveDatagram(sock.get(), buf);
    if (!got) return fail(got.error());
    if (!*got) continue;
    std::span<const uint8_t> dgram(buf.data(), **got);
    if (accept && !accept(dgram)) continue;
    return std::vector<uint8_t>(dgram.begin(), dgram.end());
  }
}

}  // namespace vantik::platform
