// IP address and IP prefix values.
//
// IPAddr is an IPv4 or IPv6 address, or invalid (the default). An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) stays an IPv6 address until unmap() turns it
// into its IPv4 form. Text forms: dotted decimal for IPv4, RFC 5952 canonical
// form for IPv6 (lower-case hex, longest run of two or more zero groups
// written as "::", the first such run on a tie, IPv4-mapped addresses as
// "::ffff:a.b.c.d").
//
// IPPrefix is an address with a length. The address is kept as given, host
// bits included: "10.111.222.1/24" is the address 10.111.222.1 with length 24;
// masked() gives the network.
//
// Parsing is strict: IPv4 is exactly four decimal fields of 0..255 without
// leading zeros; IPv6 is RFC 4291 text with at most one "::" and an optional
// trailing dotted IPv4 part; zones ("%eth0") are refused; a prefix length is
// decimal without leading zeros and within the family's bit length.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantik {

class IPAddr {
 public:
  // The invalid address.
  IPAddr() = default;

  static IPAddr from4(std::array<uint8_t, 4> b);
  // From a 32-bit value in host order (1.2.3.4 is 0x01020304).
  static IPAddr from4(uint32_t v);
  // Always IPv6, IPv4-mapped addresses included.
  static IPAddr from16(const std::array<uint8_t, 16>& b);

  bool isValid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 form of an IPv4-mapped address; any other address unchanged.
  IPAddr unmap() const;
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int bitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  // The four bytes of an IPv4 address (zeros for any other value).
  std::array<uint8_t, 4> as4() const;
  // The 32-bit host-order value of an IPv4 address (0 for any other value).
  uint32_t toUint32() const;
  // The 16 bytes of the address; an IPv4 address in its IPv4-mapped form,
  // the invalid address as zeros.
  const std::array<uint8_t, 16>& as16() const { return b_; }

  // Text form; "invalid IP" for the invalid address.
  std::string toString() const;

  // Invalid first, then IPv4, then IPv6; within a family by address bytes.
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  uint8_t family_ = 0;           // 0 invalid, 4, 6
  std::array<uint8_t, 16> b_{};  // IPv4 kept in the IPv4-mapped layout
};

class IPPrefix {
 public:
  // The invalid prefix.
  IPPrefix() = default;
  // The address is kept unmasked; the prefix is valid when the address is
  // valid and 0 <= bits <= its bit length.
  IPPrefix(IPAddr addr, int bits);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool isValid() const;
  bool is4() const { return isValid() && addr_.is4(); }
  bool is6() const { return isValid() && addr_.is6(); }

  // The address with its host bits cleared, same length; invalid stays invalid.
  IPPrefix masked() const;
  // Whether the prefix is valid, a is of the same family and a agrees with the
  // prefix's address in the first bits() bits. An IPv4-mapped address is not
  // contained in an IPv4 prefix.
  bool contains(const IPAddr& a) const;
  // Whether both are valid, of one family, and agree in the first n bits, n the
  // shorter length. A length-0 prefix overlaps every prefix of its family.
  bool overlaps(const IPPrefix& o) const;

  // "address/bits"; "invalid Prefix" for an invalid prefix.
  std::string toString() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
  friend std::strong_ordering operator<=>(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

Result<IPAddr> parseAddr(std::string_view text);
Result<IPPrefix> parsePrefix(std::string_view text);

// For texts fixed in the program: a parse failure is a fault of the build, so
// it writes the error to standard error and ends the process.
IPAddr mustParseAddr(std::string_view text);
IPPrefix mustParsePrefix(std::string_view text);

}  // namespace vantik
