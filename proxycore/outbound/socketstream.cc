#include "proxycore/outbound/socketstream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vantik::proxycore {

namespace {

// Received bytes live in blocks of kBlock bytes, [begin, end) of each in use.
// A stream holds blocks only while it holds unread bytes; a drained block
// goes back to its loop thread's few spares, so a busy stream neither copies
// what it receives through a scratch buffer nor allocates on every wake-up.
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kSpareBlocks = 4;

struct Block {
  std::unique_ptr<uint8_t[]> data;
  size_t begin = 0, end = 0;
};

std::vector<std::unique_ptr<uint8_t[]>>& spareBlocks() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> spares;
  return spares;
}

Block takeBlock() {
  auto& spares = spareBlocks();
  if (spares.empty()) return Block{std::make_unique_for_overwrite<uint8_t[]>(kBlock)};
  Block b{std::move(spares.back())};
  spares.pop_back();
  return b;
}

void giveBlock(Block b) {
  auto& spares = spareBlocks();
  if (spares.size() < kSpareBlocks) spares.push_back(std::move(b.data));
}

// Bytes to send. Growing leaves the new bytes unset, for a writer that
// fills them in place (writeRoom).
class OutBytes {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  // n more bytes at the end, unset.
  std::span<uint8_t> grow(size_t n) {
    if (size_ + n > cap_) {
      size_t cap = std::max({size_ + n, cap_ * 2, size_t{4096}});
      auto data = std::make_unique_for_overwrite<uint8_t[]>(cap);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      cap_ = cap;
    }
    size_ += n;
    return {data_.get() + size_ - n, n};
  }
  void shrink(size_t n) { size_ -= std::min(n, size_); }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = cap_ = 0;
  }
  void swap(OutBytes& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0, cap_ = 0;
};

struct State {
  net::EventLoop* loop = nullptr;
  net::TcpSocket socket;
  StreamHandler* handler = nullptr;
  bool closed = false;  // closed or reset locally

  std::vector<Block> in;  // received, not yet read, oldest first
  size_t held = 0;        // bytes in them
  bool reading = false;
  std::optional<Error> inEnd;  // Eof or the socket's error

  OutBytes out;     // taken, not yet handed to the socket
  OutBytes flight;  // being written
  size_t room = 0;  // bytes at the end of out offered by writeRoom
  bool writing = false;
  bool wantWritable = false;
  bool shutdown = false;  // our direction ends once out and flight went
  bool finSent = false;
  bool released = false;  // the socket is closed
  std::optional<Error> outErr;
};

void notifyReadable(const std::shared_ptr<State>& st) {
  if (!st->closed && st->handler != nullptr) st->handler->onReadable();
}

void release(const std::shared_ptr<State>& st) {
  if (st->released) return;
  st->released = true;
  st->socket.close();
}

void maybeFinish(const std::shared_ptr<State>& st) {
  if (st->released || !st->shutdown || st->writing || !st->out.empty()) return;
  // Everything taken went (or cannot go): our direction ends with a FIN.
  if (!st->finSent && !st->outErr) {
    st->finSent = true;
    if (!st->socket.shutdownWrite().ok()) return release(st);
  }
  // Nothing more is read after a local close; otherwise the socket stays
  // until the peer's direction has ended too.
  if (st->closed || st->inEnd || st->outErr) release(st);
}

void startRead(const std::shared_ptr<State>& st) {
  if (st->reading || st->closed || st->inEnd || st->held >= kReadBuffer) return;
  st->reading = true;
  st->socket.waitReadable([st](Result<void> w) {
    st->reading = false;
    if (st->closed) return;
    bool got = false;
    if (!w.ok()) {
      st->inEnd = resetError(w.error().message());
    } else {
      // A read that fills less than it asked for found the socket empty, so
      // the loop waits again at once instead of asking for more: the wait
      // checks readiness when it starts, so bytes (or the end) that came in
      // between still wake it, and each wake-up saves a read that would only
      // have found nothing.
      while (st->held < kReadBuffer) {
        if (st->in.empty() || st->in.back().end == kBlock) st->in.push_back(takeBlock());
        Block& b = st->in.back();
        const size_t want = std::min(kBlock - b.end, kReadBuffer - st->held);
        auto r = st->socket.readAvailable(std::span(b.data.get() + b.end, want));
        if (!r.ok()) {
          st->inEnd = r.error().is(ErrorKind::Eof) ? r.error() : resetError(r.error().message());
          break;
        }
        b.end += *r;
        st->held += *r;
        got = got || *r > 0;
        if (*r < want) break;
      }
      if (!st->in.empty() && st->in.back().end == st->in.back().begin) {
        giveBlock(std::move(st->in.back()));
        st->in.pop_back();
      }
      startRead(st);
    }
    if (got || st->inEnd) notifyReadable(st);
    maybeFinish(st);
  });
}

void startWrite(const std::shared_ptr<State>& st) {
  if (st->writing || st->released || st->out.empty()) return;
  st->writing = true;
  st->flight.swap(st->out);
  st->out.clear();
  st->socket.write(st->flight.bytes(), [st](Result<size_t> r) {
    st->writing = false;
    st->flight.clear();
    if (st->out.empty()) st->flight.release();
    if (st->released) return;
    if (!r.ok()) {
      st->outErr = resetError(r.error().message());
      st->out.clear();
    } else {
      startWrite(st);
    }
    if (st->wantWritable && st->handler != nullptr && !st->closed) {
      st->wantWritable = false;
      st->handler->onWritable();
    }
    maybeFinish(st);
  });
}

class SocketStream final : public Stream {
 public:
  SocketStream(net::EventLoop& loop, net::TcpSocket socket) : st_(std::make_shared<State>()) {
    st_->loop = &loop;
    st_->socket = std::move(socket);
    startRead(st_);
  }
  ~SocketStream() override { close(); }

  void setHandler(StreamHandler* handler) override {
    st_->handler = handler;
    if (handler != nullptr && (st_->held > 0 || st_->inEnd)) {
      auto st = st_;
      st_->loop->post([st] { notifyReadable(st); });
    }
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (st_->closed) return Error("the stream is closed", ErrorKind::Closed);
    if (st_->held == 0) {
      if (st_->inEnd) return *st_->inEnd;
      return size_t{0};
    }
    size_t n = 0;
    size_t drained = 0;
    for (Block& b : st_->in) {
      if (n == buf.size()) break;
      const size_t take = std::min(buf.size() - n, b.end - b.begin);
      std::memcpy(buf.data() + n, b.data.get() + b.begin, take);
      b.begin += take;
      n += take;
      if (b.begin < b.end) break;
      drained++;
    }
    for (size_t i = 0; i < drained; i++) giveBlock(std::move(st_->in[i]));
    st_->in.erase(st_->in.begin(), st_->in.begin() + static_cast<ptrdiff_t>(drained));
    st_->held -= n;
    if (st_->in.empty()) std::vector<Block>().swap(st_->in);  // an idle stream holds nothing
    startRead(st_);
    return n;
  }

  std::span<const uint8_t> peek() override {
    if (st_->closed || st_->held == 0) return {};
    const Block& b = st_->in.front();
    return {b.data.get() + b.begin, b.end - b.begin};
  }

  void consume(size_t n) override {
    if (st_->closed || st_->held == 0) return;
    Block& b = st_->in.front();
    n = std::min(n, b.end - b.begin);
    b.begin += n;
    st_->held -= n;
    if (b.begin == b.end) {
      giveBlock(std::move(b));
      st_->in.erase(st_->in.begin());
      if (st_->in.empty()) std::vector<Block>().swap(st_->in);
    }
    startRead(st_);
  }

  Result<size_t> write(std::span<const uint8_t> data) override {
    if (st_->closed || st_->shutdown) return Error("the stream is closed", ErrorKind::Closed);
    if (st_->outErr) return *st_->outErr;
    size_t n = std::min(room(), data.size());
    if (n > 0) std::memcpy(st_->out.grow(n).data(), data.data(), n);
    if (n < data.size()) st_->wantWritable = true;
    startWrite(st_);
    return n;
  }

  std::span<uint8_t> writeRoom(size_t size) override {
    if (st_->closed || st_->shutdown || st_->outErr || size == 0 || size > room()) return {};
    st_->room = size;
    return st_->out.grow(size);
  }

  void commitWrite(size_t n) override {
    const size_t room = std::exchange(st_->room, 0);
    st_->out.shrink(room - std::min(n, room));
    startWrite(st_);
  }

  void shutdownWrite() override {
    st_->shutdown = true;
    maybeFinish(st_);
  }
  void reset() override {
    if (st_->released) return;
    st_->closed = true;
    st_->handler = nullptr;
    st_->released = true;
    st_->socket.reset();
  }
  // Orderly: the bytes already taken still go (the shared state outlives the
  // stream through the socket's pending transfer), then FIN and close.
  void close() override {
    if (st_->closed) return;
    st_->closed = true;
    st_->handler = nullptr;
    st_->shutdown = true;
    maybeFinish(st_);
  }

 private:
  size_t room() const {
    return kWriteBuffer - std::min(kWriteBuffer, st_->out.size() + st_->flight.size());
  }

  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Stream> makeSocketStream(net::EventLoop& loop, net::TcpSocket socket) {
  return std::make_unique<SocketStream>(loop, std::move(socket));
}

}  // namespace vantik::proxycore
