// ClientHello layouts held as data, and the one builder that serialises any
// of them. A layout names what a browser's hello carries and in which order;
// the builder draws the per-connection parts (random, GREASE values, key
// shares, the extension order where the browser shuffles it, the ECH GREASE
// payload) and serialises the handshake message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/tls13/keyshare.h"
#include "net/tls13/wire.h"

namespace vantik::net::tls13 {

// A GREASE slot (RFC 8701) in any list of a layout; each slot gets a value
// drawn for the connection. In `extensions` the first GREASE extension has an
// empty body and any later one a single zero byte; a GREASE key share is one
// zero byte under the supported_groups GREASE value.
constexpr uint16_t kGrease = 0x0a0a;

enum ExtensionType : uint16_t {
  kExtServerName = 0x0000,
  kExtStatusRequest = 0x0005,
  kExtSupportedGroups = 0x000a,
  kExtEcPointFormats = 0x000b,
  kExtSignatureAlgorithms = 0x000d,
  kExtAlpn = 0x0010,
  kExtSct = 0x0012,
  kExtPadding = 0x0015,
  kExtExtendedMasterSecret = 0x0017,
  kExtCompressCertificate = 0x001b,
  kExtRecordSizeLimit = 0x001c,
  kExtDelegatedCredentials = 0x0022,
  kExtSessionTicket = 0x0023,
  kExtPreSharedKey = 0x0029,
  kExtEarlyData = 0x002a,
  kExtSupportedVersions = 0x002b,
  kExtCookie = 0x002c,
  kExtPskKeyExchangeModes = 0x002d,
  kExtKeyShare = 0x0033,
  kExtAlpsOld = 0x4469,
  kExtAlps = 0x44cd,
  kExtEchOuter = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

// Whether a layout is a browser's hello as captured, or inferred from the
// captures and published facts around it (its note says which).
enum class Provenance { Captured, Inferred };

struct Layout {
  std::string_view name;
  std::string_view note;  // where the layout comes from
  Provenance provenance = Provenance::Captured;
  // The capture (tests/data/tls13/browsers/<capture>.hex) this layout sends
  // the same hello as, modulo the parts drawn per connection; empty when the
  // layout differs from every capture kept.
  std::string_view capture;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> extensions;  // in the order sent (before any shuffle)
  bool shuffle = false;              // permute all but the GREASE extensions in every hello
  std::vector<uint16_t> groups;
  std::vector<uint16_t> keyShares;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<std::string> alpn;
  std::vector<std::string> alps;  // the ALPS extension's protocols (its code point in extensions)
  std::vector<uint16_t> certCompression;
  uint16_t recordSizeLimit = 0;
  std::vector<uint16_t> delegatedCredentials;
  std::vector<uint8_t> pskModes;
  std::vector<uint16_t> echAeads;           // ECH GREASE: AEAD ids drawn from (KDF is HKDF-SHA256)
  std::vector<uint16_t> echPayloadLengths;  // ECH GREASE: payload lengths drawn from
  std::vector<std::pair<uint16_t, Bytes>> fixedBodies;  // extensions sent as they are

  // Whether the hello offers TLS 1.3 (0x0304 in supported_versions).
  bool offersTls13() const;
};

// The layout of a fingerprint name (lower case), or nullptr for a name not
// accepted. Several names share a layout. "random" is one of the versioned
// names, picked once per process; the randomized names get layouts drawn
// from a seed taken once per process. Thread-safe.
const Layout* findLayout(std::string_view name);
// Every accepted fingerprint name.
const std::vector<std::string_view>& fingerprintNames();
// The layouts captured from today's browsers: "chrome", "firefox".
std::vector<const Layout*> allLayouts();
// The versioned names "random" picks from.
const std::vector<std::string_view>& randomPickNames();

// The layouts of past browser versions (browsers.cc), by name, or nullptr.
const Layout* browserLayout(std::string_view name);
// A randomized layout (randomized.cc) drawn from `seed`: always TLS 1.3,
// never P-256 first among the key shares, ALPN h2 and http/1.1 or none.
Layout randomizedLayout(uint64_t seed, bool alpn);

struct HelloOptions {
  std::string serverName;  // empty: no server_name extension (e.g. an IP address)
  Bytes sessionId;         // legacy_session_id as given (0 or 32 bytes)
  // ALPN protocols in place of the layout's; empty keeps the layout's.
  std::vector<std::string> alpn;
};

// Builds the first ClientHello and, after a HelloRetryRequest, the second.
class HelloBuilder {
 public:
  HelloBuilder(const Layout& layout, HelloOptions options);
  // The handshake message (with its 4-byte header); fresh key shares for the
  // layout's groups go to `shares` in order.
  Result<Bytes> first(const KeyShareFactory& factory,
                      std::vector<std::unique_ptr<KeyShare>>& shares);
  // The second hello: the same but for one key share of the group the server
  // asked for, and the server's cookie when it sent one.
  Result<Bytes> retry(const KeyShare& share, ByteView cookie);

  const Layout& layout() const { return layout_; }
  const Bytes& random() const { return random_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  bool offersSignature(uint16_t scheme) const;
  bool offersSuite(uint16_t suite) const;
  bool offersGroup(uint16_t group) const;
  bool offersExtension(uint16_t type) const;
  // Byte offset of legacy_session_id within the message (39).
  static constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

 private:
  Bytes serialize(const std::vector<const KeyShare*>& shares, ByteView cookie) const;
  void extensionBody(uint16_t type, const std::vector<const KeyShare*>& shares, ByteView cookie,
                     Writer& w) const;
  uint16_t grease(size_t slot) const { return grease_[slot]; }

  const Layout& layout_;
  HelloOptions opt_;
  std::vector<std::string> alpn_;
  Bytes random_;
  std::vector<uint16_t> order_;
  uint16_t grease_[8] = {};
  Bytes echBody_;
};

}  // namespace vantik::net::tls13
