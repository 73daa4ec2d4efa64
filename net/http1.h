// HTTP/1.1 on any byte stream: a request's bytes, and a reader of one
// response at a time (Content-Length, chunked, or until the stream ends).
// Keeps no I/O of its own; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantik::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// "METHOD path HTTP/1.1", Host, the headers in order, Content-Length, the body.
std::string http1Request(std::string_view method, std::string_view path, std::string_view host,
                         const HttpHeaders& headers, std::span<const uint8_t> body);

class Http1ResponseReader {
 public:
  // Where the response goes. onBody returns false when it takes no more: the
  // rest of the response is not read.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void onHead(int status) = 0;
    virtual bool onBody(const uint8_t* p, size_t n) = 0;
  };
  enum class Outcome {
    More,         // the response goes on
    Done,         // the whole response is read; the stream may carry another if keepAlive()
    DoneNoReuse,  // the reading stopped (the sink's limit, or bytes past the response)
  };

  // Feeds bytes of the stream. Informational responses are passed over. An
  // error for a malformed response.
  Result<Outcome> feed(const uint8_t* p, size_t n, Sink& sink);
  // Whether the end of the stream ends this response's body properly.
  bool endsAtEof() const {
    return headDone_ && framing_ == Framing::UntilClose && stage_ == Stage::Body;
  }
  bool keepAlive() const { return keepAlive_; }
  void reset() { *this = Http1ResponseReader{}; }

 private:
  enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done };
  enum class Framing { Length, Chunked, UntilClose };
  Result<void> parseHead();

  Stage stage_ = Stage::Head;
  Framing framing_ = Framing::Length;
  std::string head_;  // the response head being read, or a chunk-size or trailer line
  int status_ = 0;
  bool headDone_ = false;
  bool keepAlive_ = true;
  uint64_t left_ = 0;
};

}  // namespace vantik::net
