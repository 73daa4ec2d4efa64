// The DoH forwarder's side of a DoH server's answer: arbitrary server bytes
// go through the HTTP/1.1 reader or the HTTP/2 session (after the server's
// SETTINGS) into the exchange's body limits, and the outcome becomes the
// DNS reply for the client (dohReplyMessage). The body of a 200 answer is at
// most dohMaxBody bytes, of any other status nothing is kept and at most
// dohDrainLimit bytes read; the reply always carries the client's ID, is the
// body (cut to maxReplySize with TC set) for a 200 answer of at least a
// header and SERVFAIL otherwise, and fits one IPv4/UDP packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/dohclient.h"
#include "engine/dohforwarder.h"
#include "net/packets.h"

using namespace vantik;

namespace {

// The exchange without a client: the body's limits are its own; where the
// client would end the stream at the limit, the session's stream is reset.
struct Exchange final : dohExchange {
  void complete(dohResult) override {}
  void onData(const uint8_t* p, size_t n) override {
    if (cut) std::abort();
    if (!takeBody(p, n)) {
      cut = true;
      h2->reset(stream);
    }
  }
  void onClose(uint32_t) override { closed = true; }
  net::Http2ClientSession* h2 = nullptr;
  bool cut = false;
  bool closed = false;
};

// A query for "a.example" A with the ID 0xbeef, as a client sends it.
const std::vector<uint8_t> kQuery = {0xbe, 0xef, 0x01, 0x00, 0,   1,   0,   0,   0, 0, 0, 0, 1, 'a',
                                     7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t step = size_t(mode >> 2) * 64 + 1;

  Exchange x;
  x.query.assign(kQuery.begin(), kQuery.end());
  std::unique_ptr<net::Http2ClientSession> h2;
  if ((mode & 1) == 0) {
    net::Http1ResponseReader r;
    for (size_t at = 0; at < in.size(); at += step) {
      auto res = r.feed(in.data() + at, std::min(step, in.size() - at), x);
      if (!res || *res != net::Http1ResponseReader::Outcome::More) break;
    }
  } else {
    auto made = net::Http2ClientSession::create(1 << 20);
    if (!made) std::abort();
    h2 = std::move(*made);
    x.h2 = h2.get();
    x.stream = h2->submit({{":method", "POST"},
                           {":scheme", "https"},
                           {":authority", "doh.example"},
                           {":path", "/dns-query"}},
                          &x);
    std::string out;
    if (x.stream != 1 || !h2->takeOutput(out, 1 << 16)) std::abort();
    static const uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    if (!h2->feed(kSettings)) std::abort();
    for (size_t at = 0; at < in.size(); at += step) {
      if (!h2->feed(in.subspan(at, std::min(step, in.size() - at)))) break;
      out.clear();
      if (!h2->takeOutput(out, 1 << 16)) break;
    }
  }

  if (x.resp.size() > dohMaxBody || x.received > in.size()) std::abort();
  if (x.status != 200 && (!x.resp.empty() || x.received > dohDrainLimit)) std::abort();

  dohResult r;
  r.status = x.status;
  r.body = x.resp;
  if ((mode & 2) != 0) r.err = Error("cut short");
  std::vector<uint8_t> reply = dohReplyMessage(x.query, r);
  if (reply.size() < 12 || reply.size() > maxReplySize || reply[0] != 0xbe || reply[1] != 0xef) {
    std::abort();
  }
  if (!r.err && r.status == 200 && r.body.size() >= 12) {
    const size_t n = std::min(r.body.size(), maxReplySize);
    const uint8_t flags = r.body[2] | (r.body.size() > maxReplySize ? 0x02 : 0);  // TC when cut
    if (reply.size() != n || reply[2] != flags ||
        std::memcmp(reply.data() + 3, r.body.data() + 3, n - 3) != 0) {
      std::abort();
    }
  } else if (reply != net::servfail(x.query)) {
    std::abort();
  }
  if (net::buildUDPPacket(53, 40000, reply, 1, {10, 0, 0, 53}, {10, 0, 0, 2}).size() !=
      reply.size() + 28) {
    std::abort();
  }
  return 0;
}
