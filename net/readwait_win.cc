// The waiter on a Windows event: the loop waits on the object's signalled
// state (a registered wait that completes on the loop's completion port).
#include "net/asio.h"
#include "net/readwait.h"

namespace vantik::net {

namespace {

class EventReadWaiter final : public ReadWaiter {
 public:
  EventReadWaiter(EventLoop& loop, asio::windows::object_handle::native_handle_type h)
      : o_(ioOf(loop), h) {}
  ~EventReadWaiter() override {
    asio::error_code ec;
    o_.close(ec);
  }
  void wait(std::function<void(Result<void>)> h) override {
    o_.async_wait([h = std::move(h)](const asio::error_code& ec) {
      if (ec) {
        h(errorOf(ec, "wait"));
      } else {
        h(success());
      }
    });
  }
  void cancel() override {
    asio::error_code ec;
    o_.cancel(ec);
  }

 private:
  asio::windows::object_handle o_;
};

}  // namespace

Result<std::unique_ptr<ReadWaiter>> ReadWaiter::open(EventLoop& loop,
                                                     platform::NativeWaitHandle h) {
  auto dup = platform::duplicateWaitHandle(h);
  if (!dup) return dup.error();
  return std::unique_ptr<ReadWaiter>(new EventReadWaiter(
      loop, reinterpret_cast<asio::windows::object_handle::native_handle_type>(*dup)));
}

}  // namespace vantik::net
