// A TLS 1.3 client session (net/tls13) as a Stream over another Stream (the
// TCP connection to the server), on the core's loop.
//
// handshake() runs the handshake and hands over the stream once it is
// complete, or the error (a failed handshake, the inner stream's end, or the
// time limit). Back-pressure: at most kTlsBuffer decrypted bytes wait for
// read(), and write() takes nothing while more than kTlsBuffer encrypted bytes
// wait for the inner stream. shutdownWrite() sends close_notify and then ends
// the inner stream's direction.
//
// Direct copy (the Vision flow): setRecordReads() makes read() hand out the
// plaintext of one record at a time, so that the reader above can stop at
// the record after which the server left the session; readDirect() then
// leaves the session for reading (the plaintext not yet read, then the
// received bytes not yet opened, then the inner stream's bytes unchanged);
// writeDirect() leaves it for writing (the TLS bytes already taken go first,
// then write() goes to the inner stream unchanged; nothing more is sent in
// TLS, shutdownWrite() only ends the inner stream's direction).
//
// Threads: loop thread only (see proxycore/stack/flow.h).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/loop.h"
#include "net/tls13/client.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

inline constexpr size_t kTlsBuffer = 64 * 1024;

class TlsStream;
using TlsDone = std::function<void(Result<std::unique_ptr<TlsStream>>)>;

class TlsStream final : public Stream, private StreamHandler {
 public:
  // done runs once, on the loop, never from inside this call.
  static void handshake(net::EventLoop& loop, std::unique_ptr<Stream> inner,
                        net::tls13::ClientConfig config, Duration timeout, TlsDone done);
  ~TlsStream() override;

  const net::tls13::Client& client() const { return *client_; }
  // Takes the session and the inner stream out (for the crawl); the
  // TlsStream is then unusable.
  std::pair<std::unique_ptr<net::tls13::Client>, std::unique_ptr<Stream>> release();

  void setRecordReads(bool on);
  void readDirect();
  void writeDirect();
  bool readsDirect() const { return readDirect_; }
  bool writesDirect() const { return writeDirect_; }

  void setHandler(StreamHandler* handler) override;
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> data) override;
  void shutdownWrite() override;
  void reset() override;
  void close() override;

 private:
  TlsStream(net::EventLoop& loop, std::unique_ptr<Stream> inner, net::tls13::ClientConfig config);
  void onReadable() override;
  void onWritable() override;
  // Reads the inner stream while there is room; false when the session failed.
  void pull();
  Result<void> flush();
  void finishHandshake(Result<void> outcome);
  // Opens the next whole record of held_; false when none is whole.
  bool openRecord();

  net::EventLoop& loop_;
  std::unique_ptr<Stream> inner_;
  std::unique_ptr<net::tls13::Client> client_;
  net::Timer timer_;
  TlsDone done_;                     // while the handshake runs
  std::unique_ptr<TlsStream> self_;  // owns this while the handshake runs
  StreamHandler* handler_ = nullptr;
  std::vector<uint8_t> app_;  // decrypted, not yet read (app_[appPos_..])
  size_t appPos_ = 0;
  std::vector<uint8_t> out_;  // encrypted, not yet taken by inner_ (out_[outPos_..])
  size_t outPos_ = 0;
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(16 * 1024);
  std::vector<uint8_t> held_;  // received, not yet given to the session (held_[heldPos_..])
  size_t heldPos_ = 0;
  bool recordReads_ = false;
  bool readDirect_ = false;
  bool writeDirect_ = false;
  std::optional<Error> inEnd_;
  std::optional<Error> failed_;
  bool wantWritable_ = false;
  bool shutdown_ = false;
  bool innerShut_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantik::proxycore
