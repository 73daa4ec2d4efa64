// Feeds arbitrary bytes to the HTTP/1.1 response reader, whole and in pieces
// whose size comes from the input, into a sink that may stop taking the body
// after a limit. Both feedings must agree on the outcome, the status and the
// body; the sink hears one final status (200..999) before any body, never
// more body than it was given room for, and nothing after it said stop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http1.h"

using vantik::net::Http1ResponseReader;

namespace {

struct Sink final : Http1ResponseReader::Sink {
  explicit Sink(size_t limit) : limit(limit) {}
  void onHead(int st) override {
    if (heads != 0 || st < 200 || st > 999 || stopped) std::abort();
    ++heads;
    status = st;
  }
  bool onBody(const uint8_t* p, size_t n) override {
    if (heads != 1 || stopped) std::abort();
    size_t take = n < limit - body.size() ? n : limit - body.size();
    body.append(reinterpret_cast<const char*>(p), take);
    stopped = take != n;
    return !stopped;
  }
  size_t limit;
  int heads = 0;
  int status = 0;
  bool stopped = false;
  std::string body;
};

struct Run {
  bool failed = false;
  bool finished = false;  // Done or DoneNoReuse
  bool endsAtEof = false;
};

Run feedAll(const uint8_t* p, size_t n, size_t step, Sink& sink) {
  Http1ResponseReader r;
  Run run;
  for (size_t at = 0; at < n; at += step) {
    size_t len = n - at < step ? n - at : step;
    auto res = r.feed(p + at, len, sink);
    if (!res) {
      if (res.error().message().empty()) std::abort();
      run.failed = true;
      return run;
    }
    if (*res != Http1ResponseReader::Outcome::More) {
      run.finished = true;
      return run;
    }
  }
  run.endsAtEof = r.endsAtEof();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = size_t(data[0] % 16) + 1;
  const size_t limit = data[1] < 128 ? size_t(-1) : size_t(data[1] - 128) * 8;
  const uint8_t* in = data + 2;
  const size_t n = size - 2;

  Sink whole(limit), pieces(limit);
  Run a = feedAll(in, n, n == 0 ? 1 : n, whole);
  Run b = feedAll(in, n, step, pieces);
  if (a.failed != b.failed || a.finished != b.finished || a.endsAtEof != b.endsAtEof) std::abort();
  if (whole.heads != pieces.heads || whole.status != pieces.status || whole.body != pieces.body) {
    std::abort();
  }
  if (whole.body.size() > n || whole.body.size() > limit) std::abort();
  return 0;
}
