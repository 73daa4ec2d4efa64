#include "net/tls13/record.h"

namespace vantik::net::tls13 {

Result<void> RecordLayer::setReadKey(const CipherSuite& s, ByteView secret) {
  auto k = trafficKeys(s, secret);
  auto a = RecordAead::create(s.aead, k.key);
  if (!a) return a.error();
  rd_.aead = std::move(*a);
  rd_.iv = std::move(k.iv);
  rd_.seq = 0;
  return success();
}

Result<void> RecordLayer::setWriteKey(const CipherSuite& s, ByteView secret) {
  auto k = trafficKeys(s, secret);
  auto a = RecordAead::create(s.aead, k.key);
  if (!a) return a.error();
  wr_.aead = std::move(*a);
  wr_.iv = std::move(k.iv);
  wr_.seq = 0;
  return success();
}

Bytes RecordLayer::nonce(const Dir& d) {
  Bytes n = d.iv;
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= uint8_t(d.seq >> (8 * i));
  return n;
}

Bytes RecordLayer::takeBuffered() {
  Bytes rest(in_.begin() + long(pos_), in_.end());
  in_.clear();
  pos_ = 0;
  return rest;
}

RecordLayer::Read RecordLayer::next(uint8_t& type, Bytes& plain, uint8_t& alert, std::string& why) {
  ByteView avail = buffered();
  if (avail.size() < kRecordHeader) return Read::NeedMore;
  uint8_t outer = avail[0];
  size_t len = size_t(avail[3]) << 8 | avail[4];
  if (outer < kChangeCipherSpec || outer > kApplicationData || avail[1] != 3) {
    alert = kUnexpectedMessage;
    why = "not a TLS record";
    return Read::Failed;
  }
  size_t limit = rd_.aead ? kMaxPlaintext + 256 : kMaxPlaintext;
  if (len > limit) {
    alert = kRecordOverflow;
    why = "record too long";
    return Read::Failed;
  }
  if (avail.size() < kRecordHeader + len) return Read::NeedMore;
  ByteView header = avail.first(kRecordHeader);
  ByteView body = avail.subspan(kRecordHeader, len);
  pos_ += kRecordHeader + len;
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > (1 << 16)) {
    in_.erase(in_.begin(), in_.begin() + long(pos_));
    pos_ = 0;
  }
  // A ChangeCipherSpec record is never protected (middlebox compatibility).
  if (!rd_.aead || outer == kChangeCipherSpec) {
    if (len == 0 && outer != kApplicationData) {
      alert = kUnexpectedMessage;
      why = "empty record";
      return Read::Failed;
    }
    type = outer;
    plain.assign(body.begin(), body.end());
    return Read::Record;
  }
  if (outer != kApplicationData) {
    alert = kUnexpectedMessage;
    why = "unprotected record after the keys changed";
    return Read::Failed;
  }
  Bytes aad(header.begin(), header.end());
  plain.assign(body.begin(), body.end());
  size_t n = 0;
  if (!rd_.aead->open(nonce(rd_), aad, plain, n)) {
    alert = kBadRecordMac;
    why = "record authentication failed";
    return Read::Failed;
  }
  ++rd_.seq;
  while (n > 0 && plain[n - 1] == 0) --n;  // padding
  if (n == 0) {
    alert = kUnexpectedMessage;
    why = "record without a content type";
    return Read::Failed;
  }
  type = plain[n - 1];
  plain.resize(n - 1);
  if (plain.size() > kMaxPlaintext) {
    alert = kRecordOverflow;
    why = "record plaintext too long";
    return Read::Failed;
  }
  if (plain.empty() && type != kApplicationData) {
    alert = kUnexpectedMessage;
    why = "empty record";
    return Read::Failed;
  }
  return Read::Record;
}

Result<void> RecordLayer::write(uint8_t type, ByteView data, Bytes& out, uint16_t version) {
  size_t at = 0;
  do {
    size_t n = std::min(limit_, data.size() - at);
    ByteView chunk = data.subspan(at, n);
    at += n;
    Writer w(out);
    if (!wr_.aead) {
      w.u8(type);
      w.u16(version);
      w.u16(uint16_t(n));
      w.bytes(chunk);
      continue;
    }
    Bytes inner(chunk.begin(), chunk.end());
    inner.push_back(type);
    uint8_t header[kRecordHeader] = {kApplicationData, 3, 3, uint8_t((inner.size() + 16) >> 8),
                                     uint8_t(inner.size() + 16)};
    w.bytes(header);
    if (auto r = wr_.aead->seal(nonce(wr_), header, inner, out); !r) return r;
    ++wr_.seq;
  } while (at < data.size());
  return success();
}

}  // namespace vantik::net::tls13
