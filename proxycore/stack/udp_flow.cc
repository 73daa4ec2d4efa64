// A UDP flow of the tunnel inbound: the datagrams of one 4-tuple, queued
// (bounded) until read, ended by the stack after an idle time.
#include <algorithm>
#include <cstring>

#include "proxycore/stack/stack_impl.h"

namespace vantik::proxycore::stackimpl {

UdpConn::UdpConn(StackImpl& stack, FlowInfo info, TimePoint now)
    : stack_(&stack), info_(std::move(info)), last_(now) {}

UdpConn::~UdpConn() {
  *alive_ = false;
  close();
}

void UdpConn::setHandler(UdpFlowHandler* handler) {
  handler_ = handler;
  if (handler_ != nullptr && (!queue_.empty() || ended_)) {
    schedule(queue_.empty() ? 0 : evDatagrams);
  }
}

size_t UdpConn::receive(std::span<uint8_t> buf) {
  if (queue_.empty()) return 0;
  auto& d = queue_.front();
  size_t n = std::min(buf.size(), d.size());
  if (n > 0) std::memcpy(buf.data(), d.data(), n);
  queue_.pop_front();
  return n;
}

Result<void> UdpConn::send(std::span<const uint8_t> datagram) {
  return sendFrom(info_.destination, datagram);
}

Result<void> UdpConn::sendFrom(const Endpoint& from, std::span<const uint8_t> datagram) {
  if (ended_ || stack_ == nullptr) return Error("the UDP flow has ended", ErrorKind::Closed);
  last_ = stack_->now();
  return stack_->sendUdp(from, info_.source, datagram);
}

void UdpConn::close() {
  if (stack_ != nullptr) {
    stack_->forget(this);
    stack_->forgetUdp(this);
  }
  ended_ = true;
  stack_ = nullptr;
  handler_ = nullptr;
  queue_.clear();
}

void UdpConn::push(std::span<const uint8_t> payload, TimePoint now) {
  last_ = now;
  if (queue_.size() >= stack_->options().udpQueueLimit) return;  // dropped, as a full link drops
  queue_.emplace_back(payload.begin(), payload.end());
  schedule(evDatagrams);
}

void UdpConn::end(bool stackGone) {
  if (ended_) return;
  stack_->forgetUdp(this);
  ended_ = true;
  if (stackGone) {
    stack_->forget(this);
    stack_ = nullptr;
    return;
  }
  schedule(evClosed);
}

void UdpConn::schedule(uint8_t events) {
  events_ |= events;
  if (stack_ != nullptr) stack_->schedule(this);
}

void UdpConn::deliver() {
  uint8_t ev = events_;
  events_ = 0;
  auto alive = alive_;
  if ((ev & evDatagrams) && handler_ != nullptr && !queue_.empty()) {
    handler_->onDatagrams();
    if (!*alive) return;
  }
  if (ended_) {
    // After the end only the close notice is left to give, once.
    if ((ev & evClosed) && handler_ != nullptr) handler_->onClosed();
    if (*alive && stack_ != nullptr) {
      stack_->forget(this);
      stack_ = nullptr;
    }
  }
}

}  // namespace vantik::proxycore::stackimpl
