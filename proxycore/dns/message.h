// DNS messages as the core handles them (RFC 1035), with no I/O: what the
// "dns-out" outbound answers to an application's query, and the A queries
// and answers of the core's own resolver.
//
// dns-out: a standard query with one question of class IN and type A is
// resolved (ResolveA); type AAAA is answered at once with NOERROR and no
// records; any other type, class, opcode or question count with REFUSED. A
// message that is not a query or cannot be read gets no answer (Drop).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::proxycore::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeRefused = 5;

struct Plan {
  enum class Action { Drop, Answer, ResolveA };
  Action action = Action::Drop;
  std::vector<uint8_t> answer;  // Answer: the whole response
  std::vector<uint8_t> qname;   // ResolveA: the question's name in wire form
  std::string name;             // ResolveA: the same name as text ("example.com")
};

// What to do with one query message.
Plan planAnswer(std::span<const uint8_t> query);

// The response to query (which planAnswer accepted) carrying the addresses
// (IPv4 only) with the TTL, or, for rcode other than 0, that code and no records.
std::vector<uint8_t> answerA(std::span<const uint8_t> query, uint8_t rcode,
                             const std::vector<IPAddr>& addrs, uint32_t ttl);

// The resolver's query: ID, recursion desired, one question (qname in wire form).
std::vector<uint8_t> buildQuery(uint16_t id, std::span<const uint8_t> qname, uint16_t type);

// A server's response to buildQuery(id, ...): its RCODE, its A records and
// the smallest TTL among them. An error when the message is not a response to
// that query or cannot be read.
struct Answer {
  uint8_t rcode = 0;
  std::vector<IPAddr> addrs;
  uint32_t ttl = 0;
};
Result<Answer> parseAnswer(std::span<const uint8_t> response, uint16_t id);

// Reads a name in wire form (no compression) at the front of msg: its length,
// 0 when it is not a valid uncompressed name. text gets the dotted form.
size_t readName(std::span<const uint8_t> msg, std::string& text);

}  // namespace vantik::proxycore::dns
