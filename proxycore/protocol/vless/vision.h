// The Vision flow's bytes, without any I/O: the padded blocks that start the
// VLESS payload of each direction, the inspection of the TLS traffic that
// the application runs inside the tunnel, and the points at which a
// direction stops writing blocks or leaves the outer TLS layer for the TCP
// connection under it ("direct").
//
// A block: user ID (16 bytes, on the first block a side sends only),
// command (1 byte: 0 more blocks follow, 1 blocks end, 2 blocks end and this
// direction goes direct after this block), content length (2, big-endian),
// padding length (2, big-endian), content, zero padding.
//
// Batches: the writer takes one batch per call (the bytes that one write
// hands over) and the reader one batch per call (the bytes that one read
// gave); both cut a batch into buffers of at most kVisionBuffer bytes, the
// unit that the inspection counts and the writer turns into blocks.
//
// One VisionTraffic per connection, shared by the connection's writer and
// reader; all three are used by one thread at a time (the connection's).
// Nothing here fails: bytes that are not blocks are payload.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vantik::proxycore::vless {

inline constexpr size_t kVisionBuffer = 8192;
// The largest content of one block: ID, header, content and padding fit
// kVisionBuffer; a buffer of this size or more is cut in two first.
inline constexpr size_t kVisionMaxContent = 8171;
// Buffers inspected per connection, at most.
inline constexpr int kVisionInspect = 8;

// Padding: content threshold and base of long padding, random range of long
// padding, random range of short padding.
inline constexpr uint32_t kVisionLongBase = 900;
inline constexpr uint32_t kVisionLongRange = 500;
inline constexpr uint32_t kVisionShortRange = 256;

enum class VisionCommand : uint8_t { Continue = 0, End = 1, Direct = 2 };

// What the inspection learnt of the inner traffic, for both directions.
struct VisionTraffic {
  int remainingInspect = kVisionInspect;
  bool isTls = false;           // a ClientHello (or ServerHello) was seen
  bool sawServerHello = false;  // a ServerHello of TLS 1.2 or later
  bool directAllowed = false;   // TLS 1.3 with a cipher suite that may go direct
  uint16_t cipherSuite = 0;
  long remainingServerHello = -1;  // bytes of the ServerHello still to search

  // Inspects a batch buffer by buffer while the count is above 0.
  void inspect(std::span<const uint8_t> batch);
  void inspectBuffer(std::span<const uint8_t> buffer);
};

// Whether the batch is a run of whole TLS application-data records
// (0x17 0x03 0x03, length >= 1) that ends at a record boundary.
bool completeRecords(std::span<const uint8_t> batch);

// A uniform random number in [0, n); empty: a generator of the thread.
using VisionRandom = std::function<uint32_t(uint32_t n)>;

class VisionWriter {
 public:
  VisionWriter(VisionTraffic& traffic, const std::array<uint8_t, 16>& id, VisionRandom random = {});

  // Appends what goes out for one batch: blocks while they are still
  // written, the batch unchanged once they stopped. An empty batch is the
  // timed-out first payload: one block with no content and long padding.
  void write(std::span<const uint8_t> batch, std::vector<uint8_t>& out);

  // Blocks are still written.
  bool blocks() const { return blocks_; }
  // A block of command 2 went out: every later batch goes straight over the
  // TCP connection. The caller switches, then clears it.
  bool switchPending() const { return switchPending_; }
  void clearSwitchPending() { switchPending_ = false; }

 private:
  void block(std::span<const uint8_t> content, VisionCommand command, bool longPadding,
             std::vector<uint8_t>& out);
  VisionCommand endCommand() const;

  VisionTraffic& traffic_;
  std::array<uint8_t, 16> id_;
  VisionRandom random_;
  bool idSent_ = false;
  bool blocks_ = true;
  bool switchPending_ = false;
};

class VisionReader {
 public:
  VisionReader(VisionTraffic& traffic, const std::array<uint8_t, 16>& id);

  // Appends the payload of one batch read from the outer connection.
  void read(std::span<const uint8_t> batch, std::vector<uint8_t>& out);

  // Blocks may still come (or buffers are still inspected): read() still
  // has work. False once the peer ended its blocks and inspection is over.
  bool active() const { return blocksExpected_ || traffic_.remainingInspect > 0; }
  bool blocksExpected() const { return blocksExpected_; }
  // The peer's block of command 2 was read: from the next byte on, this
  // direction is read straight from TCP (after whatever the outer TLS layer
  // already holds).
  bool direct() const { return direct_; }

 private:
  // Unpacks one buffer into out.
  void unpack(std::span<const uint8_t> buffer, std::vector<uint8_t>& out);

  VisionTraffic& traffic_;
  std::array<uint8_t, 16> id_;
  bool blocksExpected_ = true;
  bool direct_ = false;
  int header_ = -1;   // header bytes still to read
  int content_ = -1;  // content bytes still to deliver
  int padding_ = -1;  // padding bytes still to skip
  uint8_t command_ = 0;
  uint16_t contentLen_ = 0, paddingLen_ = 0;
};

}  // namespace vantik::proxycore::vless
