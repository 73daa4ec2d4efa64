#include "proxycore/protocol/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

// Bytes opened ahead of the reader live in a block of kRawRead bytes, held
// only while some are unread; drained blocks go back to the loop thread's
// few spares.
constexpr size_t kSparePlain = 4;

std::vector<std::unique_ptr<uint8_t[]>>& sparePlain() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> spares;
  return spares;
}

std::unique_ptr<uint8_t[]> takePlain() {
  auto& spares = sparePlain();
  if (spares.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kRawRead);
  auto b = std::move(spares.back());
  spares.pop_back();
  return b;
}

void givePlain(std::unique_ptr<uint8_t[]> b) {
  auto& spares = sparePlain();
  if (b && spares.size() < kSparePlain) spares.push_back(std::move(b));
}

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
      if (std::span<const uint8_t> ahead = opened(); !ahead.empty()) {
        size_t n = std::min(buf.size() - got, ahead.size());
        std::memcpy(buf.data() + got, ahead.data(), n);
        consume(n);
        got += n;
        continue;
      }
      if (innerError_ || failed_) break;
      if constexpr (kOpensInto) {
        // Opened bytes never outnumber sealed ones: with room in buf for all
        // that is held and read, the chunks open straight into it.
        const size_t room = buf.size() - got;
        if (room < dec_.pending() + kMinDirect) {
          if (!openAhead()) break;
          continue;
        }
        const size_t want = std::min(kRawRead, room - dec_.pending());
        auto n = openFromInner(buf.subspan(got), want);
        if (!n) break;
        got += *n;
        continue;
      } else {
        thread_local std::vector<uint8_t> raw(kRawRead);
        auto n = inner_->read(raw);
        if (!n.ok()) {
          innerError_ = n.error();
          break;
        }
        if (*n == 0) break;
        if (auto r = dec_.decode(std::span(raw).first(*n), opened_); !r.ok()) {
          (void)fail(resetError(r.error().message()));
          break;
        }
      }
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

  // The opened bytes, in place: the chunks waiting are opened first when
  // none are (read() reports what ends or breaks the stream).
  std::span<const uint8_t> peek() override {
    if (closed_ || failed_) return {};
    if constexpr (kOpensInto) {
      if (opened().empty() && !innerError_) (void)openAhead();
    }
    return opened();
  }

  void consume(size_t n) override {
    if constexpr (kOpensInto) {
      if (plainPos_ < plainLen_) {
        plainPos_ += std::min(n, plainLen_ - plainPos_);
        if (plainPos_ == plainLen_) {
          givePlain(std::move(plain_));  // an idle stream holds no buffer
          plainPos_ = plainLen_ = 0;
        }
        return;
      }
    }
    openedPos_ += std::min(n, opened_.size() - openedPos_);
    if (openedPos_ == opened_.size()) {
      std::vector<uint8_t>().swap(opened_);
      openedPos_ = 0;
    }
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
    if constexpr (kSealsInto) {
      // Sealed straight into the inner stream's room when it has it.
      const size_t size = enc_.maxEncodedSize(n);
      if (auto room = inner_->writeRoom(size); !room.empty()) {
        auto sealed = enc_.encodeInto(data.first(n), room);
        inner_->commitWrite(sealed.ok() ? *sealed : 0);
        if (!sealed.ok()) return sealed.error();
        return n;
      }
    }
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
  static constexpr bool kOpensInto = requires(Decoder & d, std::span<uint8_t> o) {
    d.decodeInto(std::span<const uint8_t>(), o);
  };
  static constexpr bool kSealsInto = requires(Encoder & e, std::span<uint8_t> o) {
    e.encodeInto(std::span<const uint8_t>(), o);
  };

  // The bytes opened and not yet read.
  std::span<const uint8_t> opened() const {
    if (plainPos_ < plainLen_) return {plain_.get() + plainPos_, plainLen_ - plainPos_};
    return std::span(opened_).subspan(openedPos_);
  }

  // Opens sealed bytes from the inner stream straight into out (room for
  // dec_.pending() + want bytes), taking them where they lie when the inner
  // stream holds them in one piece. The bytes opened, possibly 0; nullopt
  // when nothing more can be had now (nothing waiting, or an end or error,
  // which is kept).
  std::optional<size_t> openFromInner(std::span<uint8_t> out, size_t want) {
    Result<size_t> res = size_t{0};
    if (std::span<const uint8_t> held = inner_->peek(); !held.empty()) {
      held = held.first(std::min(held.size(), want));
      res = dec_.decodeInto(held, out);
      inner_->consume(held.size());
    } else {
      thread_local std::vector<uint8_t> raw(kRawRead);
      auto n = inner_->read(std::span(raw).first(want));
      if (!n.ok()) {
        innerError_ = n.error();
        return std::nullopt;
      }
      if (*n == 0) return std::nullopt;
      res = dec_.decodeInto(std::span(raw).first(*n), out);
    }
    if (!res.ok()) {
      (void)fail(resetError(res.error().message()));
      return std::nullopt;
    }
    return *res;
  }

  // Opens the chunks waiting into a block of the stream's own, until some
  // bytes are open or none can be had now. Whether some are.
  bool openAhead() {
    if (!plain_) plain_ = takePlain();
    plainPos_ = plainLen_ = 0;
    for (;;) {
      auto n = openFromInner(std::span(plain_.get(), kRawRead), kRawRead - dec_.pending());
      if (!n) break;
      if (*n > 0) {
        plainLen_ = *n;
        return true;
      }
    }
    givePlain(std::move(plain_));
    return false;
  }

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
  std::vector<uint8_t> opened_;  // opened ahead by a decoder that appends
  size_t openedPos_ = 0;
  std::unique_ptr<uint8_t[]> plain_;  // opened ahead by one that opens in place
  size_t plainLen_ = 0, plainPos_ = 0;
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
