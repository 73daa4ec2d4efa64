// A sans-I/O TLS 1.3 client (RFC 8446): the caller moves bytes between the
// network and the session (feed / takeOutput) and application data in and
// out (write / takeApplicationData). The ClientHello follows a browser
// layout (layout.h). The server's certificate is checked against the trust
// store, unless a certificate hook decides otherwise (REALITY).
// A Client is used by one thread at a time. Every failure is an Error; a
// failed session has queued its fatal alert and accepts nothing further.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/tls13/certcheck.h"
#include "net/tls13/keyschedule.h"
#include "net/tls13/keyshare.h"
#include "net/tls13/layout.h"
#include "net/tls13/record.h"

namespace vantik::net::tls13 {

// What a certificate hook sees: the server's chain (DER, leaf first) and the
// handshake so far.
struct CertificateContext {
  std::string_view serverName;
  const std::vector<Bytes>& chain;
  ByteView clientRandom;
  ByteView serverRandom;
  uint16_t cipherSuite;
};
enum class CertificateVerdict {
  Verified,  // the hook vouches for the server: no chain check; an Ed25519
             // CertificateVerify is accepted even though the hello did not offer it
  Ordinary,  // run the ordinary check against the trust store
};
using CertificateHook = std::function<Result<CertificateVerdict>(const CertificateContext&)>;

// What a hello hook sees before the first ClientHello goes out: the whole
// handshake message, which it may change in place (the session ID at
// HelloBuilder::kSessionIdOffset), and the key shares behind it.
struct HelloContext {
  std::span<uint8_t> message;
  ByteView random;
  const std::vector<std::unique_ptr<KeyShare>>& shares;
};
using HelloHook = std::function<Result<void>(HelloContext&)>;

struct ClientConfig {
  std::string serverName;                   // sent as SNI (unless an IP address) and checked
  const Layout* layout = nullptr;           // nullptr: "chrome"
  std::vector<std::string> alpn;            // empty: the layout's
  Bytes sessionId;                          // empty: 32 random bytes, as browsers send
  std::shared_ptr<const TrustStore> trust;  // nullptr: the system's
  KeyShareFactory keyShares;                // empty: X25519, P-256, P-384 only
  HelloHook helloHook;
  CertificateHook certificateHook;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the ClientHello.
  Result<void> start();
  // Network bytes in; may queue output (handshake flights, alerts, key updates).
  Result<void> feed(ByteView in);
  // Bytes to send to the server (empties the queue).
  Bytes takeOutput();
  bool wantsWrite() const { return !out_.empty(); }

  bool handshakeComplete() const { return state_ == State::Connected; }
  bool failed() const { return state_ == State::Failed; }
  // The server sent close_notify.
  bool peerClosed() const { return peerClosed_; }

  // Decrypted application data received so far (empties it).
  Bytes takeApplicationData();
  // Encrypts application data into the output queue.
  Result<void> write(ByteView data);
  // Sends a KeyUpdate; with requestPeer the server is asked to update too.
  Result<void> updateKeys(bool requestPeer);
  // Queues close_notify; nothing more can be written.
  void close();

  // Received bytes not yet framed into records, and taking them out (for a
  // switch to the raw stream once the session is done with).
  ByteView buffered() const { return records_.buffered(); }
  Bytes takeBuffered() { return records_.takeBuffered(); }

  const std::string& alpn() const { return alpn_; }
  uint16_t cipherSuite() const { return suite_ ? suite_->id : 0; }
  uint16_t group() const { return group_; }
  bool verifiedByHook() const { return hookVerified_; }
  const std::vector<Bytes>& peerCertificates() const { return chain_; }
  // Key updates received from the server.
  int peerKeyUpdates() const { return peerUpdates_; }

 private:
  enum class State {
    Idle,
    WaitServerHello,
    WaitEncryptedExtensions,
    WaitCertificate,
    WaitCertificateVerify,
    WaitFinished,
    Connected,
    Failed,
  };
  Error fail(const Error& e);
  Result<void> onRecord(uint8_t type, Bytes& plain);
  Result<void> onMessage(uint8_t type, ByteView body, ByteView raw);
  Result<void> onServerHello(ByteView body, ByteView raw);
  Result<void> onEncryptedExtensions(ByteView body, ByteView raw);
  Result<void> onCertificate(uint8_t type, ByteView body, ByteView raw);
  Result<void> onCertificateVerify(ByteView body, ByteView raw);
  Result<void> onFinished(ByteView body, ByteView raw);
  Result<void> onPostHandshake(uint8_t type, ByteView body);
  Result<void> sendHandshake(uint8_t type, ByteView body);
  void sendCompatCcs();
  Result<void> keyChangeBoundary();

  ClientConfig cfg_;
  State state_ = State::Idle;
  std::unique_ptr<HelloBuilder> hello_;
  std::vector<std::unique_ptr<KeyShare>> shares_;
  RecordLayer records_;
  Transcript transcript_;
  std::unique_ptr<KeySchedule> keys_;
  const CipherSuite* suite_ = nullptr;
  Bytes clientAp_, serverAp_;
  Bytes hsBuf_;
  Bytes out_, app_;
  Bytes serverRandom_;
  Bytes sentSessionId_;
  std::vector<Bytes> chain_;
  std::vector<uint16_t> compression_;
  std::string alpn_;
  uint16_t group_ = 0;
  bool retried_ = false;
  bool ccsSent_ = false;
  bool certRequested_ = false;
  Bytes certRequestContext_;
  bool hookVerified_ = false;
  bool peerClosed_ = false;
  bool closed_ = false;
  int peerUpdates_ = 0;
};

}  // namespace vantik::net::tls13
