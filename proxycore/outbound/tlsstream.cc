#include "proxycore/outbound/tlsstream.h"

#include <algorithm>
#include <cstring>

namespace vantik::proxycore {

namespace tls = net::tls13;

// The plaintext taken per write: a few records' worth.
constexpr size_t kWriteChunk = 64 * 1024;

TlsStream::TlsStream(net::EventLoop& loop, std::unique_ptr<Stream> inner, tls::ClientConfig config)
    : loop_(loop),
      inner_(std::move(inner)),
      client_(std::make_unique<tls::Client>(std::move(config))),
      timer_(loop) {
  inner_->setHandler(this);
}

TlsStream::~TlsStream() {
  *alive_ = false;
  if (inner_) inner_->setHandler(nullptr);
}

void TlsStream::handshake(net::EventLoop& loop, std::unique_ptr<Stream> inner,
                          tls::ClientConfig config, Duration timeout, TlsDone done) {
  std::unique_ptr<TlsStream> s(new TlsStream(loop, std::move(inner), std::move(config)));
  TlsStream* me = s.get();
  me->done_ = std::move(done);
  me->self_ = std::move(s);
  Result<void> started = me->client_->start();
  if (started.ok()) started = me->flush();
  if (!started.ok()) {
    auto alive = me->alive_;
    loop.post([me, alive, e = started.error()] {
      if (*alive) me->finishHandshake(e);
    });
    return;
  }
  me->timer_.after(timeout, [me, alive = me->alive_](Result<void> r) {
    if (!*alive || !r.ok() || !me->done_) return;
    me->finishHandshake(Error("tls: the handshake took too long", ErrorKind::Timeout));
  });
}

void TlsStream::finishHandshake(Result<void> outcome) {
  timer_.cancel();
  TlsDone done = std::move(done_);
  done_ = nullptr;
  std::unique_ptr<TlsStream> me = std::move(self_);
  if (!done) return;
  if (!outcome.ok()) return done(outcome.error());
  done(std::move(me));
}

std::pair<std::unique_ptr<tls::Client>, std::unique_ptr<Stream>> TlsStream::release() {
  if (inner_) inner_->setHandler(nullptr);
  handler_ = nullptr;
  failed_ = Error("the session was taken out", ErrorKind::Closed);
  return {std::move(client_), std::move(inner_)};
}

void TlsStream::setHandler(StreamHandler* handler) {
  handler_ = handler;
  if (handler != nullptr && (app_.size() > appPos_ || inEnd_ || failed_)) {
    loop_.post([this, alive = alive_] {
      if (*alive && handler_ != nullptr) handler_->onReadable();
    });
  }
}

void TlsStream::setRecordReads(bool on) { recordReads_ = on; }

void TlsStream::readDirect() {
  if (readDirect_) return;
  readDirect_ = true;
  // Plaintext not yet read, then what was received but not opened.
  app_.erase(app_.begin(), app_.begin() + long(appPos_));
  appPos_ = 0;
  app_.insert(app_.end(), held_.begin() + long(heldPos_), held_.end());
  held_.clear();
  heldPos_ = 0;
  tls::Bytes rest = client_->takeBuffered();
  app_.insert(app_.end(), rest.begin(), rest.end());
}

void TlsStream::writeDirect() {
  if (writeDirect_) return;
  tls::Bytes more = client_->takeOutput();
  out_.insert(out_.end(), more.begin(), more.end());
  writeDirect_ = true;
}

bool TlsStream::openRecord() {
  const size_t avail = held_.size() - heldPos_;
  if (avail < tls::kRecordHeader) return false;
  const uint8_t* h = held_.data() + heldPos_;
  const size_t len = tls::kRecordHeader + (size_t(h[3]) << 8 | h[4]);
  if (avail < len) return false;
  auto r = client_->feed(tls::ByteView(h, len));
  heldPos_ += len;
  if (heldPos_ == held_.size()) {
    held_.clear();
    heldPos_ = 0;
  }
  if (!r.ok()) {
    failed_ = resetError(r.error().message());
    (void)flush();  // the alert
    return true;
  }
  tls::Bytes got = client_->takeApplicationData();
  app_.insert(app_.end(), got.begin(), got.end());
  if (client_->peerClosed()) inEnd_ = Error("the server closed the session", ErrorKind::Eof);
  return true;
}

void TlsStream::pull() {
  if (readDirect_) return;
  if (appPos_ == app_.size()) {
    app_.clear();
    appPos_ = 0;
  }
  // Bytes held for record reads are opened first: one record at a time
  // while record reads last, all of them (a cut record included) after.
  while (!failed_ && !inEnd_ && recordReads_ && appPos_ == app_.size() && openRecord()) {
  }
  if (!recordReads_ && heldPos_ < held_.size() && !failed_ && !inEnd_) {
    auto r = client_->feed(std::span(held_).subspan(heldPos_));
    held_.clear();
    heldPos_ = 0;
    if (!r.ok()) {
      failed_ = resetError(r.error().message());
      (void)flush();  // the alert
    } else {
      tls::Bytes got = client_->takeApplicationData();
      app_.insert(app_.end(), got.begin(), got.end());
      if (client_->peerClosed()) inEnd_ = Error("the server closed the session", ErrorKind::Eof);
    }
  }
  while (!failed_ && !inEnd_ && app_.size() - appPos_ < kTlsBuffer) {
    if (recordReads_ && app_.size() > appPos_) break;
    auto n = inner_->read(raw_);
    if (!n.ok()) {
      inEnd_ = n.error().is(ErrorKind::Eof) ? n.error() : resetError(n.error().message());
      break;
    }
    if (*n == 0) break;
    if (recordReads_) {
      held_.insert(held_.end(), raw_.begin(), raw_.begin() + long(*n));
      while (!failed_ && !inEnd_ && appPos_ == app_.size() && openRecord()) {
      }
      continue;
    }
    if (auto r = client_->feed(std::span(raw_).first(*n)); !r.ok()) {
      failed_ = resetError(r.error().message());
      (void)flush();  // the alert
      break;
    }
    tls::Bytes got = client_->takeApplicationData();
    app_.insert(app_.end(), got.begin(), got.end());
    if (client_->peerClosed()) inEnd_ = Error("the server closed the session", ErrorKind::Eof);
  }
  if (!failed_) {
    if (auto r = flush(); !r.ok()) failed_ = resetError(r.error().message());
  }
}

Result<void> TlsStream::flush() {
  if (!writeDirect_) {
    tls::Bytes more = client_->takeOutput();
    out_.insert(out_.end(), more.begin(), more.end());
  }
  while (outPos_ < out_.size()) {
    auto n = inner_->write(std::span(out_).subspan(outPos_));
    if (!n.ok()) return n.error();
    if (*n == 0) return success();
    outPos_ += *n;
  }
  out_.clear();
  outPos_ = 0;
  if (shutdown_ && !innerShut_) {
    innerShut_ = true;
    inner_->shutdownWrite();
  }
  return success();
}

void TlsStream::onReadable() {
  if (readDirect_) {
    if (handler_ != nullptr) handler_->onReadable();
    return;
  }
  pull();
  if (done_) {
    if (failed_) return finishHandshake(*failed_);
    if (client_->handshakeComplete()) return finishHandshake(success());
    if (inEnd_)
      return finishHandshake(Error("tls: the server ended the connection", ErrorKind::Eof));
    return;
  }
  if (handler_ != nullptr && (app_.size() > appPos_ || inEnd_ || failed_)) handler_->onReadable();
}

void TlsStream::onWritable() {
  if (!inner_) return;
  if (auto r = flush(); !r.ok()) failed_ = resetError(r.error().message());
  if (wantWritable_ && (failed_ || out_.size() - outPos_ < kTlsBuffer) && handler_ != nullptr) {
    wantWritable_ = false;
    handler_->onWritable();
  }
}

Result<size_t> TlsStream::read(std::span<uint8_t> buf) {
  if (!client_) return Error("the stream is closed", ErrorKind::Closed);
  if (readDirect_ && app_.size() == appPos_) {
    if (failed_) return *failed_;
    if (inEnd_) return *inEnd_;
    return inner_->read(buf);
  }
  if (app_.size() == appPos_) pull();
  size_t n = std::min(buf.size(), app_.size() - appPos_);
  if (n == 0) {
    if (failed_) return *failed_;
    if (inEnd_) return *inEnd_;
    return size_t{0};
  }
  std::memcpy(buf.data(), app_.data() + appPos_, n);
  appPos_ += n;
  if (appPos_ == app_.size()) {
    app_.clear();
    appPos_ = 0;
    // With record reads the next record waits for the next read(): the
    // caller may leave the session after this one.
    if (!recordReads_) pull();
  }
  return n;
}

Result<size_t> TlsStream::write(std::span<const uint8_t> data) {
  if (failed_) return *failed_;
  if (shutdown_) return Error("the stream is shut down", ErrorKind::Closed);
  if (auto r = flush(); !r.ok()) return r.error();
  if (data.empty()) return size_t{0};
  if (writeDirect_) {
    // The TLS bytes taken before go first.
    if (outPos_ < out_.size()) {
      wantWritable_ = true;
      return size_t{0};
    }
    auto n = inner_->write(data);
    if (n.ok() && *n == 0) wantWritable_ = true;
    return n;
  }
  if (out_.size() - outPos_ >= kTlsBuffer) {
    wantWritable_ = true;
    return size_t{0};
  }
  const size_t n = std::min(data.size(), kWriteChunk);
  if (auto r = client_->write(data.first(n)); !r.ok()) return r.error();
  if (auto r = flush(); !r.ok()) return r.error();
  return n;
}

void TlsStream::shutdownWrite() {
  if (shutdown_ || !client_) return;
  shutdown_ = true;
  if (!writeDirect_) client_->close();
  (void)flush();
}

void TlsStream::reset() {
  if (inner_) inner_->reset();
  failed_ = Error("the stream is reset", ErrorKind::Closed);
}

void TlsStream::close() {
  if (inner_ && !failed_) {
    shutdownWrite();
    inner_->close();
  }
  failed_ = Error("the stream is closed", ErrorKind::Closed);
}

}  // namespace vantik::proxycore
