#include "proxycore/protocol/vless/visionstream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "proxycore/protocol/vless/stream.h"
#include "proxycore/protocol/vless/vision.h"
#include "proxycore/protocol/vless/wire.h"

namespace vantik::proxycore::vless {

namespace {

// The payload taken per write: one batch of up to eight Vision buffers.
constexpr size_t kBatch = 8 * kVisionBuffer;

class VisionStream final : public Stream, private StreamHandler {
 public:
  VisionStream(net::EventLoop& loop, std::unique_ptr<TlsStream> session,
               std::vector<uint8_t> header, const std::array<uint8_t, 16>& id)
      : session_(std::move(session)),
        header_(std::move(header)),
        writer_(traffic_, id),
        reader_(traffic_, id),
        timer_(loop) {
    session_->setHandler(this);
    session_->setRecordReads(true);
    timer_.after(kFirstPayloadWait, [this, alive = alive_](Result<void> r) {
      if (!*alive || !r.ok() || headerSent_) return;
      if (auto sent = sendHeader({}); !sent.ok()) failed_ = resetError(sent.error().message());
    });
  }
  ~VisionStream() override {
    *alive_ = false;
    session_->setHandler(nullptr);
  }

  void setHandler(StreamHandler* handler) override { handler_ = handler; }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (failed_) return *failed_;
    for (;;) {
      if (inPos_ < in_.size()) {
        const size_t n = std::min(buf.size(), in_.size() - inPos_);
        std::memcpy(buf.data(), in_.data() + inPos_, n);
        inPos_ += n;
        return n;
      }
      in_.clear();
      inPos_ = 0;
      // Blocks over (or direct): the session's bytes are the payload.
      if (response_.done() && (reader_.direct() || !reader_.active())) return session_->read(buf);
      auto n = session_->read(raw_);
      if (!n.ok()) {
        if (!response_.done() && n.error().is(ErrorKind::Eof)) {
          return fail(resetError("vless: the server ended the connection before its response"));
        }
        return n.error();
      }
      if (*n == 0) return size_t{0};
      auto batch = std::span<const uint8_t>(raw_).first(*n);
      if (!response_.done()) {
        auto used = response_.feed(batch);
        if (!used.ok()) return fail(resetError(used.error().message()));
        batch = batch.subspan(*used);
        if (batch.empty()) continue;
      }
      reader_.read(batch, in_);
      if (reader_.direct()) {
        session_->readDirect();
      } else if (!reader_.blocksExpected()) {
        session_->setRecordReads(false);  // no switch can come any more
      }
    }
  }

  Result<size_t> write(std::span<const uint8_t> data) override {
    if (failed_) return *failed_;
    if (shutdown_) return Error("the stream is shut down", ErrorKind::Closed);
    if (auto r = flush(); !r.ok()) return r.error();
    if (!pending_.empty()) return size_t{0};
    if (data.empty()) return size_t{0};
    const size_t n = std::min(data.size(), kBatch);
    if (!headerSent_) {
      if (auto r = sendHeader(data.first(n)); !r.ok()) return r.error();
      return n;
    }
    goDirectIfPending();
    // Blocks over and nothing left to inspect: the payload goes unchanged.
    if (!writer_.blocks() && traffic_.remainingInspect <= 0) return session_->write(data);
    writer_.write(data.first(n), pending_);
    if (auto r = flush(); !r.ok()) return r.error();
    return n;
  }

  void shutdownWrite() override {
    if (shutdown_) return;
    if (!headerSent_) (void)sendHeader({});
    shutdown_ = true;
    if (pending_.empty()) {
      goDirectIfPending();
      session_->shutdownWrite();
    }
  }
  void reset() override { session_->reset(); }
  void close() override {
    if (!headerSent_ && !failed_) (void)sendHeader({});
    goDirectIfPending();  // no close_notify after a block of command 2
    session_->close();
  }

 private:
  // After a block of command 2 every byte of this direction, the end
  // included, goes straight over TCP.
  void goDirectIfPending() {
    if (!writer_.switchPending()) return;
    session_->writeDirect();
    writer_.clearSwitchPending();
  }

  Result<size_t> fail(Error e) {
    failed_ = e;
    session_->reset();
    return e;
  }

  // The header and the first batch (or the empty block), in one write.
  Result<void> sendHeader(std::span<const uint8_t> first) {
    timer_.cancel();
    headerSent_ = true;
    pending_ = std::move(header_);
    writer_.write(first, pending_);
    pendingPos_ = 0;
    return flush();
  }

  Result<void> flush() {
    while (pendingPos_ < pending_.size()) {
      auto n = session_->write(std::span(pending_).subspan(pendingPos_));
      if (!n.ok()) return n.error();
      if (*n == 0) return success();
      pendingPos_ += *n;
    }
    pending_.clear();
    pendingPos_ = 0;
    if (shutdown_) {
      goDirectIfPending();
      session_->shutdownWrite();
    }
    return success();
  }

  void onReadable() override {
    if (handler_ != nullptr) handler_->onReadable();
  }
  void onWritable() override {
    auto r = flush();
    if ((!r.ok() || pending_.empty()) && handler_ != nullptr) handler_->onWritable();
  }

  std::unique_ptr<TlsStream> session_;
  std::vector<uint8_t> header_;
  VisionTraffic traffic_;
  VisionWriter writer_;
  VisionReader reader_;
  net::Timer timer_;
  StreamHandler* handler_ = nullptr;
  ResponseReader response_;
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(16 * 1024 + 256);
  std::vector<uint8_t> in_;  // payload out of the blocks, not yet read (in_[inPos_..])
  size_t inPos_ = 0;
  std::vector<uint8_t> pending_;  // header and blocks not yet taken by the session
  size_t pendingPos_ = 0;
  bool headerSent_ = false;
  bool shutdown_ = false;
  std::optional<Error> failed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Stream> wrapVisionStream(net::EventLoop& loop, std::unique_ptr<TlsStream> session,
                                         std::vector<uint8_t> header,
                                         const std::array<uint8_t, 16>& id) {
  return std::make_unique<VisionStream>(loop, std::move(session), std::move(header), id);
}

}  // namespace vantik::proxycore::vless
