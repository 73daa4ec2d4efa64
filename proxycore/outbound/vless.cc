#include "proxycore/outbound/vless.h"

#include <utility>

#include "proxycore/outbound/outbounds.h"
#include "proxycore/outbound/socketstream.h"
#include "proxycore/outbound/tlsstream.h"
#include "proxycore/protocol/vless/stream.h"
#include "proxycore/protocol/vless/visionstream.h"
#include "proxycore/reality/handshake.h"

namespace vantik::proxycore {

namespace {

using namespace std::chrono_literals;
using Session = std::unique_ptr<TlsStream>;
using SessionDone = std::function<void(Result<Session>)>;

// What the attempts of one flow share with the outbound: gone once it is.
struct Shared {
  net::EventLoop* loop = nullptr;
  net::Dialer* dialer = nullptr;
  config::VlessServer server;
  VlessOptions options;
  bool alive = true;
};

Duration pauseAfter(int failures) { return std::chrono::milliseconds(200 * (failures - 1)); }

// Runs fn on the loop after d (the timer lives until then).
void after(net::EventLoop& loop, Duration d, std::function<void()> fn) {
  auto timer = std::make_shared<net::Timer>(loop);
  timer->after(d, [timer, fn = std::move(fn)](Result<void>) mutable {
    auto keep = std::move(fn);
    timer.reset();
    keep();
  });
}

void attempt(const std::shared_ptr<Shared>& sh, const Context& ctx, int failures, SessionDone done);

void failed(const std::shared_ptr<Shared>& sh, const Context& ctx, int failures, Error e,
            SessionDone done) {
  ++failures;
  after(*sh->loop, pauseAfter(failures), [sh, ctx, failures, e, done = std::move(done)] {
    if (!sh->alive) return;
    if (failures >= kVlessAttempts || ctx.err()) return done(e);
    attempt(sh, ctx, failures, done);
  });
}

void attempt(const std::shared_ptr<Shared>& sh, const Context& ctx, int failures,
             SessionDone done) {
  const config::VlessServer& s = sh->server;
  sh->dialer->dial(
      *sh->loop, ctx, s.address, s.port, kDialTimeout,
      [sh, ctx, failures, done = std::move(done)](Result<net::TcpSocket> sock) mutable {
        if (!sh->alive) return;
        if (!sock.ok()) return failed(sh, ctx, failures, sock.error(), std::move(done));
        const std::string addressText = sh->server.address.toString();
        auto at = std::make_shared<reality::Attempt>();
        auto cfg = reality::clientConfig(sh->server.reality, addressText, at);
        if (!cfg.ok()) return failed(sh, ctx, failures, cfg.error(), std::move(done));
        if (sh->options.trust) cfg->trust = sh->options.trust;
        TlsStream::handshake(
            *sh->loop, makeSocketStream(*sh->loop, std::move(*sock)), std::move(*cfg), kDialTimeout,
            [sh, ctx, failures, at, addressText,
             done = std::move(done)](Result<Session> session) mutable {
              if (!sh->alive) return;
              if (!session.ok()) {
                return failed(sh, ctx, failures, Error::wrap("reality", session.error()),
                              std::move(done));
              }
              auto a = reality::afterHandshake((*session)->client(), sh->server.reality);
              if (a.verified) return done(std::move(*session));
              if (sh->options.crawl) {
                auto [client, transport] = (*session)->release();
                sh->options.crawl(std::move(client), std::move(transport), sh->server.reality,
                                  reality::serverNameOf(sh->server.reality, addressText));
              }
              session->reset();
              after(*sh->loop, a.failAfter,
                    [sh, ctx, failures, e = a.error, done = std::move(done)]() mutable {
                      if (sh->alive) failed(sh, ctx, failures, e, std::move(done));
                    });
            });
      });
}

SocksAddr socksOf(const Endpoint& e) { return SocksAddr{e.addr, "", e.port}; }

class VlessOutbound final : public Outbound {
 public:
  explicit VlessOutbound(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}
  ~VlessOutbound() override { sh_->alive = false; }

  void dialStream(const Context& ctx, const Endpoint& d, StreamDialHandler h) override {
    auto header =
        vless::requestHeader(sh_->server.id, sh_->server.flow, vless::Command::Tcp, socksOf(d));
    if (!header.ok()) return h(header.error());
    attempt(sh_, ctx, 0,
            [sh = sh_, header = std::move(*header), h = std::move(h)](Result<Session> s) mutable {
              if (!s.ok()) return h(s.error());
              h(payloadStream(*sh, std::move(*s), std::move(header)));
            });
  }

  void openPackets(const Context& ctx, const Endpoint& d, PacketsHandler h) override {
    auto command = vless::chooseCommand(vless::Network::Udp, d.port, sh_->server.flow);
    if (!command.ok()) return h(command.error());
    auto header = vless::requestHeader(sh_->server.id, sh_->server.flow, *command, socksOf(d));
    if (!header.ok()) return h(header.error());
    attempt(
        sh_, ctx, 0,
        [sh = sh_, header = std::move(*header), command = *command, d,
         h = std::move(h)](Result<Session> s) mutable {
          if (!s.ok()) return h(s.error());
          h(vless::packetsOver(payloadStream(*sh, std::move(*s), std::move(header)), command, d));
        });
  }

 private:
  // The VLESS stream over a session: plain, or with the Vision flow.
  static std::unique_ptr<Stream> payloadStream(const Shared& sh, Session session,
                                               std::vector<uint8_t> header) {
    if (sh.server.flow == config::Flow::None) {
      return vless::wrapStream(*sh.loop, std::move(session), std::move(header));
    }
    return vless::wrapVisionStream(*sh.loop, std::move(session), std::move(header), sh.server.id);
  }

  std::shared_ptr<Shared> sh_;
};

}  // namespace

std::unique_ptr<Outbound> makeVlessOutbound(net::EventLoop& loop, net::Dialer& dialer,
                                            const config::VlessServer& server,
                                            VlessOptions options) {
  auto sh = std::make_shared<Shared>();
  sh->loop = &loop;
  sh->dialer = &dialer;
  sh->server = server;
  sh->options = std::move(options);
  return std::make_unique<VlessOutbound>(std::move(sh));
}

}  // namespace vantik::proxycore
