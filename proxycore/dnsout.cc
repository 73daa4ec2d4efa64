#include "proxycore/dnsout.h"

#include <utility>

namespace vantik::proxycore {

namespace {
constexpr size_t kMaxMessage = 65535;
}  // namespace

class UdpDnsSession final : public DnsOut::Session, public UdpFlowHandler {
 public:
  UdpDnsSession(DnsOut& owner, std::unique_ptr<UdpFlow> flow)
      : owner_(owner), flow_(std::move(flow)) {
    flow_->setHandler(this);
  }
  ~UdpDnsSession() override { *alive_ = false; }

  void onDatagrams() override {
    std::vector<uint8_t> buf(kMaxMessage);
    while (size_t n = flow_->receive(buf)) {
      std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      owner_.handle(std::move(query), [this, alive = alive_](std::vector<uint8_t> answer) {
        if (*alive) [[maybe_unused]]
          auto r = flow_->send(answer);
      });
    }
  }
  void onClosed() override { owner_.drop(this); }

 private:
  DnsOut& owner_;
  std::unique_ptr<UdpFlow> flow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Queries framed with their length; answers written back in the order they
// are ready. The session ends when the application has ended its direction
// and every answer went, or on a reset, or after the idle time with nothing
// moving (an answer still being looked up counts as moving).
class TcpDnsSession final : public DnsOut::Session, public StreamHandler {
 public:
  TcpDnsSession(DnsOut& owner, std::unique_ptr<TcpFlow> flow)
      : owner_(owner), flow_(std::move(flow)), timer_(owner.loop_) {
    flow_->setHandler(this);
    armIdle();
  }
  ~TcpDnsSession() override { *alive_ = false; }

  void onReadable() override {
    uint8_t buf[4096];
    moved_ = true;
    reading_ = true;
    while (!ended_) {
      auto n = flow_->read(buf);
      if (!n.ok()) {
        if (n.error().kind() != ErrorKind::Eof) return end(true);
        ended_ = true;
        break;
      }
      if (*n == 0) break;
      in_.insert(in_.end(), buf, buf + *n);
      while (auto msg = dns::takeTcpMessage(in_)) {
        ++pending_;
        owner_.handle(std::move(*msg), [this, alive = alive_](std::vector<uint8_t> answer) {
          if (!*alive) return;
          --pending_;
          moved_ = true;
          auto framed = dns::frameTcp(answer);
          out_.insert(out_.end(), framed.begin(), framed.end());
          if (!reading_) onWritable();
        });
      }
      // A peer that sends more than one message's worth without its end is
      // not speaking DNS.
      if (in_.size() > kMaxMessage + 2) return end(true);
    }
    reading_ = false;
    onWritable();
  }
  void onWritable() override {
    while (!out_.empty()) {
      auto n = flow_->write(out_);
      if (!n.ok()) return end(true);
      if (*n == 0) return;
      out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(*n));
    }
    if (ended_ && pending_ == 0) end(false);
  }

 private:
  void armIdle() {
    timer_.after(owner_.tcpIdle_, [this, alive = alive_](Result<void> r) {
      if (!r.ok() || !*alive || done_) return;
      if (moved_ || pending_ > 0) {
        moved_ = false;
        return armIdle();
      }
      end(false);
    });
  }

  // Ends the session and destroys it: nothing may touch it afterwards.
  void end(bool abort) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (abort) {
      flow_->reset();
    } else {
      flow_->close();
    }
    owner_.drop(this);
  }

  DnsOut& owner_;
  std::unique_ptr<TcpFlow> flow_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  net::Timer timer_;
  size_t pending_ = 0;
  bool moved_ = false;
  bool ended_ = false;
  bool reading_ = false;  // answers given inside onReadable wait for its end
  bool done_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

DnsOut::DnsOut(net::EventLoop& loop, ResolveFn resolve, Duration tcpIdle)
    : loop_(loop), resolve_(std::move(resolve)), tcpIdle_(tcpIdle) {}
DnsOut::~DnsOut() = default;

void DnsOut::takeUdp(std::unique_ptr<UdpFlow> flow) {
  auto s = std::make_unique<UdpDnsSession>(*this, std::move(flow));
  Session* key = s.get();
  sessions_.emplace(key, std::move(s));
}

void DnsOut::takeTcp(std::unique_ptr<TcpFlow> flow) {
  auto s = std::make_unique<TcpDnsSession>(*this, std::move(flow));
  Session* key = s.get();
  sessions_.emplace(key, std::move(s));
}

void DnsOut::handle(std::vector<uint8_t> query, std::function<void(std::vector<uint8_t>)> reply) {
  dns::Plan plan = dns::planAnswer(query);
  switch (plan.action) {
    case dns::Plan::Action::Drop:
      return;
    case dns::Plan::Action::Answer:
      reply(std::move(plan.answer));
      return;
    case dns::Plan::Action::ResolveA:
      resolve_(std::move(plan.qname),
               [query = std::move(query), reply = std::move(reply)](Result<dns::Answer> a) {
                 if (!a.ok()) {
                   reply(dns::answerA(query, dns::kRcodeServFail, {}, 0));
                 } else {
                   reply(dns::answerA(query, a->rcode, a->addrs, a->ttl));
                 }
               });
      return;
  }
}

}  // namespace vantik::proxycore
