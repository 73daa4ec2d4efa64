#include <algorithm>
#include <random>

#include "net/tls13/crypto.h"
#include "net/tls13/layout.h"

namespace vantik::net::tls13 {
namespace {

enum GreaseSlot { kSlotSuite, kSlotGroup, kSlotVersion, kSlotSig, kSlotExt1, kSlotExt2 };

uint16_t greaseValue(uint8_t r) {
  uint8_t n = uint8_t((r & 0x0f) << 4 | 0x0a);
  return uint16_t(n << 8 | n);
}

size_t drawIndex(size_t n) {
  Bytes r = randomBytes(4);
  uint32_t v = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
  return n == 0 ? 0 : v % n;
}

}  // namespace

HelloBuilder::HelloBuilder(const Layout& layout, HelloOptions options)
    : layout_(layout), opt_(std::move(options)) {
  alpn_ = opt_.alpn.empty() ? layout_.alpn : opt_.alpn;
  random_ = randomBytes(32);
  Bytes g = randomBytes(8);
  for (int i = 0; i < 8; ++i) grease_[i] = greaseValue(g[size_t(i)]);
  if (grease_[kSlotExt2] == grease_[kSlotExt1]) grease_[kSlotExt2] ^= 0x1010;
  order_ = layout_.extensions;
  if (layout_.shuffle) {
    std::vector<size_t> movable;
    for (size_t i = 0; i < order_.size(); ++i) {
      uint16_t t = order_[i];
      if (t != kGrease && t != kExtPadding && t != kExtPreSharedKey) movable.push_back(i);
    }
    std::vector<uint16_t> vals;
    for (size_t i : movable) vals.push_back(order_[i]);
    for (size_t i = vals.size(); i > 1; --i) std::swap(vals[i - 1], vals[drawIndex(i)]);
    for (size_t k = 0; k < movable.size(); ++k) order_[movable[k]] = vals[k];
  }
  if (std::find(order_.begin(), order_.end(), kExtEchOuter) != order_.end() &&
      !layout_.echPayloadLengths.empty()) {
    Writer w(echBody_);
    w.u8(0);        // outer
    w.u16(0x0001);  // HKDF-SHA256
    w.u16(layout_.echAeads.empty() ? 0x0001 : layout_.echAeads[drawIndex(layout_.echAeads.size())]);
    w.bytes(randomBytes(1));  // config_id
    auto e = w.open(2);
    w.bytes(randomBytes(32));  // enc: an X25519 public key's length
    w.close(e);
    auto p = w.open(2);
    w.bytes(randomBytes(layout_.echPayloadLengths[drawIndex(layout_.echPayloadLengths.size())]));
    w.close(p);
  }
}

bool HelloBuilder::offersSignature(uint16_t s) const {
  const auto& v = layout_.signatureAlgorithms;
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool HelloBuilder::offersSuite(uint16_t s) const {
  const auto& v = layout_.cipherSuites;
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool HelloBuilder::offersGroup(uint16_t g) const {
  const auto& v = layout_.groups;
  return g != kGrease && std::find(v.begin(), v.end(), g) != v.end();
}
bool HelloBuilder::offersExtension(uint16_t t) const {
  if (t == kExtServerName && opt_.serverName.empty()) return false;
  return t != kGrease && std::find(order_.begin(), order_.end(), t) != order_.end();
}

Result<Bytes> HelloBuilder::first(const KeyShareFactory& factory,
                                  std::vector<std::unique_ptr<KeyShare>>& shares) {
  shares.clear();
  std::vector<const KeyShare*> view;
  for (uint16_t g : layout_.keyShares) {
    if (g == kGrease) {
      view.push_back(nullptr);
      continue;
    }
    auto s = factory ? factory(g) : makeKeyShare(g);
    if (!s) return s.error();
    view.push_back(s->get());
    shares.push_back(std::move(*s));
  }
  return serialize(view, {});
}

Result<Bytes> HelloBuilder::retry(const KeyShare& share, ByteView cookie) {
  return serialize({&share}, cookie);
}

void HelloBuilder::extensionBody(uint16_t type, const std::vector<const KeyShare*>& shares,
                                 ByteView cookie, Writer& w) const {
  auto list16 = [&](const std::vector<uint16_t>& v, uint16_t g, int width) {
    auto m = w.open(width);
    for (uint16_t x : v) w.u16(x == kGrease ? g : x);
    w.close(m);
  };
  auto names = [&](const std::vector<std::string>& v) {
    auto m = w.open(2);
    for (const auto& s : v) {
      auto n = w.open(1);
      w.text(s);
      w.close(n);
    }
    w.close(m);
  };
  for (const auto& [t, body] : layout_.fixedBodies) {
    if (t == type) return w.bytes(body);
  }
  switch (type) {
    case kExtServerName: {
      auto l = w.open(2);
      w.u8(0);
      auto n = w.open(2);
      w.text(opt_.serverName);
      w.close(n);
      w.close(l);
      break;
    }
    case kExtStatusRequest:
      w.bytes(std::array<uint8_t, 5>{1, 0, 0, 0, 0});
      break;
    case kExtSupportedGroups:
      list16(layout_.groups, grease(kSlotGroup), 2);
      break;
    case kExtEcPointFormats:
      w.bytes(std::array<uint8_t, 2>{1, 0});
      break;
    case kExtSignatureAlgorithms:
      list16(layout_.signatureAlgorithms, grease(kSlotSig), 2);
      break;
    case kExtAlpn:
      names(alpn_);
      break;
    case kExtCompressCertificate:
      list16(layout_.certCompression, 0, 1);
      break;
    case kExtRecordSizeLimit:
      w.u16(layout_.recordSizeLimit);
      break;
    case kExtDelegatedCredentials:
      list16(layout_.delegatedCredentials, 0, 2);
      break;
    case kExtSupportedVersions:
      list16(layout_.versions, grease(kSlotVersion), 1);
      break;
    case kExtCookie: {
      auto c = w.open(2);
      w.bytes(cookie);
      w.close(c);
      break;
    }
    case kExtPskKeyExchangeModes: {
      auto m = w.open(1);
      w.bytes(layout_.pskModes);
      w.close(m);
      break;
    }
    case kExtKeyShare: {
      auto l = w.open(2);
      for (const KeyShare* s : shares) {
        w.u16(s ? s->group() : grease(kSlotGroup));
        auto k = w.open(2);
        if (s) {
          w.bytes(s->publicShare());
        } else {
          w.u8(0);
        }
        w.close(k);
      }
      w.close(l);
      break;
    }
    case kExtAlps:
    case kExtAlpsOld:
      names(layout_.alps);
      break;
    case kExtEchOuter:
      w.bytes(echBody_);
      break;
    case kExtRenegotiationInfo:
      w.u8(0);
      break;
    default:
      break;  // empty body: extended_master_secret, SCT, session_ticket
  }
}

Bytes HelloBuilder::serialize(const std::vector<const KeyShare*>& shares, ByteView cookie) const {
  auto build = [&](size_t padLen) {
    Bytes out;
    Writer w(out);
    w.u8(1);
    auto msg = w.open(3);
    w.u16(0x0303);
    w.bytes(random_);
    auto sid = w.open(1);
    w.bytes(opt_.sessionId);
    w.close(sid);
    auto cs = w.open(2);
    for (uint16_t s : layout_.cipherSuites) w.u16(s == kGrease ? grease(kSlotSuite) : s);
    w.close(cs);
    w.bytes(std::array<uint8_t, 2>{1, 0});
    auto exts = w.open(2);
    bool firstGrease = true;
    for (uint16_t t : order_) {
      if (t == kGrease) {
        w.u16(grease(firstGrease ? kSlotExt1 : kSlotExt2));
        w.u16(firstGrease ? 0 : 1);
        if (!firstGrease) w.u8(0);
        firstGrease = false;
        continue;
      }
      if (t == kExtServerName && opt_.serverName.empty()) continue;
      if (t == kExtPadding) {
        if (padLen == 0) continue;
        w.u16(t);
        auto b = w.open(2);
        w.bytes(Bytes(padLen - 1, 0));
        w.close(b);
        continue;
      }
      w.u16(t);
      auto b = w.open(2);
      extensionBody(t, shares, cookie, w);
      w.close(b);
      if (t == kExtKeyShare && !cookie.empty()) {
        w.u16(kExtCookie);
        auto c = w.open(2);
        extensionBody(kExtCookie, shares, cookie, w);
        w.close(c);
      }
    }
    w.close(exts);
    w.close(msg);
    return out;
  };
  Bytes out = build(0);
  // Padding (RFC 7685) where the layout has it: a hello of 256 to 511 bytes
  // is brought to 512.
  if (std::find(order_.begin(), order_.end(), kExtPadding) != order_.end() && out.size() >= 256 &&
      out.size() < 512) {
    size_t pad = 512 - out.size();
    pad = pad >= 5 ? pad - 4 : 1;
    out = build(pad + 1);
  }
  return out;
}

}  // namespace vantik::net::tls13
