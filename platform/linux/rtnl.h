// A small rtnetlink client: building requests, one request with its
// acknowledgement, and dumps. Each call uses a socket of its own, so calls from
// several threads never see each other's answers.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantik::platform::rtnl {

// The system's text for errno err, with err as the code; ENOENT, ENODEV,
// ESRCH and EADDRNOTAVAIL have ErrorKind::NotFound.
Error sysError(int err);

// One request message: the netlink header, a fixed family header, attributes.
class Request {
 public:
  template <class Header>
  Request(uint16_t type, uint16_t flags, const Header& header) {
    init(type, flags, &header, sizeof(header));
  }

  void put(uint16_t type, const void* data, size_t len);
  void putU32(uint16_t type, uint32_t v) { put(type, &v, sizeof(v)); }
  void putString(uint16_t type, std::string_view s);  // with a terminating NUL
  // A nested attribute: begin, put the inner attributes, end with the offset.
  size_t beginNested(uint16_t type);
  void endNested(size_t at);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  size_t size() const { return len_; }

 private:
  void init(uint16_t type, uint16_t flags, const void* header, size_t len);
  void grow(size_t more);
  std::vector<uint32_t> buf_;  // 4-byte aligned storage
  size_t len_ = 0;
};

// Sends the request with NLM_F_ACK and returns the kernel's verdict; fn, when
// given, sees every answer message before the acknowledgement (the answer of a
// single get request).
Result<void> exec(Request& req, const std::function<void(const nlmsghdr&)>& fn = {});

// Sends a dump request (NLM_F_DUMP is added) and, once the whole dump has
// arrived, calls fn for each message in order. A dump that the kernel marks as
// interrupted (the table changed meanwhile) is restarted a few times.
Result<void> dump(Request& req, const std::function<void(const nlmsghdr&)>& fn);

// The attributes of a message after its fixed header, by type; types above
// max are dropped, and a later attribute of one type replaces an earlier one.
class Attrs {
 public:
  Attrs(const void* data, size_t len, int max);
  template <class Header>
  static Attrs of(const nlmsghdr& h, int max) {
    size_t off = NLMSG_LENGTH(sizeof(Header));
    size_t start = NLMSG_ALIGN(off);
    if (h.nlmsg_len < start) return Attrs(nullptr, 0, max);
    return Attrs(reinterpret_cast<const char*>(&h) + start, h.nlmsg_len - start, max);
  }

  const rtattr* get(int type) const {
    return type >= 0 && static_cast<size_t>(type) < a_.size() ? a_[type] : nullptr;
  }
  bool has(int type) const { return get(type) != nullptr; }
  // The payload of an attribute and its length.
  static const void* data(const rtattr* a) { return RTA_DATA(a); }
  static size_t len(const rtattr* a) { return RTA_PAYLOAD(a); }
  // A u32 payload, or def when absent or short.
  uint32_t u32(int type, uint32_t def = 0) const;
  // A string payload without its terminating NUL; empty when absent.
  std::string_view str(int type) const;

 private:
  std::vector<const rtattr*> a_;
};

// The fixed header of a message, or nullptr when the message is too short.
template <class Header>
const Header* body(const nlmsghdr& h) {
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return nullptr;
  return reinterpret_cast<const Header*>(NLMSG_DATA(&h));
}

}  // namespace vantik::platform::rtnl
