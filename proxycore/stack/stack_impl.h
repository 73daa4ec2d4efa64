// Internals of the lwIP stack shared by stack.cc, tcp_flow.cc and
// udp_flow.cc. Everything here runs on the stack's loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "proxycore/stack/flow.h"
#include "proxycore/stack/segment_batch.h"
#include "proxycore/stack/stack.h"

namespace vantik::proxycore::stackimpl {

class StackImpl;

// Something with notifications to deliver at the end of a stack call.
class Pending {
 public:
  virtual ~Pending() = default;
  virtual void deliver() = 0;
  bool scheduled = false;
};

Endpoint toEndpoint(const ip_addr_t& a, uint16_t port);
ip_addr_t toLwip(const IPAddr& a);

// Big-endian fields of packet headers.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

class TcpConn final : public TcpFlow, public Pending {
 public:
  TcpConn(StackImpl& stack, tcp_pcb* pcb, FlowInfo info);
  ~TcpConn() override;

  const FlowInfo& info() const override { return info_; }
  void setHandler(StreamHandler* handler) override;
  Result<size_t> read(std::span<uint8_t> buf) override;
  // The unread part of the first received buffer.
  std::span<const uint8_t> peek() override;
  void consume(size_t n) override;
  Result<size_t> write(std::span<const uint8_t> data) override;
  void shutdownWrite() override;
  void reset() override;
  void close() override;

  void deliver() override;
  // The stack goes away: abort the connection, fail every later call.
  void orphan();
  bool open() const { return pcb_ != nullptr; }

 private:
  static err_t recvCb(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t sentCb(void* arg, tcp_pcb* pcb, u16_t len);
  static void errCb(void* arg, err_t err);

  void onRecv(pbuf* p);
  // Moves past n bytes of rx_.front() (at most its unread count), freeing it
  // once all of it was taken.
  void advance(size_t n);
  // n bytes were taken from rx_: gives their room back to the window.
  void taken(size_t n);
  void onSent();
  void onError(err_t err);
  void schedule(uint8_t events);
  void dropReceived();
  // Hands the pcb back to lwIP for good (orderly close) once both
  // directions are done, or on close().
  void release();
  void maybeRelease();
  Result<void> usable() const;

  static constexpr uint8_t evReadable = 1, evWritable = 2;

  StackImpl* stack_;
  tcp_pcb* pcb_;
  FlowInfo info_;
  StreamHandler* handler_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint8_t events_ = 0;
  std::deque<pbuf*> rx_;  // one chain per received segment batch
  size_t rxOffset_ = 0;   // into rx_.front()
  size_t rxBytes_ = 0;    // held and not yet read (the window they keep closed)
  bool rxEof_ = false;
  bool reset_ = false;
  bool txShut_ = false;
  bool closed_ = false;
  bool wantWritable_ = false;
};

class UdpConn final : public UdpFlow, public Pending {
 public:
  UdpConn(StackImpl& stack, FlowInfo info, TimePoint now);
  ~UdpConn() override;

  const FlowInfo& info() const override { return info_; }
  void setHandler(UdpFlowHandler* handler) override;
  size_t receive(std::span<uint8_t> buf) override;
  Result<void> send(std::span<const uint8_t> datagram) override;
  Result<void> sendFrom(const Endpoint& from, std::span<const uint8_t> datagram) override;
  void close() override;

  void deliver() override;
  // A datagram from the application.
  void push(std::span<const uint8_t> payload, TimePoint now);
  // The stack ends the flow (idle, or going away).
  void end(bool stackGone);
  TimePoint lastActive() const { return last_; }

 private:
  void schedule(uint8_t events);
  static constexpr uint8_t evDatagrams = 1, evClosed = 2;

  StackImpl* stack_;
  FlowInfo info_;
  UdpFlowHandler* handler_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint8_t events_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  TimePoint last_;
  bool ended_ = false;
};

// The 4-tuple of a UDP flow: both addresses (16 bytes each) and ports.
using UdpKey = std::array<uint8_t, 36>;

class StackImpl final : public Stack {
 public:
  // With offload, packets go through a SegmentBatcher, lwIP leaves TCP
  // checksums to it and accepted connections get large segments.
  StackImpl(const StackOptions& options, FlowAcceptor& acceptor, OffloadOutput output,
            bool offload);
  ~StackImpl() override;
  Result<void> start();

  void input(std::span<const uint8_t> packet, TimePoint now, bool checksumTrusted) override;
  void flush() override;
  void poll(TimePoint now) override;
  std::optional<TimePoint> nextPoll() const override;
  size_t tcpFlowCount() const override;
  size_t udpFlowCount() const override { return udp_.size(); }

  // For the flows.
  void schedule(Pending* p);
  void forget(Pending* p);
  void forgetTcp(TcpConn* c) { tcp_.erase(c); }
  void forgetUdp(UdpConn* c);
  Result<void> sendUdp(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data);
  TimePoint now() const { return now_; }
  // Sends the joined segments held (the end of a flow's call).
  void flushSegments() {
    if (batcher_) batcher_->flush();
  }
  const StackOptions& options() const { return options_; }
  // A flow is about to act on its pcb outside input and poll (write, read,
  // shutdown, close): when lwIP's timers are parked, its clock is brought up
  // to now first and the owner is woken to arm them again.
  void tcpTouched();

 private:
  static err_t acceptCb(void* arg, tcp_pcb* pcb, err_t err);
  static err_t outputCb4(netif* nif, pbuf* p, const ip4_addr_t* dst);
  static err_t outputCb6(netif* nif, pbuf* p, const ip6_addr_t* dst);
  static err_t netifInit(netif* nif);

  void setNow(TimePoint now);
  void input4(std::span<const uint8_t> packet);
  void input6(std::span<const uint8_t> packet);
  void transport(pbuf* p, uint8_t proto, size_t headerLen);
  void udpInput(pbuf* p);
  // Whether the flow cap is reached.
  bool atFlowCap() const;
  // At the cap, answers a new connection's SYN with a reset: true when it did.
  bool refusedSyn(const uint8_t* tcpHeader);
  // Clears lwIP's record of the packet being input.
  void clearCurrent();
  void emit(pbuf* p);
  // owner: the buffer that holds packet, which the batcher may keep.
  // wireMss: the segment size on the wire of a connection with large
  // segments (0: the packet's own).
  void emitBytes(std::span<uint8_t> packet, pbuf* owner = nullptr, uint16_t wireMss = 0);
  void send(std::span<uint8_t> packet, pbuf* owner = nullptr, uint16_t wireMss = 0);
  void dispatch();
  void releaseAcks();
  void expireUdp();
  // Whether some pcb has work for lwIP's TCP timer: anything but an
  // established (or half-closed by the peer) connection with nothing queued,
  // unacknowledged, out of order or refused, no ACK owed and no window probe.
  static bool tcpTimerNeeded();
  // When the earliest TIME-WAIT pcb's wait ends on the clock; none without one.
  std::optional<TimePoint> timeWaitEnd() const;
  // Moves tcp_ticks on by the slow-timer periods that passed while lwIP's
  // timers were parked, so its idle and TIME-WAIT ages follow the clock.
  void catchUpTicks();

  StackOptions options_;
  FlowAcceptor& acceptor_;
  OffloadOutput output_;
  std::unique_ptr<SegmentBatcher> batcher_;  // with offload
  bool trusted_ = false;                     // the packet being input: no checksum check
  netif netif_{};
  tcp_pcb* listener_ = nullptr;
  TimePoint now_{};
  // The value of tcp_ticks last seen and when it was reached.
  uint32_t ticksSeen_ = 0;
  TimePoint ticksAt_{};
  // nextPoll left lwIP's TCP timer out although pcbs exist.
  mutable bool tcpParked_ = false;
  bool holdAcks_ = false;
  size_t sinceFlush_ = 0;  // packets of input since the held ACKs went out
  std::vector<uint8_t> scratch_;
  struct HeldAck {
    std::array<uint8_t, 37> key;
    uint32_t ack;
    std::vector<uint8_t> packet;
  };
  std::vector<HeldAck> held_;
  std::vector<std::unique_ptr<TcpFlow>> newTcp_;
  std::vector<std::unique_ptr<UdpFlow>> newUdp_;
  std::vector<Pending*> pending_;
  std::vector<Pending*> delivering_;
  bool dispatching_ = false;
  bool inCall_ = false;  // inside input or poll: they dispatch at their end
  std::unordered_set<TcpConn*> tcp_;
  std::map<UdpKey, UdpConn*> udp_;
};

}  // namespace vantik::proxycore::stackimpl
