// Request lines from the control pipe: decoding, re-encoding, framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/pipe.h"

namespace {

using namespace vantik;

void check(bool ok) {
  if (!ok) std::abort();
}

// A stream over a fixed text, delivered in pieces of a given size.
class MemoryStream : public platform::Stream {
 public:
  MemoryStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (data_.empty()) return Error("end of stream", ErrorKind::Eof);
    size_t k = std::min({n, piece_, data_.size()});
    data_.copy(buf, k);
    data_.remove_prefix(k);
    return k;
  }
  Result<void> write(std::string_view) override { return success(); }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void close() override {}

 private:
  std::string_view data_;
  size_t piece_;
};

JsonValue texts(const std::vector<std::string>& v) {
  JsonValue a = JsonValue::array();
  for (const auto& s : v) a.push(s);
  return a;
}

bool same(const request& a, const request& b) {
  return a.Cmd == b.Cmd && a.Protocol == b.Protocol && a.Key == b.Key && a.Name == b.Name &&
         a.DoH == b.DoH && a.IPs == b.IPs && a.Bypass == b.Bypass && a.Sig == b.Sig &&
         a.Expires == b.Expires;
}

// A reply is one compact JSON object on one line with no raw < > &.
JsonValue parseReply(const std::string& reply) {
  check(!reply.empty() && reply.back() == '\n');
  check(reply.find('\n') == reply.size() - 1);
  check(reply.find_first_of("<>&") == std::string::npos);
  auto v = parseJson(reply);
  check(v.ok() && v->isObject());
  return std::move(*v);
}

void checkDecode(std::string_view line) {
  auto r = decodeRequest(line);
  if (!r.ok()) return;

  // The request written back as JSON decodes to the same request.
  JsonValue doc = JsonValue::object();
  doc.set("cmd", r->Cmd);
  doc.set("protocol", r->Protocol);
  doc.set("key", r->Key);
  doc.set("name", r->Name);
  doc.set("doh", r->DoH);
  doc.set("ips", texts(r->IPs));
  doc.set("bypass", texts(r->Bypass));
  doc.set("sig", r->Sig);
  doc.set("expires", r->Expires);
  auto again = decodeRequest(writeJson(doc) + "\n");
  check(again.ok() && same(*r, *again));

  // The replies carry the decoded texts unchanged.
  Status s;
  s.State = r->Cmd;
  s.Protocol = r->Protocol;
  s.Name = r->Name;
  s.Error = r->Key;
  s.Since = r->Expires;
  s.DNSRefused = !r->IPs.empty();
  JsonValue st = parseReply(encodeStatus(s));
  check(st.find("state")->asString() == s.State);
  check(s.Protocol.empty() ? st.find("protocol") == nullptr
                           : st.find("protocol")->asString() == s.Protocol);
  check(s.Error.empty() ? st.find("error") == nullptr : st.find("error")->asString() == s.Error);
  check(s.Since == 0 ? st.find("since") == nullptr : st.find("since")->asInt() == s.Since);
  check(st.asObject().front().first == "ok" && st.asObject().back().first == "version");

  JsonValue e = parseReply(encodeError(r->Sig));
  check(e.asObject().size() == 2 && e.find("error")->asString() == r->Sig);
  JsonValue l = parseReply(encodeLog(r->DoH));
  check(l.asObject().size() == 2 && l.find("log")->asString() == r->DoH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecode(input);

  // Framing: the first byte picks the read size; the lines returned are the
  // input's own lines, each with its line feed, none longer than the limit.
  if (size == 0) return 0;
  size_t piece = 1 + static_cast<uint8_t>(input[0]) % 64;
  std::string_view rest = input.substr(1);
  MemoryStream stream(rest, piece);
  LineReader reader(stream);
  size_t consumed = 0;
  for (;;) {
    auto line = readLine(reader);
    if (!line.ok()) break;
    check(!line->empty() && line->back() == '\n' && line->size() <= maxRequestLine);
    check(line->find('\n') == line->size() - 1);
    check(rest.substr(consumed, line->size()) == *line);
    consumed += line->size();
    checkDecode(*line);
  }
  return 0;
}
