// The portable part of dialTCP4: deadline and cancellation around the
// system's connect (platform/sock4.h).
#include "platform/tcpdial.h"

#include <climits>

#include "base/format.h"
#include "platform/deadline.h"
#include "platform/oserror.h"
#include "platform/sock4.h"

namespace vantik::platform {

Result<NativeSocket> dialTCP4(std::string_view address, Duration timeout, const Signal& cancel) {
  auto dialErr = [&](const Error& cause) {
    return Error::withCause(format("dial tcp %s: %s", address, cause.message()), cause);
  };
  auto to = parseIPv4Endpoint(address);
  if (!to) return dialErr(to.error());
  if (cancel.raised()) return dialErr(Error("operation was canceled", ErrorKind::Cancelled));

  const TimePoint deadline = Clock::now() + timeout;
  auto pending = detail::PendingConnect4::start(*to);
  if (!pending) return dialErr(pending.error());
  if (!pending->connectedAtOnce()) {
    auto wake = pending->waker();
    if (!wake) return dialErr(wake.error());
    uint64_t token = cancel.subscribe(std::move(*wake));
    Result<void> waited = success();
    for (;;) {
      auto w = pending->wait(millisUntil(deadline, INT_MAX));
      if (!w) {
        waited = w.error();
        break;
      }
      if (*w == detail::PendingConnect4::Waited::Connected) break;
      if (*w == detail::PendingConnect4::Waited::Woken) {
        waited = Error("operation was canceled", ErrorKind::Cancelled);
        break;
      }
      if (*w == detail::PendingConnect4::Waited::Again) continue;
      if (Clock::now() >= deadline) {
        waited = Error("i/o timeout", ErrorKind::Timeout);
        break;
      }
    }
    cancel.unsubscribe(token);
    if (!waited) return dialErr(waited.error());
    if (int soErr = pending->connectError(); soErr != 0) {
      return dialErr(osError("connect", soErr));
    }
  }
  auto sock = pending->finish();
  if (!sock) return dialErr(sock.error());
  return *sock;
}

}  // namespace vantik::platform
