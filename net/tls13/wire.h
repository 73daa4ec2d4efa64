// Big-endian readers and writers for TLS structures: fixed-width integers and
// vectors with 1-, 2- or 3-byte length prefixes. A Reader never reads past its
// span; a failed read leaves it unusable (every later read fails too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantik::net::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Reader {
 public:
  explicit Reader(ByteView data) : d_(data) {}

  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = d_[p_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<uint16_t>(d_[p_] << 8 | d_[p_ + 1]);
    p_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (!need(3)) return false;
    v = uint32_t(d_[p_]) << 16 | uint32_t(d_[p_ + 1]) << 8 | d_[p_ + 2];
    p_ += 3;
    return true;
  }
  bool bytes(size_t n, ByteView& out) {
    if (!need(n)) return false;
    out = d_.subspan(p_, n);
    p_ += n;
    return true;
  }
  bool vec8(ByteView& out) {
    uint8_t n;
    return u8(n) && bytes(n, out);
  }
  bool vec16(ByteView& out) {
    uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool vec24(ByteView& out) {
    uint32_t n;
    return u24(n) && bytes(n, out);
  }
  bool empty() const { return ok_ && p_ == d_.size(); }
  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? d_.size() - p_ : 0; }

 private:
  bool need(size_t n) {
    if (!ok_ || d_.size() - p_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  ByteView d_;
  size_t p_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(Bytes& out) : o_(out) {}
  void u8(uint8_t v) { o_.push_back(v); }
  void u16(uint16_t v) {
    o_.push_back(uint8_t(v >> 8));
    o_.push_back(uint8_t(v));
  }
  void u24(uint32_t v) {
    o_.push_back(uint8_t(v >> 16));
    o_.push_back(uint8_t(v >> 8));
    o_.push_back(uint8_t(v));
  }
  void bytes(ByteView b) { o_.insert(o_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { o_.insert(o_.end(), s.begin(), s.end()); }
  // Opens a length prefix of `width` bytes; close() fills it in.
  size_t open(int width) {
    size_t at = o_.size();
    o_.insert(o_.end(), size_t(width), 0);
    return at | size_t(width) << 56;
  }
  void close(size_t mark) {
    size_t width = mark >> 56, at = mark & ((size_t(1) << 56) - 1);
    size_t n = o_.size() - at - width;
    for (size_t i = 0; i < width; ++i) o_[at + i] = uint8_t(n >> (8 * (width - 1 - i)));
  }
  size_t size() const { return o_.size(); }

 private:
  Bytes& o_;
};

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vantik::net::tls13
