// The waiter on a POSIX descriptor: readiness from the loop's reactor.
#include "net/asio.h"
#include "net/readwait.h"

namespace vantik::net {

namespace {

class PosixReadWaiter final : public ReadWaiter {
 public:
  PosixReadWaiter(EventLoop& loop, int fd) : d_(ioOf(loop), fd) {}
  ~PosixReadWaiter() override {
    asio::error_code ec;
    d_.close(ec);
  }
  void wait(std::function<void(Result<void>)> h) override {
    d_.async_wait(asio::posix::descriptor_base::wait_read,
                  [h = std::move(h)](const asio::error_code& ec) {
                    if (ec) {
                      h(errorOf(ec, "wait"));
                    } else {
                      h(success());
                    }
                  });
  }
  void cancel() override {
    asio::error_code ec;
    d_.cancel(ec);
  }

 private:
  asio::posix::stream_descriptor d_;
};

}  // namespace

Result<std::unique_ptr<ReadWaiter>> ReadWaiter::open(EventLoop& loop,
                                                     platform::NativeWaitHandle h) {
  auto dup = platform::duplicateWaitHandle(h);
  if (!dup) return dup.error();
  return std::unique_ptr<ReadWaiter>(new PosixReadWaiter(loop, static_cast<int>(*dup)));
}

}  // namespace vantik::net
