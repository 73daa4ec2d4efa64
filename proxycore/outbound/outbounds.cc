#include "proxycore/outbound/outbounds.h"

#include <utility>
#include <vector>

#include "proxycore/outbound/socketstream.h"
#include "proxycore/protocol/shadowsocks/ss2022_udp.h"
#include "proxycore/protocol/shadowsocks/stream.h"

namespace vantik::proxycore {

namespace {

class BlockOutbound final : public Outbound {
 public:
  void dialStream(const Context&, const Endpoint& d, StreamDialHandler h) override {
    h(Error("blocked: " + d.toString()));
  }
  void openPackets(const Context&, const Endpoint& d, PacketsHandler h) override {
    h(Error("blocked: " + d.toString()));
  }
};

// Datagrams through a UDP socket of the loop: to a fixed peer, each passed
// through seal on the way out and open on the way in.
class UdpConn final : public PacketConn {
 public:
  using Seal = std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  using Open = std::function<std::optional<std::pair<Endpoint, std::vector<uint8_t>>>(
      const Endpoint& from, std::span<const uint8_t>)>;

  UdpConn(net::UdpSocket socket, Endpoint peer, Seal seal, Open open)
      : st_(std::make_shared<State>()) {
    st_->socket = std::move(socket);
    st_->peer = peer;
    st_->seal = std::move(seal);
    st_->open = std::move(open);
    receive(st_);
  }
  ~UdpConn() override { close(); }

  void send(std::span<const uint8_t> datagram) override {
    if (st_->closed) return;
    auto packet = st_->seal(datagram);
    if (!packet.ok()) return;
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(*packet));
    st_->socket.sendTo(*buf, st_->peer.addr, st_->peer.port, [buf](Result<size_t>) {});
  }
  void setReceiver(std::function<void(const Endpoint&, std::span<const uint8_t>)> fn) override {
    st_->receiver = std::move(fn);
  }
  void close() override {
    if (st_->closed) return;
    st_->closed = true;
    st_->receiver = nullptr;
    st_->socket.close();
  }

 private:
  struct State {
    net::UdpSocket socket;
    Endpoint peer;
    Seal seal;
    Open open;
    std::function<void(const Endpoint&, std::span<const uint8_t>)> receiver;
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
    bool closed = false;
  };
  static void receive(const std::shared_ptr<State>& st) {
    st->socket.receiveFrom(st->buf, [st](Result<size_t> n, net::UdpSocket::From from) {
      if (st->closed) return;
      if (n.ok() && st->receiver) {
        auto opened = st->open({from.addr, from.port}, std::span(st->buf).first(*n));
        if (opened) st->receiver(opened->first, opened->second);
      }
      if (!st->closed) receive(st);
    });
  }
  std::shared_ptr<State> st_;
};

class DirectOutbound final : public Outbound {
 public:
  DirectOutbound(net::EventLoop& loop, std::string iface)
      : loop_(loop), dialer_(std::move(iface)) {}

  void dialStream(const Context& ctx, const Endpoint& d, StreamDialHandler h) override {
    dialer_.dial(loop_, ctx, d.addr, d.port, kDialTimeout,
                 [this, h = std::move(h)](Result<net::TcpSocket> s) {
                   if (!s.ok()) return h(s.error());
                   h(makeSocketStream(loop_, std::move(*s)));
                 });
  }
  void openPackets(const Context&, const Endpoint& d, PacketsHandler h) override {
    auto socket = net::UdpSocket::open(loop_, d.addr.is6() && !d.addr.is4In6());
    if (!socket.ok()) return h(socket.error());
    h(std::unique_ptr<PacketConn>(new UdpConn(
        std::move(*socket), d,
        [](std::span<const uint8_t> b) {
          return Result<std::vector<uint8_t>>(std::vector<uint8_t>(b.begin(), b.end()));
        },
        [](const Endpoint& from, std::span<const uint8_t> b) {
          return std::optional(std::pair(from, std::vector<uint8_t>(b.begin(), b.end())));
        })));
  }

 private:
  net::EventLoop& loop_;
  net::SystemDialer dialer_;
};

SocksAddr socksOf(const Endpoint& e) { return SocksAddr{e.addr, "", e.port}; }

class ShadowsocksOutbound final : public Outbound {
 public:
  ShadowsocksOutbound(net::EventLoop& loop, net::Dialer& dialer, const config::ShadowsocksServer& s,
                      std::shared_ptr<shadowsocks::Cipher> cipher,
                      std::shared_ptr<shadowsocks::Keys2022> keys2022)
      : loop_(loop),
        dialer_(dialer),
        server_{s.address, s.port},
        cipher_(std::move(cipher)),
        keys2022_(std::move(keys2022)) {}

  void dialStream(const Context& ctx, const Endpoint& d, StreamDialHandler h) override {
    dialer_.dial(
        loop_, ctx, server_.addr, server_.port, kDialTimeout,
        [this, d, cipher = cipher_, keys = keys2022_, h = std::move(h)](Result<net::TcpSocket> s) {
          if (!s.ok()) return h(s.error());
          if (keys) {
            return h(
                shadowsocks::wrapStream(makeSocketStream(loop_, std::move(*s)), *keys, socksOf(d)));
          }
          h(shadowsocks::wrapStream(makeSocketStream(loop_, std::move(*s)), *cipher, socksOf(d)));
        });
  }

  void openPackets(const Context&, const Endpoint& d, PacketsHandler h) override {
    auto socket = net::UdpSocket::open(loop_, server_.addr.is6() && !server_.addr.is4In6());
    if (!socket.ok()) return h(socket.error());
    auto cipher = cipher_;
    const Endpoint server = server_;
    if (keys2022_) return open2022(std::move(*socket), d, std::move(h));
    h(std::unique_ptr<PacketConn>(new UdpConn(
        std::move(*socket), server_,
        [cipher, d](std::span<const uint8_t> b) {
          return shadowsocks::sealPacket(*cipher, socksOf(d), b);
        },
        [cipher, server](const Endpoint& from, std::span<const uint8_t> b)
            -> std::optional<std::pair<Endpoint, std::vector<uint8_t>>> {
          if (from.addr.unmap() != server.addr.unmap() || from.port != server.port) return {};
          auto p = shadowsocks::openPacket(*cipher, b);
          if (!p.ok() || !p->address.host.empty()) return {};
          return std::pair(Endpoint{p->address.ip, p->address.port}, std::move(p->data));
        })));
  }

 private:
  // A 2022 flow: one client session (its own session ID) per flow.
  void open2022(net::UdpSocket socket, const Endpoint& d, PacketsHandler h) {
    auto session = shadowsocks::ClientSession::create(*keys2022_);
    if (!session.ok()) return h(session.error());
    auto shared = std::make_shared<shadowsocks::ClientSession>(std::move(*session));
    const Endpoint server = server_;
    h(std::unique_ptr<PacketConn>(new UdpConn(
        std::move(socket), server_,
        [shared, keys = keys2022_, d](std::span<const uint8_t> b) {
          return shared->seal(socksOf(d), b);
        },
        [shared, keys = keys2022_, server](const Endpoint& from, std::span<const uint8_t> b)
            -> std::optional<std::pair<Endpoint, std::vector<uint8_t>>> {
          if (from.addr.unmap() != server.addr.unmap() || from.port != server.port) return {};
          auto p = shared->open(b);
          if (!p.ok() || !p->address.host.empty()) return {};
          return std::pair(Endpoint{p->address.ip, p->address.port}, std::move(p->data));
        })));
  }

  net::EventLoop& loop_;
  net::Dialer& dialer_;
  Endpoint server_;
  // Shared with the streams and packet flows, which may outlive a call; one
  // of the two is set, by the method.
  std::shared_ptr<shadowsocks::Cipher> cipher_;
  std::shared_ptr<shadowsocks::Keys2022> keys2022_;
};

}  // namespace

Result<std::unique_ptr<Outbound>> makeShadowsocksOutbound(net::EventLoop& loop, net::Dialer& dialer,
                                                          const config::ShadowsocksServer& server) {
  if (config::isSs2022(server.method)) {
    auto keys = shadowsocks::Keys2022::create(server.method, server.keys);
    if (!keys.ok()) return keys.error();
    return std::unique_ptr<Outbound>(new ShadowsocksOutbound(
        loop, dialer, server, nullptr, std::make_shared<shadowsocks::Keys2022>(std::move(*keys))));
  }
  auto cipher = shadowsocks::Cipher::create(server.method, server.password);
  if (!cipher.ok()) return cipher.error();
  return std::unique_ptr<Outbound>(new ShadowsocksOutbound(
      loop, dialer, server, std::make_shared<shadowsocks::Cipher>(std::move(*cipher)), nullptr));
}

std::unique_ptr<Outbound> makeDirectOutbound(net::EventLoop& loop,
                                             const config::DirectOutbound& d) {
  return std::make_unique<DirectOutbound>(loop, d.interfaceName);
}

std::unique_ptr<Outbound> makeBlockOutbound() { return std::make_unique<BlockOutbound>(); }

}  // namespace vantik::proxycore
