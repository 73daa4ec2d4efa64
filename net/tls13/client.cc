#include "net/tls13/client.h"

#include <algorithm>

#include "net/tls13/compress.h"
#include "net/tls13/messages.h"

namespace vantik::net::tls13 {
namespace {

constexpr size_t kMaxHandshakeMessage = kMaxCertificateSize;

bool isIpAddress(const std::string& s) {
  if (s.find(':') != std::string::npos) return true;
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

Client::Client(ClientConfig config) : cfg_(std::move(config)) {}
Client::~Client() = default;

Error Client::fail(const Error& e) {
  if (state_ != State::Failed) {
    uint8_t alert = e.nativeCode() > 0 && e.nativeCode() < 256 ? uint8_t(e.nativeCode())
                                                               : uint8_t(kInternalError);
    uint8_t body[2] = {2, alert};
    (void)records_.write(kAlert, body, out_);
    state_ = State::Failed;
  }
  return e;
}

Bytes Client::takeOutput() { return std::exchange(out_, {}); }
Bytes Client::takeApplicationData() { return std::exchange(app_, {}); }

Result<void> Client::start() {
  if (state_ != State::Idle) return Error("tls: the handshake has already started");
  const Layout* layout = cfg_.layout ? cfg_.layout : findLayout("chrome");
  HelloOptions opt;
  if (!isIpAddress(cfg_.serverName)) opt.serverName = cfg_.serverName;
  opt.sessionId = cfg_.sessionId.empty() ? randomBytes(32) : cfg_.sessionId;
  opt.alpn = cfg_.alpn;
  hello_ = std::make_unique<HelloBuilder>(*layout, std::move(opt));
  for (uint16_t a : layout->certCompression) {
    if (canDecompress(a)) compression_.push_back(a);
  }
  auto msg = hello_->first(cfg_.keyShares, shares_);
  if (!msg) return fail(msg.error());
  if (cfg_.helloHook) {
    HelloContext ctx{*msg, hello_->random(), shares_};
    if (auto r = cfg_.helloHook(ctx); !r) return fail(r.error());
  }
  sentSessionId_.assign(
      msg->begin() + HelloBuilder::kSessionIdOffset,
      msg->begin() + HelloBuilder::kSessionIdOffset + (*msg)[HelloBuilder::kSessionIdOffset - 1]);
  transcript_.add(*msg);
  if (auto r = records_.write(kHandshake, *msg, out_, 0x0301); !r) return fail(r.error());
  state_ = State::WaitServerHello;
  return success();
}

void Client::sendCompatCcs() {
  // Middlebox compatibility (RFC 8446 appendix D.4), as browsers do when
  // they send a session ID.
  if (ccsSent_) return;
  ccsSent_ = true;
  static const uint8_t kCcs[] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
  out_.insert(out_.end(), std::begin(kCcs), std::end(kCcs));
}

Result<void> Client::sendHandshake(uint8_t type, ByteView body) {
  Bytes msg;
  Writer w(msg);
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
  transcript_.add(msg);
  return records_.write(kHandshake, msg, out_);
}

Result<void> Client::keyChangeBoundary() {
  if (!hsBuf_.empty()) {
    return alertError(kUnexpectedMessage, "handshake data across a key change");
  }
  return success();
}

Result<void> Client::feed(ByteView in) {
  if (state_ == State::Failed) return Error("tls: the session has failed");
  if (state_ == State::Idle) return Error("tls: the handshake has not started");
  records_.append(in);
  for (;;) {
    uint8_t type = 0, alert = 0;
    Bytes plain;
    std::string why;
    auto r = records_.next(type, plain, alert, why);
    if (r == RecordLayer::Read::NeedMore) return success();
    if (r == RecordLayer::Read::Failed) return fail(alertError(alert, why));
    if (auto s = onRecord(type, plain); !s) return fail(s.error());
    if (peerClosed_) return success();
  }
}

Result<void> Client::onRecord(uint8_t type, Bytes& plain) {
  switch (type) {
    case kChangeCipherSpec:
      if (state_ == State::Connected) {
        return alertError(kUnexpectedMessage, "unexpected ChangeCipherSpec");
      }
      if (plain.size() != 1 || plain[0] != 1) {
        return alertError(kUnexpectedMessage, "malformed ChangeCipherSpec");
      }
      return success();
    case kAlert: {
      if (plain.size() != 2) return alertError(kDecodeError, "malformed alert");
      if (plain[1] == kCloseNotify) {
        peerClosed_ = true;
        if (state_ != State::Connected) {
          state_ = State::Failed;
          return Error("tls: the server closed the connection during the handshake",
                       ErrorKind::Eof);
        }
        return success();
      }
      state_ = State::Failed;  // no alert in answer to an alert
      return Error("tls: the server sent alert " + std::to_string(plain[1]));
    }
    case kApplicationData:
      if (state_ != State::Connected) {
        return alertError(kUnexpectedMessage, "application data before the handshake ended");
      }
      app_.insert(app_.end(), plain.begin(), plain.end());
      return success();
    case kHandshake:
      break;
    default:
      return alertError(kUnexpectedMessage, "unknown record type");
  }
  hsBuf_.insert(hsBuf_.end(), plain.begin(), plain.end());
  size_t at = 0;
  while (hsBuf_.size() - at >= 4) {
    size_t len = size_t(hsBuf_[at + 1]) << 16 | size_t(hsBuf_[at + 2]) << 8 | hsBuf_[at + 3];
    if (len > kMaxHandshakeMessage) return alertError(kDecodeError, "handshake message too long");
    if (hsBuf_.size() - at < 4 + len) break;
    // The message is copied out: processing it may change keys and buffers.
    Bytes raw(hsBuf_.begin() + long(at), hsBuf_.begin() + long(at + 4 + len));
    at += 4 + len;
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + long(at));
    at = 0;
    ByteView body(raw.data() + 4, len);
    if (auto r = onMessage(raw[0], body, raw); !r) return r;
    if (state_ == State::Failed) break;
  }
  return success();
}

Result<void> Client::onMessage(uint8_t type, ByteView body, ByteView raw) {
  auto expect = [&](uint8_t want) -> Result<void> {
    if (type != want) {
      return alertError(kUnexpectedMessage, "unexpected handshake message " + std::to_string(type));
    }
    return success();
  };
  switch (state_) {
    case State::WaitServerHello:
      if (auto r = expect(kServerHello); !r) return r;
      return onServerHello(body, raw);
    case State::WaitEncryptedExtensions:
      if (auto r = expect(kEncryptedExtensions); !r) return r;
      return onEncryptedExtensions(body, raw);
    case State::WaitCertificate:
      return onCertificate(type, body, raw);
    case State::WaitCertificateVerify:
      if (auto r = expect(kCertificateVerify); !r) return r;
      return onCertificateVerify(body, raw);
    case State::WaitFinished:
      if (auto r = expect(kFinished); !r) return r;
      return onFinished(body, raw);
    case State::Connected:
      return onPostHandshake(type, body);
    default:
      return alertError(kUnexpectedMessage, "handshake message in the wrong state");
  }
}

Result<void> Client::onServerHello(ByteView body, ByteView raw) {
  auto sh = parseServerHello(body);
  if (!sh) return sh.error();
  if (sh->version != 0x0304) {
    return alertError(kProtocolVersion, "the server does not speak TLS 1.3");
  }
  if (!equalBytes(sh->sessionId, sentSessionId_)) {
    return alertError(kIllegalParameter, "the server did not echo the session ID");
  }
  const CipherSuite* suite = findSuite(sh->suite);
  if (suite == nullptr || !hello_->offersSuite(sh->suite) || (suite_ && suite_ != suite)) {
    return alertError(kIllegalParameter, "the server chose a cipher suite not offered");
  }
  for (const auto& x : sh->extensions) {
    if (x.type != kExtSupportedVersions && x.type != kExtKeyShare &&
        !(sh->retryRequest && x.type == kExtCookie)) {
      return alertError(kUnsupportedExtension, "unexpected extension in ServerHello");
    }
  }
  suite_ = suite;
  transcript_.setHash(suite->hash);
  if (sh->retryRequest) {
    if (retried_) return alertError(kUnexpectedMessage, "a second HelloRetryRequest");
    retried_ = true;
    bool sentShare = std::any_of(shares_.begin(), shares_.end(),
                                 [&](const auto& s) { return s->group() == sh->group; });
    if (sh->group == 0 && sh->cookie.empty()) {
      return alertError(kIllegalParameter, "a HelloRetryRequest that changes nothing");
    }
    if (sh->group != 0 && (!hello_->offersGroup(sh->group) || sentShare)) {
      return alertError(kIllegalParameter, "the server asked for a group not offered");
    }
    transcript_.replaceWithMessageHash();
    transcript_.add(raw);
    std::unique_ptr<KeyShare> share;
    if (sh->group != 0) {
      auto s = cfg_.keyShares ? cfg_.keyShares(sh->group) : makeKeyShare(sh->group);
      if (!s) return s.error();
      share = std::move(*s);
    } else {
      share = std::move(shares_.front());
    }
    auto msg = hello_->retry(*share, sh->cookie);
    if (!msg) return msg.error();
    // The second hello repeats the first one's session ID (a hello hook may
    // have rewritten it).
    std::copy(sentSessionId_.begin(), sentSessionId_.end(),
              msg->begin() + HelloBuilder::kSessionIdOffset);
    shares_.clear();
    shares_.push_back(std::move(share));
    transcript_.add(*msg);
    sendCompatCcs();
    return records_.write(kHandshake, *msg, out_);
  }
  KeyShare* share = nullptr;
  for (auto& s : shares_) {
    if (s->group() == sh->group) share = s.get();
  }
  if (share == nullptr)
    return alertError(kIllegalParameter, "the server chose a group not offered");
  auto secret = share->sharedSecret(sh->share);
  if (!secret) return secret.error();
  group_ = sh->group;
  serverRandom_.assign(sh->random.begin(), sh->random.end());
  transcript_.add(raw);
  keys_ = std::make_unique<KeySchedule>(suite->hash);
  keys_->handshake(*secret, transcript_.current());
  shares_.clear();  // the private keys are no longer needed
  if (auto r = keyChangeBoundary(); !r) return r;
  if (auto r = records_.setReadKey(*suite, keys_->serverHandshake()); !r) return r;
  state_ = State::WaitEncryptedExtensions;
  return success();
}

Result<void> Client::onEncryptedExtensions(ByteView body, ByteView raw) {
  auto ee = parseEncryptedExtensions(body);
  if (!ee) return ee.error();
  for (const auto& x : ee->extensions) {
    if (!hello_->offersExtension(x.type)) {
      return alertError(kUnsupportedExtension, "the server sent an extension not offered");
    }
  }
  if (!ee->alpn.empty()) {
    const auto& offered = hello_->alpn();
    if (std::find(offered.begin(), offered.end(), ee->alpn) == offered.end()) {
      return alertError(kIllegalParameter, "the server chose a protocol not offered");
    }
    alpn_ = ee->alpn;
  }
  if (ee->recordSizeLimit != 0) {
    records_.setWriteLimit(std::min<size_t>(ee->recordSizeLimit - 1, kMaxPlaintext));
  }
  transcript_.add(raw);
  state_ = State::WaitCertificate;
  return success();
}

Result<void> Client::onCertificate(uint8_t type, ByteView body, ByteView raw) {
  if (type == kCertificateRequest && !certRequested_) {
    auto ctx = parseCertificateRequest(body);
    if (!ctx) return ctx.error();
    certRequested_ = true;
    certRequestContext_ = std::move(*ctx);
    transcript_.add(raw);
    return success();
  }
  Result<CertificateMsg> cert = Error("");
  if (type == kCertificate) {
    cert = parseCertificate(body);
  } else if (type == kCompressedCertificate && !compression_.empty()) {
    auto plain = decompressCertificate(body, compression_);
    if (!plain) return plain.error();
    cert = parseCertificate(*plain);
  } else {
    return alertError(kUnexpectedMessage, "unexpected handshake message " + std::to_string(type));
  }
  if (!cert) return cert.error();
  if (cert->chain.empty()) return alertError(kDecodeError, "the server sent no certificate");
  chain_ = std::move(cert->chain);
  CertificateVerdict verdict = CertificateVerdict::Ordinary;
  if (cfg_.certificateHook) {
    CertificateContext ctx{cfg_.serverName, chain_, hello_->random(), serverRandom_, suite_->id};
    auto v = cfg_.certificateHook(ctx);
    if (!v) {
      return v.error().nativeCode() != 0 ? v.error()
                                         : Error::withCause(v.error().message(), v.error());
    }
    verdict = *v;
  }
  if (verdict == CertificateVerdict::Verified) {
    hookVerified_ = true;
  } else {
    if (!cfg_.trust) {
      auto t = TrustStore::system();
      if (!t) return alertError(kInternalError, t.error().message());
      cfg_.trust = *t;
    }
    if (auto r = verifyChain(*cfg_.trust, chain_, cfg_.serverName); !r) return r;
  }
  transcript_.add(raw);
  state_ = State::WaitCertificateVerify;
  return success();
}

Result<void> Client::onCertificateVerify(ByteView body, ByteView raw) {
  auto cv = parseCertificateVerify(body);
  if (!cv) return cv.error();
  bool allowed = hello_->offersSignature(cv->scheme) || (hookVerified_ && cv->scheme == 0x0807);
  if (!allowed) return alertError(kIllegalParameter, "a signature scheme not offered");
  Bytes content;
  content.reserve(64 + 34 + hashLen(suite_->hash));
  Writer w(content);
  for (int i = 0; i < 64; ++i) w.u8(0x20);
  w.text("TLS 1.3, server CertificateVerify");
  w.u8(0);
  w.bytes(transcript_.current());
  if (auto r = verifySignature(cv->scheme, chain_[0], content, cv->signature); !r) return r;
  transcript_.add(raw);
  state_ = State::WaitFinished;
  return success();
}

Result<void> Client::onFinished(ByteView body, ByteView raw) {
  HashKind h = suite_->hash;
  Bytes want = finishedData(h, keys_->serverHandshake(), transcript_.current());
  if (!equalBytes(body, want)) return alertError(kDecryptError, "the server's Finished is wrong");
  transcript_.add(raw);
  keys_->application(transcript_.current());
  if (auto r = keyChangeBoundary(); !r) return r;
  sendCompatCcs();
  if (auto r = records_.setWriteKey(*suite_, keys_->clientHandshake()); !r) return r;
  if (certRequested_) {
    // No client certificate: an empty Certificate message.
    Bytes cert;
    Writer w(cert);
    auto c = w.open(1);
    w.bytes(certRequestContext_);
    w.close(c);
    w.u24(0);
    if (auto r = sendHandshake(kCertificate, cert); !r) return r;
  }
  Bytes fin = finishedData(h, keys_->clientHandshake(), transcript_.current());
  if (auto r = sendHandshake(kFinished, fin); !r) return r;
  clientAp_ = keys_->clientApplication();
  serverAp_ = keys_->serverApplication();
  if (auto r = records_.setReadKey(*suite_, serverAp_); !r) return r;
  if (auto r = records_.setWriteKey(*suite_, clientAp_); !r) return r;
  state_ = State::Connected;
  return success();
}

Result<void> Client::onPostHandshake(uint8_t type, ByteView body) {
  if (type == kNewSessionTicket) return parseNewSessionTicket(body);  // read and dropped
  if (type != kKeyUpdate) {
    return alertError(kUnexpectedMessage, "unexpected handshake message " + std::to_string(type));
  }
  auto requested = parseKeyUpdate(body);
  if (!requested) return requested.error();
  if (auto r = keyChangeBoundary(); !r) return r;
  serverAp_ = nextTrafficSecret(suite_->hash, serverAp_);
  if (auto r = records_.setReadKey(*suite_, serverAp_); !r) return r;
  ++peerUpdates_;
  if (*requested && !closed_) return updateKeys(false);
  return success();
}

Result<void> Client::write(ByteView data) {
  if (state_ != State::Connected) return Error("tls: the session is not established");
  if (closed_) return Error("tls: the session is closed", ErrorKind::Closed);
  if (auto r = records_.write(kApplicationData, data, out_); !r) return fail(r.error());
  return success();
}

Result<void> Client::updateKeys(bool requestPeer) {
  if (state_ != State::Connected) return Error("tls: the session is not established");
  if (closed_) return Error("tls: the session is closed", ErrorKind::Closed);
  uint8_t body[1] = {uint8_t(requestPeer ? 1 : 0)};
  Bytes msg = {kKeyUpdate, 0, 0, 1, body[0]};
  if (auto r = records_.write(kHandshake, msg, out_); !r) return fail(r.error());
  clientAp_ = nextTrafficSecret(suite_->hash, clientAp_);
  if (auto r = records_.setWriteKey(*suite_, clientAp_); !r) return fail(r.error());
  return success();
}

void Client::close() {
  if (closed_ || state_ == State::Failed || state_ == State::Idle) return;
  closed_ = true;
  uint8_t body[2] = {1, kCloseNotify};
  (void)records_.write(kAlert, body, out_);
}

}  // namespace vantik::net::tls13
