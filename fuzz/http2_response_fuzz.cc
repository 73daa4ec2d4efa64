// Feeds a server's side of an HTTP/2 connection to the client session with
// two requests open: the server's SETTINGS (unless the input's first byte asks
// for none), then arbitrary frames in pieces whose size comes from the input;
// the session's own output is drained after each piece. A stream's handler
// must hear one final status (200..999) before any body and nothing after
// its close, which comes at most once; a stream the input asks to cancel
// from inside its body hears nothing more; the body never exceeds the bytes
// received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "net/http2.h"

using namespace vantik::net;

namespace {

struct Stream final : Http2Stream {
  void onHead(int st) override {
    if (heads != 0 || closed || cancelled || st < 200 || st > 999) std::abort();
    ++heads;
  }
  void onData(const uint8_t*, size_t n) override {
    if (heads != 1 || closed || cancelled) std::abort();
    got += n;
    if (cancelAfterData && session != nullptr) {
      cancelled = true;
      session->reset(id);
    }
  }
  void onClose(uint32_t) override {
    if (closed || cancelled) std::abort();
    closed = true;
  }
  Http2ClientSession* session = nullptr;
  int32_t id = -1;
  bool cancelAfterData = false;
  bool cancelled = false;
  bool closed = false;
  int heads = 0;
  size_t got = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t step = size_t(mode >> 3) + 1;

  Stream a, b;  // outlive the session
  auto made = Http2ClientSession::create(1 << 20);
  if (!made) std::abort();
  Http2ClientSession& s = **made;
  static const uint8_t kBody[] = "0123456789";
  a.session = b.session = &s;
  a.cancelAfterData = (mode & 2) != 0;
  b.body = std::span<const uint8_t>(kBody, sizeof kBody - 1);
  a.id = s.submit(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/"}}, &a);
  b.id = s.submit({{":method", "POST"},
                   {":scheme", "https"},
                   {":authority", "a.example"},
                   {":path", "/q"},
                   {"content-type", "application/dns-message"}},
                  &b);
  if (a.id != 1 || b.id != 3) std::abort();
  std::string out;
  if (!s.takeOutput(out, 1 << 16)) std::abort();

  static const uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  if ((mode & 1) == 0 && !s.feed(kSettings)) std::abort();
  if ((mode & 4) != 0) {  // cancelled before any answer
    s.reset(b.id);
    b.cancelled = true;
  }
  for (size_t at = 0; at < in.size(); at += step) {
    auto piece = in.subspan(at, std::min(step, in.size() - at));
    if (!s.feed(piece)) break;
    out.clear();
    if (!s.takeOutput(out, 1 << 16)) break;
  }
  (void)s.alive();
  (void)s.goaway();
  if (a.got > in.size() || b.got > in.size()) std::abort();
  return 0;
}
