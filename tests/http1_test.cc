// The HTTP/1.1 response reader on whole responses and on the same bytes one
// at a time: framing, informational heads, and the malformed heads it must
// refuse however the bytes arrive.
#include <gtest/gtest.h>

#include <string>

#include "net/http1.h"

using vantik::net::Http1ResponseReader;

namespace {

struct Collect final : Http1ResponseReader::Sink {
  void onHead(int st) override { status = st; }
  bool onBody(const uint8_t* p, size_t n) override {
    body.append(reinterpret_cast<const char*>(p), n);
    return true;
  }
  int status = 0;
  std::string body;
};

struct Case {
  const char* name;
  std::string bytes;
  bool ok;  // read to its end without an error
  int status;
  std::string body;
};

// "error", "done" or "more", with what the sink got.
std::string feed(const std::string& bytes, size_t step, Collect& sink) {
  Http1ResponseReader r;
  for (size_t at = 0; at < bytes.size(); at += step) {
    auto res = r.feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                      std::min(step, bytes.size() - at), sink);
    if (!res) return "error";
    if (*res != Http1ResponseReader::Outcome::More) return "done";
  }
  return r.endsAtEof() ? "done" : "more";
}

TEST(Http1Response, WholeAndByteByByteAgree) {
  const std::string bigHead =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, 200, "abcde"},
      {"informational first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true,
       204, ""},
      {"until the end", "HTTP/1.0 200 OK\r\n\r\nrest", true, 200, "rest"},
      {"status 000", "HTTP/1.1 000 OK\r\nContent-Length: 2\r\n\r\nok", false, 0, ""},
      {"status 099", "HTTP/1.1 099 X\r\n\r\n", false, 0, ""},
      {"head over 64 KiB", bigHead, false, 0, ""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       0, ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.bytes.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ", whole"));
      Collect sink;
      EXPECT_EQ(feed(c.bytes, step, sink), c.ok ? "done" : "error");
      EXPECT_EQ(sink.status, c.status);
      EXPECT_EQ(sink.body, c.body);
    }
  }
}

}  // namespace
