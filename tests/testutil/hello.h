// ClientHellos taken apart for tests: parsing (ours and captured ones), the
// JA4 fingerprint computed from the bytes, and the structure of a hello with
// the parts drawn per connection set aside. Pure functions, any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/tls13/wire.h"

namespace vantik::testutil {

using net::tls13::Bytes;
using net::tls13::ByteView;

bool isGrease(uint16_t v);
std::string hex4(uint16_t v);
std::vector<uint16_t> u16s(ByteView b);

// A ClientHello handshake message taken apart.
struct Hello {
  bool parsed = false;  // the whole message parsed
  uint16_t recordVersion = 0;
  Bytes message;
  Bytes sessionId;
  std::vector<uint16_t> suites;
  std::vector<std::pair<uint16_t, Bytes>> extensions;

  const Bytes* ext(uint16_t t) const;
};

Hello parseHello(ByteView message);
// The handshake message out of the TLS records of a captured line (hex).
Hello parseRecords(const std::string& hexLine);
// Every hello of a capture file: one hex line each, '#' lines are comments.
std::vector<Hello> loadCaptures(const std::string& path);

// JA4 (FoxIO) of a hello, and of its parts: t, version, d/i, counts, ALPN
// ends, then the hashes of the sorted suites and of the sorted extensions
// (without SNI and ALPN) with the signature algorithms in order; GREASE
// ignored everywhere.
std::string ja4(const Hello& h);
std::string ja4Of(bool tls13, bool sni, std::vector<uint16_t> suites, std::vector<uint16_t> exts,
                  const std::string& firstAlpn, const std::vector<uint16_t>& sigs);

// Each extension's body with the parts drawn per connection set aside, keyed
// by type (GREASE extensions as G0, G1).
std::map<std::string, std::string> shapes(const Hello& h);
// The extension order, GREASE as "G".
std::vector<std::string> order(const Hello& h);

}  // namespace vantik::testutil
