// The VLESS bytes that go over the REALITY connection, without any I/O:
// the request header, the response header, UDP datagrams of command 2
// (length-prefixed) and the multiplexed UDP frames of command 3.
//
// Readers are incremental: feed them the bytes as they arrive, in pieces of
// any size; a reader keeps what it cannot use yet. Pure values; one thread at
// a time per reader. Errors: a malformed input fails the reader for good.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "proxycore/config/settings.h"
#include "proxycore/protocol/socksaddr.h"

namespace vantik::proxycore::vless {

inline constexpr uint8_t kVersion = 0;

enum class Command : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// The largest datagram of each UDP framing; longer (and empty) ones are
// dropped, not split.
inline constexpr size_t kMaxUdpDatagram = 8190;
inline constexpr size_t kMaxMuxDatagram = 7526;

// The flow name on the wire: both Vision flows are "xtls-rprx-vision".
inline constexpr const char* kVisionFlow = "xtls-rprx-vision";

// Port (big-endian), type (1 IPv4, 2 domain, 3 IPv6), address. Fails for an
// invalid IP or a name of 0 or over 255 bytes.
Result<void> appendAddress(std::vector<uint8_t>& out, const SocksAddr& a);
// Reads an address from the front of in: the bytes taken, 0 when in ends
// first, an error for an unknown type or an empty name.
Result<size_t> parseAddress(std::span<const uint8_t> in, SocksAddr& out);

// Which command carries a flow; an error when the flow may not be carried
// at all (UDP to 443 under "xtls-rprx-vision").
enum class Network { Tcp, Udp };
Result<Command> chooseCommand(Network network, uint16_t port, config::Flow flow);

// The request header. destination is required for commands 1 and 2 and
// ignored for 3.
Result<std::vector<uint8_t>> requestHeader(const std::array<uint8_t, 16>& id, config::Flow flow,
                                           Command command, const SocksAddr& destination);

// Whether a header extension is a well-formed Protocol Buffers message.
bool extensionParses(std::span<const uint8_t> ext);

// The server's response header: version, extension length, extension.
class ResponseReader {
 public:
  // Takes bytes from in; returns how many belong to the header (the rest is
  // payload). done() turns true once the whole header was taken.
  Result<size_t> feed(std::span<const uint8_t> in);
  bool done() const { return done_; }

 private:
  std::vector<uint8_t> got_;
  bool done_ = false;
  std::optional<Error> failed_;
};

using DatagramSink = std::function<void(std::span<const uint8_t>)>;

// Command 2: a 2-byte big-endian length, then the datagram. False (nothing
// appended) for an empty or too long datagram.
bool appendDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);

class DatagramReader {
 public:
  // Every whole datagram in what has arrived so far goes to sink.
  Result<void> feed(std::span<const uint8_t> in, const DatagramSink& sink);

 private:
  std::vector<uint8_t> pending_;
};

// Command 3, client to server: the first frame names the flow's destination.
class MuxWriter {
 public:
  explicit MuxWriter(SocksAddr destination) : destination_(std::move(destination)) {}
  // False (nothing appended) for an empty or too long datagram, or a
  // destination that cannot be encoded.
  bool append(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);

 private:
  SocksAddr destination_;
  bool first_ = true;
};

// Command 3, server to client. A datagram's source is given when its frame
// names one.
using MuxSink = std::function<void(const std::optional<SocksAddr>& from, std::span<const uint8_t>)>;

class MuxReader {
 public:
  // Delivers every whole datagram frame; keep-alives are skipped. An error of
  // kind Eof when the server ended the flow (a short metadata length or
  // another status), any other error for a malformed frame.
  Result<void> feed(std::span<const uint8_t> in, const MuxSink& sink);

 private:
  std::vector<uint8_t> pending_;
  std::optional<Error> ended_;
};

}  // namespace vantik::proxycore::vless
