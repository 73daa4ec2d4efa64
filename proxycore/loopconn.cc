#include "proxycore/loopconn.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vantik::proxycore {

namespace {

// Shared by the caller's threads and the loop; the stream only on the loop.
struct Shared : StreamHandler {
  net::EventLoop* loop = nullptr;
  std::unique_ptr<Stream> stream;  // loop only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> in;             // guarded by mu
  std::optional<Error> inEnd;         // guarded by mu
  std::vector<uint8_t> out;           // guarded by mu: bytes not yet taken by the stream
  std::optional<Error> outErr;        // guarded by mu
  std::optional<TimePoint> deadline;  // guarded by mu
  bool closed = false;                // guarded by mu

  // Loop thread: reads while there is room.
  void onReadable() override {
    if (!stream) return;
    uint8_t buf[16384];
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (in.size() >= kConnBuffer || inEnd) break;
      }
      auto n = stream->read(buf);
      std::lock_guard lock(mu);
      if (!n.ok()) {
        inEnd = n.error();
      } else if (*n == 0) {
        break;
      } else {
        in.insert(in.end(), buf, buf + *n);
      }
      cv.notify_all();
    }
  }
  // Loop thread: hands waiting bytes to the stream.
  void onWritable() override {
    if (!stream) return;
    std::lock_guard lock(mu);
    while (!out.empty() && !outErr) {
      auto n = stream->write(out);
      if (!n.ok()) {
        outErr = n.error();
        out.clear();
      } else if (*n == 0) {
        break;
      } else {
        out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(*n));
      }
    }
    cv.notify_all();
  }
  void closeOnLoop() {
    if (!stream) return;
    stream->setHandler(nullptr);
    stream->close();
    stream.reset();
  }
};

class LoopConn final : public Conn {
 public:
  explicit LoopConn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~LoopConn() override { close(); }

  Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed) return Error("use of closed connection", ErrorKind::Closed);
      if (!s_->in.empty()) break;
      if (s_->inEnd) return *s_->inEnd;
      if (!waitLocked(lock)) return Error("i/o timeout", ErrorKind::Timeout);
    }
    size_t k = std::min(n, s_->in.size());
    std::copy_n(s_->in.begin(), k, buf);
    s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<ptrdiff_t>(k));
    // Room again: read on.
    auto s = s_;
    s_->loop->post([s] { s->onReadable(); });
    return k;
  }

  Result<void> write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    if (s_->closed) return Error("use of closed connection", ErrorKind::Closed);
    if (s_->outErr) return *s_->outErr;
    s_->out.insert(s_->out.end(), data.begin(), data.end());
    auto s = s_;
    s_->loop->post([s] { s->onWritable(); });
    while (!s_->out.empty()) {
      if (s_->closed) return Error("use of closed connection", ErrorKind::Closed);
      if (s_->outErr) return *s_->outErr;
      if (!waitLocked(lock)) return Error("i/o timeout", ErrorKind::Timeout);
    }
    if (s_->outErr) return *s_->outErr;
    return success();
  }

  Result<void> setDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(s_->mu);
    s_->deadline = deadline;
    s_->cv.notify_all();
    return success();
  }

  void close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      s_->cv.notify_all();
    }
    auto s = s_;
    s_->loop->post([s] { s->closeOnLoop(); });
  }

 private:
  // Waits for a change; false once the deadline has passed.
  bool waitLocked(std::unique_lock<std::mutex>& lock) {
    if (!s_->deadline) {
      s_->cv.wait(lock);
      return true;
    }
    return s_->cv.wait_until(lock, *s_->deadline) != std::cv_status::timeout ||
           Clock::now() < *s_->deadline;
  }
  std::shared_ptr<Shared> s_;
};

}  // namespace

std::unique_ptr<Conn> makeLoopConn(net::EventLoop& loop, std::unique_ptr<Stream> stream) {
  auto s = std::make_shared<Shared>();
  s->loop = &loop;
  s->stream = std::move(stream);
  s->stream->setHandler(s.get());
  s->onReadable();
  return std::make_unique<LoopConn>(std::move(s));
}

}  // namespace vantik::proxycore
