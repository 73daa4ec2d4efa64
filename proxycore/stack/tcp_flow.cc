// A TCP connection of the tunnel inbound: lwIP's pcb with the raw API's
// callbacks, and the received segments held until the consumer reads them.
// The receive window reopens only as bytes are read (tcp_recved), so a slow
// consumer closes the application's window instead of growing a buffer.
#include <algorithm>

#include "lwip/priv/tcp_priv.h"
#include "proxycore/stack/stack_impl.h"

namespace vantik::proxycore::stackimpl {

namespace {

// Writable again once this much of the send buffer is free.
constexpr tcpwnd_size_t writableRoom = TCP_SND_BUF / 8;

void recved(tcp_pcb* pcb, size_t n) {
  while (n > 0) {
    auto step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb, step);
    n -= step;
  }
}

void detachCallbacks(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

}  // namespace

TcpConn::TcpConn(StackImpl& stack, tcp_pcb* pcb, FlowInfo info)
    : stack_(&stack), pcb_(pcb), info_(std::move(info)) {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpConn::recvCb);
  tcp_sent(pcb_, &TcpConn::sentCb);
  tcp_err(pcb_, &TcpConn::errCb);
  tcp_nagle_disable(pcb_);
}

TcpConn::~TcpConn() {
  *alive_ = false;
  if (stack_ == nullptr) return;
  close();
  stack_->forget(this);
  stack_->forgetTcp(this);
}

void TcpConn::orphan() {
  if (pcb_ != nullptr) {
    detachCallbacks(pcb_);
    tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  if (stack_ != nullptr) stack_->forget(this);
  dropReceived();
  stack_ = nullptr;
  reset_ = true;
}

void TcpConn::setHandler(StreamHandler* handler) {
  handler_ = handler;
  if (handler_ != nullptr && (!rx_.empty() || rxEof_ || reset_)) schedule(evReadable);
}

Result<void> TcpConn::usable() const {
  if (stack_ == nullptr) return Error("the TCP/IP stack was closed", ErrorKind::Closed);
  if (closed_) return Error("the connection was closed", ErrorKind::Closed);
  if (reset_) return resetError();
  return success();
}

Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
  if (auto u = usable(); !u) return u.error();
  size_t n = 0;
  while (n < buf.size() && !rx_.empty()) {
    pbuf* p = rx_.front();
    size_t want = std::min<size_t>(buf.size() - n, p->tot_len - rxOffset_);
    n += pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(want),
                           static_cast<u16_t>(rxOffset_));
    advance(want);
  }
  taken(n);
  if (n == 0 && rxEof_ && !buf.empty()) return Error("end of stream", ErrorKind::Eof);
  return n;
}

std::span<const uint8_t> TcpConn::peek() {
  if (!usable().ok() || rx_.empty()) return {};
  size_t off = rxOffset_;
  for (pbuf* q = rx_.front(); q != nullptr; q = q->next) {
    if (off < q->len) return {static_cast<const uint8_t*>(q->payload) + off, q->len - off};
    off -= q->len;
  }
  return {};
}

void TcpConn::consume(size_t n) {
  if (n == 0 || rx_.empty()) return;
  advance(n);
  taken(n);
}

void TcpConn::advance(size_t n) {
  rxOffset_ += n;
  if (rxOffset_ >= rx_.front()->tot_len) {
    pbuf_free(rx_.front());
    rx_.pop_front();
    rxOffset_ = 0;
  }
}

void TcpConn::taken(size_t n) {
  rxBytes_ -= n;
  if (pcb_ != nullptr && n > 0) {
    stack_->tcpTouched();
    recved(pcb_, n);
    stack_->flushSegments();
  }
}

Result<size_t> TcpConn::write(std::span<const uint8_t> data) {
  if (auto u = usable(); !u) return u.error();
  if (txShut_) return Error("write after shutdown", ErrorKind::Closed);
  if (pcb_ == nullptr) return Error("the connection has ended", ErrorKind::Closed);
  stack_->tcpTouched();
  size_t done = 0;
  while (done < data.size()) {
    size_t room = std::min<size_t>(tcp_sndbuf(pcb_), data.size() - done);
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
    err_t err =
        tcp_write(pcb_, data.data() + done, static_cast<u16_t>(room),
                  TCP_WRITE_FLAG_COPY | (done + room < data.size() ? TCP_WRITE_FLAG_MORE : 0));
    if (err == ERR_MEM) break;
    if (err != ERR_OK) return Error("cannot queue data on the connection");
    done += room;
  }
  if (done > 0) {
    tcp_output(pcb_);
    stack_->flushSegments();  // the segments joined leave before this call ends
  }
  if (done < data.size()) wantWritable_ = true;
  return done;
}

void TcpConn::shutdownWrite() {
  if (stack_ == nullptr || closed_ || txShut_) return;
  txShut_ = true;
  // lwIP queues the FIN after the data written and sends it when there is
  // room (it retries on its own when its queue is full).
  if (pcb_ != nullptr) {
    stack_->tcpTouched();
    tcp_shutdown(pcb_, 0, 1);
  }
  maybeRelease();
  stack_->flushSegments();
}

void TcpConn::reset() {
  if (stack_ == nullptr || closed_) return;
  closed_ = true;
  handler_ = nullptr;
  dropReceived();
  if (pcb_ != nullptr) {
    stack_->tcpTouched();
    detachCallbacks(pcb_);
    tcp_abort(pcb_);  // sends the RST
    pcb_ = nullptr;
  }
  stack_->flushSegments();
}

void TcpConn::close() {
  if (stack_ == nullptr || closed_) return;
  closed_ = true;
  handler_ = nullptr;
  if (pcb_ != nullptr) {
    stack_->tcpTouched();
    release();
  }
  dropReceived();
  stack_->flushSegments();
}

void TcpConn::dropReceived() {
  for (pbuf* p : rx_) pbuf_free(p);
  rx_.clear();
  rxOffset_ = 0;
  rxBytes_ = 0;
}

void TcpConn::release() {
  // Bytes still held keep the window closed; lwIP would answer a close with
  // unread data by a reset, so they count as read.
  recved(pcb_, rxBytes_);
  detachCallbacks(pcb_);
  if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
}

void TcpConn::maybeRelease() {
  // Both directions ended: lwIP finishes the closing handshake (and may free
  // the pcb in TIME-WAIT without telling anyone), so let go of it now.
  if (pcb_ != nullptr && rxEof_ && txShut_) {
    size_t held = rxBytes_;
    rxBytes_ = 0;  // the bytes stay readable; only the window is given back
    recved(pcb_, held);
    detachCallbacks(pcb_);
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
    rxBytes_ = held;
  }
}

void TcpConn::schedule(uint8_t events) {
  events_ |= events;
  if (stack_ != nullptr) stack_->schedule(this);
}

void TcpConn::deliver() {
  maybeRelease();
  uint8_t ev = events_;
  events_ = 0;
  auto alive = alive_;
  if ((ev & evReadable) && handler_ != nullptr) {
    handler_->onReadable();
    if (!*alive) return;
  }
  if ((ev & evWritable) && handler_ != nullptr) handler_->onWritable();
}

err_t TcpConn::recvCb(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* self = static_cast<TcpConn*>(arg);
  if (self == nullptr) {  // cannot happen: callbacks are detached first
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  self->onRecv(p);
  return ERR_OK;
}

err_t TcpConn::sentCb(void* arg, tcp_pcb*, u16_t) {
  if (arg != nullptr) static_cast<TcpConn*>(arg)->onSent();
  return ERR_OK;
}

void TcpConn::errCb(void* arg, err_t err) {
  if (arg != nullptr) static_cast<TcpConn*>(arg)->onError(err);
}

void TcpConn::onRecv(pbuf* p) {
  if (p == nullptr) {
    rxEof_ = true;
  } else {
    rx_.push_back(p);
    rxBytes_ += p->tot_len;
  }
  schedule(evReadable);
}

void TcpConn::onSent() {
  if (wantWritable_ && pcb_->snd_buf >= writableRoom && tcp_sndqueuelen(pcb_) < TCP_SNDQUEUELOWAT) {
    wantWritable_ = false;
    schedule(evWritable);
  }
}

void TcpConn::onError(err_t err) {
  pcb_ = nullptr;  // lwIP has freed it
  if (err == ERR_CLSD) {
    rxEof_ = true;  // both directions ended in order
  } else {
    reset_ = true;
    dropReceived();
  }
  schedule(evReadable | (wantWritable_ ? evWritable : 0));
}

}  // namespace vantik::proxycore::stackimpl
