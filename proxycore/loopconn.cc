#include "proxycore/loopconn.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "base/threadsafety.h"

namespace vantik::proxycore {

namespace {

// Shared by the caller's threads and the loop; the stream only on the loop.
struct Shared : StreamHandler {
  net::EventLoop* loop = nullptr;
  std::unique_ptr<Stream> stream;  // loop only

  Mutex mu;
  std::condition_variable cv;  // with mu: any field below has changed
  std::deque<uint8_t> in GUARDED_BY(mu);
  std::optional<Error> inEnd GUARDED_BY(mu);
  std::vector<uint8_t> out GUARDED_BY(mu);  // bytes not yet taken by the stream
  std::optional<Error> outErr GUARDED_BY(mu);
  std::optional<TimePoint> deadline GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // Loop thread: reads while there is room.
  void onReadable() override {
    if (!stream) return;
    uint8_t buf[16384];
    for (;;) {
      {
        MutexLock lock(mu);
        if (in.size() >= kConnBuffer || inEnd) break;
      }
      auto n = stream->read(buf);
      MutexLock lock(mu);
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
    MutexLock lock(mu);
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
    MutexLock lock(s_->mu);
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
    MutexLock lock(s_->mu);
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
    MutexLock lock(s_->mu);
    s_->deadline = deadline;
    s_->cv.notify_all();
    return success();
  }

  void close() override {
    {
      MutexLock lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      s_->cv.notify_all();
    }
    auto s = s_;
    s_->loop->post([s] { s->closeOnLoop(); });
  }

 private:
  // Waits for a change; false once the deadline has passed.
  bool waitLocked(MutexLock& lock) REQUIRES(s_->mu) {
    if (!s_->deadline) {
      lock.wait(s_->cv);
      return true;
    }
    const TimePoint until = *s_->deadline;
    if (lock.waitUntil(s_->cv, until)) return true;
    // The deadline may have been moved or cleared while this waited.
    return !s_->deadline || Clock::now() < *s_->deadline;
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
