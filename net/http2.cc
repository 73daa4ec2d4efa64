#include "net/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace vantik::net {

struct Http2ClientSession::Callbacks {
  static Http2Stream* streamOf(nghttp2_session* s, int32_t id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Stream* x = streamOf(s, f->hd.stream_id);
    if (x == nullptr) return 0;
    if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) {
      int st = 0;
      if (valuelen == 3) {
        auto [end, ec] = std::from_chars(reinterpret_cast<const char*>(value),
                                         reinterpret_cast<const char*>(value) + 3, st);
        if (ec != std::errc()) st = 0;
      }
      x->pendingStatus = st;
      x->onAnyResponse();
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Http2ClientSession*>(ud);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Stream* x = streamOf(s, f->hd.stream_id);
    if (x == nullptr) return 0;
    if (!x->headGiven && x->pendingStatus >= 200) {
      x->headGiven = true;  // the final head is given once
      x->onHead(x->pendingStatus);
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void*) {
    Http2Stream* x = streamOf(s, stream);
    if (x == nullptr) return 0;
    x->onAnyResponse();
    if (!x->headGiven) return 0;  // no final head yet
    x->onData(data, len);
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t stream, uint32_t code, void*) {
    Http2Stream* x = streamOf(s, stream);
    if (x == nullptr) return 0;
    nghttp2_session_set_stream_user_data(s, stream, nullptr);
    x->onClose(code);
    return 0;
  }

  static ssize_t onReadBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t len,
                            uint32_t* flags, nghttp2_data_source*, void*) {
    Http2Stream* x = streamOf(s, stream);
    if (x == nullptr) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(len, x->body.size() - x->sent);
    if (n > 0) std::memcpy(buf, x->body.data() + x->sent, n);
    x->sent += n;
    if (x->sent == x->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Result<std::unique_ptr<Http2ClientSession>> Http2ClientSession::create(int32_t connectionWindow) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return Error("http2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cb, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Callbacks::onStreamClose);
  std::unique_ptr<Http2ClientSession> self(new Http2ClientSession());
  int r = nghttp2_session_client_new(&self->s_, cb, self.get());
  nghttp2_session_callbacks_del(cb);
  if (r != 0) return Error(format("http2: %s", nghttp2_strerror(r)));
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(self->s_, NGHTTP2_FLAG_NONE, iv, 1);
  nghttp2_session_set_local_window_size(self->s_, NGHTTP2_FLAG_NONE, 0, connectionWindow);
  return self;
}

Http2ClientSession::~Http2ClientSession() {
  if (s_ != nullptr) nghttp2_session_del(s_);
}

int32_t Http2ClientSession::submit(const HttpHeaders& headers, Http2Stream* x) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = &Callbacks::onReadBody;
  x->sent = 0;
  x->pendingStatus = 0;
  x->headGiven = false;
  int32_t id = nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), &body, x);
  return id < 0 ? -1 : id;
}

void Http2ClientSession::reset(int32_t stream) {
  if (stream <= 0) return;
  nghttp2_session_set_stream_user_data(s_, stream, nullptr);
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

Result<void> Http2ClientSession::feed(std::span<const uint8_t> in) {
  ssize_t used = nghttp2_session_mem_recv(s_, in.data(), in.size());
  if (used < 0) return Error(format("http2: %s", nghttp2_strerror(static_cast<int>(used))));
  return success();
}

Result<void> Http2ClientSession::takeOutput(std::string& out, size_t limit) {
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s_, &data);
    if (n < 0) return Error(format("http2: %s", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return success();
}

bool Http2ClientSession::alive() const {
  return nghttp2_session_want_read(s_) != 0 || nghttp2_session_want_write(s_) != 0;
}

std::string Http2ClientSession::errorText(uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace vantik::net
