#include "proxycore/protocol/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "proxycore/protocol/shadowsocks/ss2022.h"

namespace vantik::proxycore::shadowsocks {

namespace {

constexpr size_t kMaxTake = 64 * 1024;
constexpr size_t kRawRead = 64 * 1024;  // sealed bytes taken from the inner stream at once
// Below this much room in the caller's buffer, sealed bytes are opened into
// the stream's own buffer (a full read) rather than read in small pieces.
constexpr size_t kMinDirect = 16 * 1024;

// Sealed bytes that a closed stream still owes the server: owns the inner
// stream until they went, then closes it in order (or drops it on an error)
// and deletes itself.
class Drainer final : private StreamHandler {
 public:
  static void start(std::unique_ptr<Stream> inner, std::vector<uint8_t> rest) {
    auto* d = new Drainer(std::move(inner), std::move(rest));
    d->onWritable();
  }

 private:
  Drainer(std::unique_ptr<Stream> inner, std::vector<uint8_t> rest)
      : inner_(std::move(inner)), rest_(std::move(rest)) {
    inner_->setHandler(this);
  }
  void onReadable() override {
    uint8_t sink[4096];
    for (;;) {
      auto n = inner_->read(sink);
      if (!n.ok()) return finish(isReset(n.error()) || !n.error().is(ErrorKind::Eof));
      if (*n == 0) return;
    }
  }
  void onWritable() override {
    while (pos_ < rest_.size()) {
      auto n = inner_->write(std::span(rest_).subspan(pos_));
      if (!n.ok()) return finish(true);
      if (*n == 0) return;
      pos_ += *n;
    }
    finish(false);
  }
  void finish(bool failed) {
    if (failed) {
      inner_->reset();
    } else if (pos_ < rest_.size()) {
      return;  // the server's end came first: keep sending
    }
    inner_->setHandler(nullptr);
    inner_->close();
    delete this;
  }
  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> rest_;
  size_t pos_ = 0;
};

// Encoder/Decoder: the AEAD (SIP004) or the 2022 (SIP022) codecs.
template <class Encoder, class Decoder>
class SsStream final : public Stream, private StreamHandler {
 public:
  SsStream(std::unique_ptr<Stream> inner, Encoder enc, Decoder dec)
      : inner_(std::move(inner)), enc_(std::move(enc)), dec_(std::move(dec)) {
    inner_->setHandler(this);
  }
  ~SsStream() override {
    if (inner_) close();
  }

  // first: the destination (AEAD), or nothing (2022: the header has it).
  Result<void> start(std::span<const uint8_t> first) {
    if (auto r = enc_.encode(first, sealed_); !r.ok()) return r;
    return flush();
  }

  void setHandler(StreamHandler* handler) override { handler_ = handler; }

  // Fills buf as far as the inner stream has bytes: a bulk download reaches
  // the relay in large writes (fewer, fuller segments on the way out). An
  // error met after some bytes is kept for the next read.
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return Error("the stream is closed", ErrorKind::Closed);
    if (failed_) return *failed_;
    size_t got = 0;
    while (got < buf.size()) {
      if (opened_.size() == openedPos_) {
        opened_.clear();
        openedPos_ = 0;
        if (innerError_) break;
        thread_local std::vector<uint8_t> raw(kRawRead);
        // Opened bytes never outnumber sealed ones: with room in buf for all
        // that is held and read, the chunks open straight into it.
        const size_t room = buf.size() - got;
        constexpr bool kOpensInto = requires(Decoder & d, std::span<uint8_t> o) {
          d.decodeInto(std::span<const uint8_t>(), o);
        };
        const bool direct = kOpensInto && room >= dec_.pending() + kMinDirect;
        const size_t want = direct ? std::min(kRawRead, room - dec_.pending()) : kRawRead;
        if constexpr (kOpensInto) {
          // Sealed bytes the inner stream holds in one piece open from where
          // they lie.
          if (std::span<const uint8_t> held = inner_->peek(); direct && !held.empty()) {
            held = held.first(std::min(held.size(), want));
            auto opened = dec_.decodeInto(held, buf.subspan(got));
            inner_->consume(held.size());
            if (!opened.ok()) {
              (void)fail(resetError(opened.error().message()));
              break;
            }
            got += *opened;
            continue;
          }
        }
        auto n = inner_->read(std::span(raw).first(want));
        if (!n.ok()) {
          innerError_ = n.error();
          break;
        }
        if (*n == 0) break;
        if constexpr (kOpensInto) {
          if (direct) {
            auto opened = dec_.decodeInto(std::span(raw).first(*n), buf.subspan(got));
            if (!opened.ok()) {
              (void)fail(resetError(opened.error().message()));
              break;
            }
            got += *opened;
            continue;
          }
        }
        if (auto r = dec_.decode(std::span(raw).first(*n), opened_); !r.ok()) {
          (void)fail(resetError(r.error().message()));
          break;
        }
        continue;
      }
      size_t n = std::min(buf.size() - got, opened_.size() - openedPos_);
      std::memcpy(buf.data() + got, opened_.data() + openedPos_, n);
      openedPos_ += n;
      got += n;
    }
    if (opened_.size() == openedPos_) {
      std::vector<uint8_t>().swap(opened_);  // an idle stream holds no buffer
      openedPos_ = 0;
    }
    if (got > 0) return got;
    if (failed_) return *failed_;
    if (innerError_) {
      if (innerError_->is(ErrorKind::Eof) && dec_.pending() > 0) {
        return fail(resetError("the server's stream ended inside a chunk"));
      }
      return *innerError_;
    }
    return size_t{0};
  }

  Result<size_t> write(std::span<const uint8_t> data) override {
    if (closed_) return Error("the stream is closed", ErrorKind::Closed);
    if (failed_) return *failed_;
    if (shutdown_) return Error("the stream is shut down", ErrorKind::Closed);
    if (auto r = flush(); !r.ok()) return r.error();
    if (!sealed_.empty() || data.empty()) {
      wantWritable_ = !data.empty();
      return size_t{0};
    }
    size_t n = std::min(data.size(), kMaxTake);
    if (auto r = enc_.encode(data.first(n), sealed_); !r.ok()) return r.error();
    if (auto r = flush(); !r.ok()) return r.error();
    return n;
  }

  void shutdownWrite() override {
    if (closed_) return;
    shutdown_ = true;
    if (sealed_.empty()) inner_->shutdownWrite();  // else once flushed
  }
  void reset() override {
    if (closed_) return;
    closed_ = true;
    handler_ = nullptr;
    sealed_.clear();
    sealedPos_ = 0;
    inner_->reset();
  }
  // Orderly: sealed bytes that the inner stream has not taken yet still go
  // (a drainer takes the inner stream over until they have).
  void close() override {
    if (!inner_ || closed_) return;
    closed_ = true;
    handler_ = nullptr;
    if (!failed_) (void)flush();
    if (!failed_ && sealedPos_ < sealed_.size()) {
      inner_->setHandler(nullptr);
      Drainer::start(std::move(inner_),
                     std::vector<uint8_t>(sealed_.begin() + static_cast<ptrdiff_t>(sealedPos_),
                                          sealed_.end()));
      return;
    }
    inner_->setHandler(nullptr);
    inner_->close();
  }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    inner_->reset();
    return e;
  }

  // Hands sealed bytes to the inner stream as far as it takes them.
  Result<void> flush() {
    while (sealedPos_ < sealed_.size()) {
      auto n = inner_->write(std::span(sealed_).subspan(sealedPos_));
      if (!n.ok()) return n.error();
      if (*n == 0) return success();
      sealedPos_ += *n;
    }
    std::vector<uint8_t>().swap(sealed_);
    sealedPos_ = 0;
    if (shutdown_) inner_->shutdownWrite();
    return success();
  }

  void onReadable() override {
    if (handler_ != nullptr) handler_->onReadable();
  }
  void onWritable() override {
    auto r = flush();
    if ((!r.ok() || sealed_.empty()) && wantWritable_ && handler_ != nullptr) {
      wantWritable_ = false;
      handler_->onWritable();
    }
  }

  std::unique_ptr<Stream> inner_;
  Encoder enc_;
  Decoder dec_;
  StreamHandler* handler_ = nullptr;
  std::vector<uint8_t> sealed_;
  size_t sealedPos_ = 0;
  std::vector<uint8_t> opened_;
  size_t openedPos_ = 0;
  bool wantWritable_ = false;
  bool shutdown_ = false;
  bool closed_ = false;
  std::optional<Error> failed_;
  std::optional<Error> innerError_;  // the inner stream's end or error, once met
};

}  // namespace

Result<std::unique_ptr<Stream>> wrapStream(std::unique_ptr<Stream> inner, const Cipher& cipher,
                                           const SocksAddr& destination) {
  auto enc = TcpEncoder::create(cipher);
  if (!enc.ok()) return enc.error();
  std::vector<uint8_t> addr;
  if (auto r = appendSocksAddr(addr, destination); !r.ok()) return r.error();
  auto s = std::make_unique<SsStream<TcpEncoder, TcpDecoder>>(std::move(inner), std::move(*enc),
                                                              TcpDecoder(cipher));
  if (auto r = s->start(addr); !r.ok()) return r.error();
  return std::unique_ptr<Stream>(std::move(s));
}

Result<std::unique_ptr<Stream>> wrapStream(std::unique_ptr<Stream> inner, const Keys2022& keys,
                                           const SocksAddr& destination) {
  auto enc = RequestEncoder::create(keys, destination);
  if (!enc.ok()) return enc.error();
  StreamDecoder dec(keys, StreamDecoder::Role::Response, enc->salt());
  auto s = std::make_unique<SsStream<RequestEncoder, StreamDecoder>>(
      std::move(inner), std::move(*enc), std::move(dec));
  if (auto r = s->start({}); !r.ok()) return r.error();
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace vantik::proxycore::shadowsocks
