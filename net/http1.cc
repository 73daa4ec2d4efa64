#include "net/http1.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace vantik::net {

namespace {

constexpr size_t kMaxResponseHead = 64 * 1024;  // status line and headers

// Case-insensitive comparison of a header name.
bool nameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string http1Request(std::string_view method, std::string_view path, std::string_view host,
                         const HttpHeaders& headers, std::span<const uint8_t> body) {
  std::string out;
  out.reserve(128 + body.size());
  out += method;
  out += ' ';
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// Reads the head of a response into the reader; an error for a malformed one.
Result<void> Http1ResponseReader::parseHead() {
  std::string_view h = head_;
  size_t eol = h.find("\r\n");
  std::string_view status = h.substr(0, eol);
  // A status of three digits, the first 1 to 9 (a code below 100 is none).
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      status[9] < '1' || status[9] > '9' || !std::isdigit(static_cast<unsigned char>(status[10])) ||
      !std::isdigit(static_cast<unsigned char>(status[11])) ||
      (status.size() > 12 && status[12] != ' ')) {
    return Error(format("malformed HTTP response %q", std::string(status.substr(0, 64))));
  }
  status_ = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  const bool http10 = status[7] == '0';
  keepAlive_ = !http10;
  bool haveLength = false, chunked = false, otherCoding = false;
  uint64_t length = 0;
  size_t p = eol + 2;
  while (p < h.size()) {
    size_t e = h.find("\r\n", p);
    if (e == std::string_view::npos) e = h.size();
    std::string_view line = h.substr(p, e - p);
    p = e + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("malformed HTTP response header");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (nameIs(name, "Content-Length")) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
          (haveLength && v != length)) {
        return Error("malformed HTTP Content-Length");
      }
      haveLength = true;
      length = v;
    } else if (nameIs(name, "Transfer-Encoding")) {
      // Chunked only as the last coding; anything else runs until the end.
      std::string_view last = value;
      if (size_t comma = value.rfind(','); comma != std::string_view::npos) {
        last = trim(value.substr(comma + 1));
        otherCoding = true;
      }
      if (nameIs(last, "chunked")) {
        chunked = true;
      } else {
        otherCoding = true;
      }
    } else if (nameIs(name, "Connection")) {
      if (nameIs(value, "close")) keepAlive_ = false;
      if (nameIs(value, "keep-alive") && http10) keepAlive_ = true;
    }
  }
  if (status_ == 204 || status_ == 304) {
    framing_ = Framing::Length;
    left_ = 0;
  } else if (chunked) {
    framing_ = Framing::Chunked;
    if (otherCoding) keepAlive_ = false;
  } else if (otherCoding) {
    framing_ = Framing::UntilClose;
    keepAlive_ = false;
  } else if (haveLength) {
    framing_ = Framing::Length;
    left_ = length;
  } else {
    framing_ = Framing::UntilClose;
    keepAlive_ = false;
  }
  return success();
}

Result<Http1ResponseReader::Outcome> Http1ResponseReader::feed(const uint8_t* p, size_t n,
                                                               Sink& sink) {
  while (n > 0) {
    switch (stage_) {
      case Stage::Head: {
        // Up to the blank line; the head may arrive in pieces.
        size_t before = head_.size();
        head_.append(reinterpret_cast<const char*>(p), n);
        size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (head_.size() > kMaxResponseHead) return Error("HTTP response head too long");
          return Outcome::More;
        }
        if (end + 4 > kMaxResponseHead) return Error("HTTP response head too long");
        size_t used = end + 4 - before;
        head_.resize(end + 4);
        p += used;
        n -= used;
        if (auto ok = parseHead(); !ok) return ok.error();
        head_.clear();
        if (status_ >= 100 && status_ < 200) {  // informational: the real one follows
          reset();
          continue;
        }
        headDone_ = true;
        sink.onHead(status_);
        if (framing_ == Framing::Chunked) {
          stage_ = Stage::ChunkSize;
        } else if (framing_ == Framing::Length && left_ == 0) {
          stage_ = Stage::Done;
        } else {
          stage_ = Stage::Body;
        }
        break;
      }
      case Stage::Body:
      case Stage::ChunkData: {
        size_t take = n;
        if (framing_ != Framing::UntilClose) {
          take = static_cast<size_t>(std::min<uint64_t>(n, left_));
        }
        bool all = sink.onBody(p, take);
        p += take;
        n -= take;
        if (!all) return Outcome::DoneNoReuse;  // the rest is not read
        if (framing_ != Framing::UntilClose) {
          left_ -= take;
          if (left_ == 0) {
            stage_ = stage_ == Stage::Body ? Stage::Done : Stage::ChunkDataEnd;
          }
        }
        break;
      }
      case Stage::ChunkSize:
      case Stage::ChunkDataEnd:
      case Stage::Trailer: {
        // One line.
        const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', n));
        size_t take = nl == nullptr ? n : static_cast<size_t>(nl - p) + 1;
        head_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        if (head_.size() > 4096) {
          return Error("malformed HTTP chunk");
        }
        if (nl == nullptr) return Outcome::More;
        std::string_view line = trim(head_);
        if (stage_ == Stage::ChunkDataEnd) {
          if (!line.empty()) {
            return Error("malformed HTTP chunk");
          }
          stage_ = Stage::ChunkSize;
        } else if (stage_ == Stage::ChunkSize) {
          line = line.substr(0, line.find(';'));
          line = trim(line);
          uint64_t size = 0;
          auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
            return Error("malformed HTTP chunk");
          }
          left_ = size;
          stage_ = size == 0 ? Stage::Trailer : Stage::ChunkData;
        } else if (line.empty()) {  // the end of the trailer
          stage_ = Stage::Done;
        }
        head_.clear();
        break;
      }
      case Stage::Done:
        // More than the response: the stream cannot be trusted further.
        return Outcome::DoneNoReuse;
    }
    if (stage_ == Stage::Done && n == 0) break;
  }
  if (stage_ == Stage::Done) return Outcome::Done;
  return Outcome::More;
}

}  // namespace vantik::net
