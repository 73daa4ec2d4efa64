// Shadowsocks 2022 (SIP022, SIP023) UDP packets, with no I/O.
//
// AES methods: [separate header: session ID (8) + packet ID (u64be), AES-ECB
// under the first key (the first identity key, else the user key)]
// [identity headers: AES-ECB(identity key i, BLAKE3(key i+1)[0..16] xor
// separate header)] [body sealed with the session subkey of the user key and
// the session ID, nonce = separate header bytes 4..16].
// ChaCha20 method: [random 24-byte nonce][body with session and packet IDs
// first, XChaCha20-Poly1305 under the key itself].
// Client body: type 0, timestamp, padding length + padding, address, data.
// Server body: type 1, timestamp, client session ID, padding length + padding,
// address, data. Server packets are under the user key.
//
// A ClientSession is one flow: a random session ID and packet IDs counting
// from 0. It tracks the server's session from the replies, each with its own
// sliding replay window; a second server session is accepted (the server
// restarted) unless the one before it was heard less than 60 s ago.
// Threads: one session belongs to one thread at a time.
// Errors: a packet that does not open, has the wrong type, a timestamp more
// than 30 s off, another client session ID, or a packet ID already seen or
// behind the window is refused; the session stays usable.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "proxycore/protocol/shadowsocks/aead.h"
#include "proxycore/protocol/shadowsocks/ss2022.h"
#include "proxycore/protocol/socksaddr.h"

namespace vantik::proxycore::shadowsocks {

// The sliding window filter of one session's packet IDs.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;
  // Whether the ID is new and within the window (state unchanged).
  bool check(uint64_t id) const;
  // Records an ID that passed check and validation.
  void accept(uint64_t id);

 private:
  std::bitset<kSize> seen_;
  uint64_t highest_ = 0;
  bool any_ = false;
};

// One decoded UDP packet, whichever side sent it.
struct Packet2022 {
  uint8_t type = 0;
  uint64_t sessionId = 0;
  uint64_t packetId = 0;
  uint64_t timestamp = 0;
  uint64_t clientSessionId = 0;  // server packets only
  SocksAddr address;
  std::vector<uint8_t> data;
};

struct PacketFields {
  uint64_t sessionId = 0;
  uint64_t packetId = 0;
  uint64_t timestamp = 0;
  uint64_t clientSessionId = 0;  // server packets only
  size_t padding = 0;
  std::array<uint8_t, 24> nonce{};  // ChaCha20 method; all zero: random
};

// Seals one packet; server says which body form (type 1) is written.
Result<std::vector<uint8_t>> sealPacket2022(const Keys2022& keys, bool server,
                                            const PacketFields& f, const SocksAddr& address,
                                            std::span<const uint8_t> data);
// Opens one packet (identity headers checked for client packets); checks the
// type for the expected sender but neither time nor replay.
Result<Packet2022> openPacket2022(const Keys2022& keys, bool fromServer,
                                  std::span<const uint8_t> packet);

class ClientSession {
 public:
  static Result<ClientSession> create(const Keys2022& keys, UnixClock clock = systemUnixTime);
  uint64_t sessionId() const { return sessionId_; }

  Result<std::vector<uint8_t>> seal(const SocksAddr& to, std::span<const uint8_t> data);
  // A server reply: its source address and data.
  Result<Packet2022> open(std::span<const uint8_t> packet);

 private:
  struct ServerSession {
    ServerSession() {}  // user-provided: usable in std::optional inside the class
    uint64_t id = 0;
    ReplayWindow window;
    uint64_t lastSeen = 0;
  };
  const Keys2022* keys_ = nullptr;
  UnixClock clock_ = systemUnixTime;
  uint64_t sessionId_ = 0;
  uint64_t nextPacket_ = 0;
  std::optional<ServerSession> current_, old_;
};

}  // namespace vantik::proxycore::shadowsocks
