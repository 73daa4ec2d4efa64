#include "proxycore/protocol/vless/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vantik::proxycore::vless {

namespace {

constexpr size_t kMaxTake = 64 * 1024;

class VlessStream final : public Stream, private StreamHandler {
 public:
  VlessStream(net::EventLoop& loop, std::unique_ptr<Stream> inner, std::vector<uint8_t> header)
      : inner_(std::move(inner)), header_(std::move(header)), timer_(loop) {
    inner_->setHandler(this);
    timer_.after(kFirstPayloadWait, [this, alive = alive_](Result<void> r) {
      if (!*alive || !r.ok() || headerSent_) return;
      if (auto sent = sendHeader({}); !sent.ok()) failed_ = resetError(sent.error().message());
    });
  }
  ~VlessStream() override {
    *alive_ = false;
    inner_->setHandler(nullptr);
  }

  void setHandler(StreamHandler* handler) override { handler_ = handler; }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (failed_) return *failed_;
    while (!response_.done()) {
      auto n = inner_->read(raw_);
      if (!n.ok()) {
        if (n.error().is(ErrorKind::Eof)) {
          return fail(resetError("vless: the server ended the connection before its response"));
        }
        return n.error();
      }
      if (*n == 0) return size_t{0};
      auto used = response_.feed(std::span(raw_).first(*n));
      if (!used.ok()) return fail(resetError(used.error().message()));
      early_.assign(raw_.begin() + static_cast<ptrdiff_t>(*used),
                    raw_.begin() + static_cast<ptrdiff_t>(*n));
      earlyPos_ = 0;
    }
    if (earlyPos_ < early_.size()) {
      size_t n = std::min(buf.size(), early_.size() - earlyPos_);
      std::memcpy(buf.data(), early_.data() + earlyPos_, n);
      earlyPos_ += n;
      return n;
    }
    return inner_->read(buf);
  }

  Result<size_t> write(std::span<const uint8_t> data) override {
    if (failed_) return *failed_;
    if (shutdown_) return Error("the stream is shut down", ErrorKind::Closed);
    if (auto r = flush(); !r.ok()) return r.error();
    if (!pending_.empty()) {
      wantWritable_ = !data.empty();
      return size_t{0};
    }
    if (data.empty()) return size_t{0};
    if (!headerSent_) {
      const size_t n = std::min(data.size(), kMaxTake);
      if (auto r = sendHeader(data.first(n)); !r.ok()) return r.error();
      return n;
    }
    return inner_->write(data);
  }

  void shutdownWrite() override {
    if (shutdown_) return;
    if (!headerSent_) (void)sendHeader({});
    shutdown_ = true;
    if (pending_.empty()) inner_->shutdownWrite();
  }
  void reset() override { inner_->reset(); }
  void close() override {
    if (!headerSent_ && !failed_) (void)sendHeader({});
    inner_->close();
  }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    inner_->reset();
    return e;
  }

  // Header and first payload, in one write.
  Result<void> sendHeader(std::span<const uint8_t> first) {
    timer_.cancel();
    headerSent_ = true;
    pending_ = std::move(header_);
    pending_.insert(pending_.end(), first.begin(), first.end());
    pendingPos_ = 0;
    return flush();
  }

  Result<void> flush() {
    while (pendingPos_ < pending_.size()) {
      auto n = inner_->write(std::span(pending_).subspan(pendingPos_));
      if (!n.ok()) return n.error();
      if (*n == 0) return success();
      pendingPos_ += *n;
    }
    pending_.clear();
    pendingPos_ = 0;
    if (shutdown_) inner_->shutdownWrite();
    return success();
  }

  void onReadable() override {
    if (handler_ != nullptr) handler_->onReadable();
  }
  void onWritable() override {
    auto r = flush();
    if ((!r.ok() || pending_.empty()) && handler_ != nullptr) {
      wantWritable_ = false;
      handler_->onWritable();
    }
  }

  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> header_;
  net::Timer timer_;
  StreamHandler* handler_ = nullptr;
  ResponseReader response_;
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(16 * 1024);
  std::vector<uint8_t> early_;  // payload that came with the response header
  size_t earlyPos_ = 0;
  std::vector<uint8_t> pending_;
  size_t pendingPos_ = 0;
  bool headerSent_ = false;
  bool wantWritable_ = false;
  bool shutdown_ = false;
  std::optional<Error> failed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Endpoint endpointOf(const SocksAddr& a, const Endpoint& fallback) {
  if (!a.host.empty() || !a.ip.isValid()) return fallback;
  return Endpoint{a.ip, a.port};
}

class VlessPackets final : public PacketConn, private StreamHandler {
 public:
  VlessPackets(std::unique_ptr<Stream> stream, Command command, const Endpoint& destination)
      : stream_(std::move(stream)),
        command_(command),
        destination_(destination),
        mux_(SocksAddr{destination.addr, "", destination.port}) {
    stream_->setHandler(this);
  }
  ~VlessPackets() override { close(); }

  void send(std::span<const uint8_t> datagram) override {
    if (closed_ || out_.size() - outPos_ > kPacketBacklog) return;
    const bool framed =
        command_ == Command::Udp ? appendDatagram(out_, datagram) : mux_.append(out_, datagram);
    if (framed) flush();
  }
  void setReceiver(std::function<void(const Endpoint&, std::span<const uint8_t>)> fn) override {
    receiver_ = std::move(fn);
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    receiver_ = nullptr;
    stream_->setHandler(nullptr);
    stream_->close();
  }

 private:
  void flush() {
    while (!closed_ && outPos_ < out_.size()) {
      auto n = stream_->write(std::span(out_).subspan(outPos_));
      if (!n.ok()) return close();
      if (*n == 0) return;
      outPos_ += *n;
    }
    out_.clear();
    outPos_ = 0;
  }

  void onWritable() override { flush(); }
  void onReadable() override {
    while (!closed_) {
      auto n = stream_->read(buf_);
      if (!n.ok()) return close();
      if (*n == 0) return;
      auto in = std::span<const uint8_t>(buf_).first(*n);
      Result<void> r = success();
      if (command_ == Command::Udp) {
        r = udp_.feed(in, [this](std::span<const uint8_t> d) {
          if (receiver_) receiver_(destination_, d);
        });
      } else {
        r = muxIn_.feed(in,
                        [this](const std::optional<SocksAddr>& from, std::span<const uint8_t> d) {
                          if (receiver_)
                            receiver_(from ? endpointOf(*from, destination_) : destination_, d);
                        });
      }
      if (!r.ok()) return close();
    }
  }

  std::unique_ptr<Stream> stream_;
  Command command_;
  Endpoint destination_;
  MuxWriter mux_;
  DatagramReader udp_;
  MuxReader muxIn_;
  std::function<void(const Endpoint&, std::span<const uint8_t>)> receiver_;
  std::vector<uint8_t> out_;
  size_t outPos_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(16 * 1024);
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Stream> wrapStream(net::EventLoop& loop, std::unique_ptr<Stream> inner,
                                   std::vector<uint8_t> header) {
  return std::make_unique<VlessStream>(loop, std::move(inner), std::move(header));
}

std::unique_ptr<PacketConn> wrapPackets(net::EventLoop& loop, std::unique_ptr<Stream> inner,
                                        std::vector<uint8_t> header, Command command,
                                        const Endpoint& destination) {
  return packetsOver(wrapStream(loop, std::move(inner), std::move(header)), command, destination);
}

std::unique_ptr<PacketConn> packetsOver(std::unique_ptr<Stream> stream, Command command,
                                        const Endpoint& destination) {
  return std::make_unique<VlessPackets>(std::move(stream), command, destination);
}

}  // namespace vantik::proxycore::vless
