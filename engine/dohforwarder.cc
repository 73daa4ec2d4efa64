#include "engine/dohforwarder.h"

#include "base/threadname.h"

#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "engine/log.h"

namespace vantik {

using namespace std::chrono_literals;

namespace {
// While the ring is empty the reading task sleeps on the driver's event and
// on the forwarder's context (close cancels it), so it wakes for a packet or
// for the end and not on a clock. This long limit only bounds how late it
// notices a session whose driver ended the ring without signalling.
constexpr Duration kIdleReadLimit = 30s;
}  // namespace

// ---- waitGroup ----

void waitGroup::add(int n) {
  MutexLock lock(mu_);
  n_ += n;
}

void waitGroup::done() {
  MutexLock lock(mu_);
  if (--n_ == 0) cv_.notify_all();
}

void waitGroup::wait() {
  MutexLock lock(mu_);
  while (n_ > 0) lock.wait(cv_);
}

namespace {

// An exchange whose outcome goes to a function.
class funcExchange final : public dohExchange {
 public:
  explicit funcExchange(std::function<void(dohResult)> f) : done_(std::move(f)) {}
  void complete(dohResult r) override { done_(std::move(r)); }

 private:
  std::function<void(dohResult)> done_;
};

}  // namespace

// ---- the forwarder ----

// One forwarded query: where its reply goes and the ID the client gave it.
class dohAnswer final : public dohExchange {
 public:
  dohAnswer(dohForwarderImpl* f, uint16_t port, net::IPv4Bytes client, uint8_t id0, uint8_t id1)
      : fwd_(f), port_(port), client_(client), id0_(id0), id1_(id1) {}

  void complete(dohResult r) override {
    std::vector<uint8_t> q = std::move(query);  // the query as it arrived, ID included
    q[0] = id0_;
    q[1] = id1_;
    bool tokenBack = fwd_->reply(port_, q, client_, std::move(r));
    fwd_->endAnswer(tokenBack);
  }

 private:
  dohForwarderImpl* fwd_;
  uint16_t port_;
  net::IPv4Bytes client_;
  uint8_t id0_, id1_;
};

dohForwarderImpl::dohForwarderImpl(std::string u, std::vector<std::string> dohAddrs,
                                   std::shared_ptr<net::Dialer> dialer)
    : dohForwarderImpl(std::move(u), std::move(dohAddrs), std::move(dialer),
                       withCancel(Context::background())) {}

dohForwarderImpl::dohForwarderImpl(std::string u, std::vector<std::string> dohAddrs,
                                   std::shared_ptr<net::Dialer> dialer, CancelableContext life)
    : client(std::make_unique<dohClient>(std::move(dohAddrs), std::move(dialer))),
      url(std::move(u)),
      ctx(std::move(life.ctx)),
      cancel(std::move(life.cancel)) {}

dohForwarderImpl::~dohForwarderImpl() { close(); }

void dohForwarderImpl::setURL(const std::string& u) {
  {
    WriterLock lock(urlMu);
    url = u;
  }
  refusedFlag.store(false);
}

bool dohForwarderImpl::refused() const { return refusedFlag.load(); }

std::string dohForwarderImpl::currentURL() {
  ReaderLock lock(urlMu);
  return url;
}

void dohForwarderImpl::close() {
  if (closed.exchange(true)) return;
  {
    MutexLock lock(sendMu);  // no reply is being written once this returns
    stopping.store(true);
  }
  cancel();
  if (watching) {
    client->unwatch();
    wg.done();  // the reading task
  }
  // Every forwarded query in flight ends at once (and its task sends nothing).
  client->endLife(ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
  wg.wait();
  if (reader.joinable()) reader.join();
  if (session) session->end();
  if (adapter) adapter->close();
  client->close();
}

dohResult dohForwarderImpl::query(const Context& c, std::span<const uint8_t> msg) {
  auto [qctx, qcancel] = withTimeout(c, dohExchangeLimit);
  struct Outcome {
    Signal done;
    dohResult r;
  };
  auto out = std::make_shared<Outcome>();
  auto x = std::make_unique<funcExchange>([out](dohResult r) {
    out->r = std::move(r);
    out->done.raise();
  });
  const std::string u = currentURL();
  x->url = u;
  x->query.assign(msg.begin(), msg.end());
  client->start(std::move(x), &qctx);
  // The exchange is abandoned as soon as the context ends, even if the
  // client's thread is still busy.
  waitAny({out->done, qctx.done()});
  dohResult r;
  if (out->done.raised()) {
    r = std::move(out->r);
  } else {
    r.err = errorf("Post %q: %w", u,
                   qctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
  }
  qcancel();
  return r;
}

Result<void> dohForwarderImpl::startReading() {
  wg.add(1);
  if (platform::NativeWaitHandle h = session ? session->readWaitHandle() : -1; h != -1) {
    if (client->watchReadable(h, [this] { return readWaiting(); }).ok()) {
      watching = true;
      return success();
    }
  }
  try {
    reader = std::thread([this] {
      nameThisThread("dns reader");
      readLoop();
    });
  } catch (const std::system_error& e) {
    wg.done();
    return Error(std::string("dns: cannot start the reading task: ") + e.what(), ErrorKind::None,
                 e.code().value());
  }
  return success();
}

const std::optional<Error>& dohForwarderImpl::setupError() const { return client->setupError(); }

std::vector<uint8_t> dohReplyMessage(std::span<const uint8_t> q, dohResult r) {
  std::vector<uint8_t> msg;
  if (q.size() < 12) return msg;
  if (r.err || r.status != 200 || r.body.size() < 12) {
    msg = net::servfail(q);
    if (msg.empty()) return msg;
  } else {
    msg = std::move(r.body);
    if (msg.size() > maxReplySize) {
      msg.resize(maxReplySize);
      msg[2] |= 0x02;  // TC
    }
  }
  msg[0] = q[0];
  msg[1] = q[1];
  return msg;
}

void dohForwarderImpl::readLoop() {
  while (!stopping.load()) {
    auto pkt = session->receivePacket();
    if (!pkt) {
      if (pkt.error().is(ErrorKind::Empty)) {
        session->waitReadable(ctx, kIdleReadLimit);
        continue;
      }
      if (!stopping.load()) logf("dns: reading stopped: %v", pkt.error());
      break;
    }
    takePacket(*pkt);
  }
  wg.done();
}

void dohForwarderImpl::takePacket(std::span<const uint8_t> pkt) {
  net::DNSPacket p = net::parseDNSPacket(pkt, dnsIP);
  std::vector<uint8_t> q;
  if (p.ok) q.assign(p.query.begin(), p.query.end());
  session->releaseReceivePacket(pkt);
  if (!p.ok) return;
  if (!sem.try_acquire()) return;  // 32 answers in flight: shed, no reply
  wg.add(1);
  answer(p.port, std::move(q), p.client);
}

bool dohForwarderImpl::readWaiting() {
  // Until none is waiting: the watch wakes again only for packets that come
  // after this pass.
  for (;;) {
    if (stopping.load()) return false;
    auto pkt = session->receivePacket();
    if (!pkt) {
      if (pkt.error().is(ErrorKind::Empty)) return true;
      if (!stopping.load()) logf("dns: reading stopped: %v", pkt.error());
      return false;
    }
    takePacket(*pkt);
  }
}

void dohForwarderImpl::endAnswer(bool tokenBack) {
  if (!tokenBack) sem.release();
  wg.done();
}

void dohForwarderImpl::answer(uint16_t port, std::vector<uint8_t> q, net::IPv4Bytes clientAddr) {
  if (q.size() < 12) {
    endAnswer(false);
    return;
  }
  auto x = std::make_unique<dohAnswer>(this, port, clientAddr, q[0], q[1]);
  x->url = currentURL();
  q[0] = 0;
  q[1] = 0;
  x->query = std::move(q);
  x->underLife = true;  // under the forwarder's own context
  client->start(std::move(x), nullptr);
}

bool dohForwarderImpl::reply(uint16_t port, const std::vector<uint8_t>& q, net::IPv4Bytes to,
                             dohResult r) {
  if (r.status == 403 || r.status == 410) {
    if (!refusedFlag.exchange(true)) {
      logf("DoH server refused this device's address (HTTP %d)", r.status);
    }
  }
  std::vector<uint8_t> msg = dohReplyMessage(q, std::move(r));
  if (msg.empty()) return false;

  MutexLock lock(sendMu);
  if (stopping.load()) return false;
  uint16_t id = static_cast<uint16_t>(ipID.fetch_add(1) + 1);
  std::vector<uint8_t> pkt = net::buildUDPPacket(53, port, msg, id, dnsIP, to);
  auto room = session->allocateSendPacket(pkt.size());
  if (!room) return false;  // the ring is full: dropped
  std::memcpy(room->data(), pkt.data(), pkt.size());
  // The answer is given: its token goes back before the packet leaves, so a
  // client that sends its next query as soon as a reply arrives never finds
  // all 32 still taken.
  sem.release();
  session->sendPacket(*room);
  return true;
}

}  // namespace vantik
