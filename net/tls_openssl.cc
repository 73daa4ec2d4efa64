// The TLS client session on OpenSSL: memory BIOs on both sides, the system's
// root certificates in the context's store.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/netaddr.h"
#include "net/tls.h"
#include "platform/truststore.h"

namespace vantik::net {

namespace {

// The text of the OpenSSL errors queued on this thread (and clears them).
std::string tlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

class OpenSslSession final : public TlsClientSession {
 public:
  explicit OpenSslSession(SSL* ssl) : ssl_(ssl) {}
  ~OpenSslSession() override { SSL_free(ssl_); }

  void feed(std::span<const uint8_t> in) override {
    if (!in.empty()) BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(in.size()));
  }
  void feedEof() override { eof_ = true; }

  Result<bool> handshake() override {
    if (done_) return true;
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      done_ = true;
      return true;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ && !eof_) return false;
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return Error(
          format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v)));
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
      ERR_clear_error();
      return Error("tls: connection closed during the handshake");
    }
    return Error("tls: " + tlsErrors());
  }
  bool handshakeDone() const override { return done_; }

  std::string alpn() const override {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    return std::string(reinterpret_cast<const char*>(proto), len);
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    ERR_clear_error();
    int got = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (got > 0) return static_cast<size_t>(got);
    int e = SSL_get_error(ssl_, got);
    if (e == SSL_ERROR_WANT_READ) return size_t{0};
    if (e == SSL_ERROR_ZERO_RETURN) return Error("tls: close_notify", ErrorKind::Eof);
    return Error("tls: " + tlsErrors());
  }

  Result<void> write(std::span<const uint8_t> data) override {
    if (data.empty()) return success();
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return Error("tls: " + tlsErrors());
    return success();
  }

  void close() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  void takeOutput(std::string& out) override {
    BIO* w = SSL_get_wbio(ssl_);
    size_t n = BIO_ctrl_pending(w);
    if (n == 0) return;
    const size_t old = out.size();
    out.resize(old + n);
    int got = BIO_read(w, out.data() + old, static_cast<int>(n));
    out.resize(old + static_cast<size_t>(std::max(got, 0)));
  }

 private:
  SSL* ssl_;
  bool eof_ = false;
  bool done_ = false;
};

class OpenSslFactory final : public TlsClientFactory {
 public:
  explicit OpenSslFactory(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslFactory() override { SSL_CTX_free(ctx_); }

  Result<std::unique_ptr<TlsClientSession>> newSession(const std::string& name) override {
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return Error("tls: " + tlsErrors());
    auto s = std::make_unique<OpenSslSession>(ssl);
    // TLS works on memory; the transport's transfers are the caller's.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return Error("tls: " + tlsErrors());
    }
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    bool ok = false;
    if (parseAddr(name)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      ok =
          SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!ok) return Error("tls: " + tlsErrors());
    return std::unique_ptr<TlsClientSession>(std::move(s));
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

Result<std::unique_ptr<TlsClientFactory>> newOpenSslClientFactory(std::vector<std::string> alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("tls: " + tlsErrors());
  auto f = std::make_unique<OpenSslFactory>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The system's trust store: its roots where the system keeps them in a
  // store of its own, otherwise OpenSSL's default locations.
  auto roots = platform::systemRootCertificates();
  size_t added = 0;
  if (roots) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : *roots) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();  // a duplicate certificate is not a failure
  }
  if (added == 0) SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  if (!wire.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size())) != 0) {
    return Error("tls: cannot set ALPN");
  }
  return std::unique_ptr<TlsClientFactory>(std::move(f));
}

}  // namespace vantik::net
