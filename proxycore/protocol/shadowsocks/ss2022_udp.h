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

// The ciphers of one direction's packets, made once and kept: the header
// block ciphers (AES methods) or the XChaCha20-Poly1305 AEAD of the user key,
// and the session AEAD of the last session ID used, derived again only when
// the session ID changes. Client packets carry the identity headers.
class PacketCiphers {
 public:
  static Result<PacketCiphers> create(const Keys2022& keys, bool clientPackets);
  // The body AEAD for a session ID (AES methods).
  Result<crypto::Aead*> session(uint64_t sessionId);
  // How often a session AEAD was derived.
  size_t derivations() const { return derivations_; }

 private:
  friend Result<std::vector<uint8_t>> sealPacket2022(const Keys2022&, PacketCiphers&, bool,
                                                     const PacketFields&, const SocksAddr&,
                                                     std::span<const uint8_t>);
  friend Result<Packet2022> openPacket2022(const Keys2022&, PacketCiphers&, bool,
                                           std::span<const uint8_t>);
  PacketCiphers() = default;
  const Keys2022* keys_ = nullptr;
  std::optional<BlockCipher> outer_;     // the first header block
  std::vector<BlockCipher> identity_;    // the identity header blocks
  std::optional<crypto::Aead> xchacha_;  // ChaCha20 method
  std::optional<crypto::Aead> session_;
  uint64_t sessionId_ = 0;
  size_t derivations_ = 0;
};

// Seals one packet; server says which body form (type 1) is written. The
// ciphers must be those of the sender (clientPackets == !server).
Result<std::vector<uint8_t>> sealPacket2022(const Keys2022& keys, PacketCiphers& ciphers,
                                            bool server, const PacketFields& f,
                                            const SocksAddr& address,
                                            std::span<const uint8_t> data);
Result<std::vector<uint8_t>> sealPacket2022(const Keys2022& keys, bool server,
                                            const PacketFields& f, const SocksAddr& address,
                                            std::span<const uint8_t> data);
// Opens one packet (identity headers checked for client packets); checks the
// type for the expected sender but neither time nor replay.
Result<Packet2022> openPacket2022(const Keys2022& keys, PacketCiphers& ciphers, bool fromServer,
                                  std::span<const uint8_t> packet);
Result<Packet2022> openPacket2022(const Keys2022& keys, bool fromServer,
                                  std::span<const uint8_t> packet);

class ClientSession {
 public:
  static Result<ClientSession> create(const Keys2022& keys, UnixClock clock = systemUnixTime);
  uint64_t sessionId() const { return sessionId_; }
  // Session AEADs derived so far, both directions.
  size_t derivations() const { return out_->derivations() + in_->derivations(); }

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
  // Kept for the session: its own packets' session AEAD is derived once, the
  // server's once per server session (again only when replies of two server
  // sessions interleave).
  std::optional<PacketCiphers> out_, in_;
  uint64_t sessionId_ = 0;
  uint64_t nextPacket_ = 0;
  std::optional<ServerSession> current_, old_;
};

}  // namespace vantik::proxycore::shadowsocks
