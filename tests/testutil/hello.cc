#include "tests/testutil/hello.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "net/tls13/crypto.h"

namespace vantik::testutil {

using namespace net::tls13;

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string hex4(uint16_t v) {
  char b[5];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

const Bytes* Hello::ext(uint16_t t) const {
  for (const auto& [k, v] : extensions) {
    if (k == t) return &v;
  }
  return nullptr;
}

std::vector<uint16_t> u16s(ByteView b) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(uint16_t(b[i] << 8 | b[i + 1]));
  return out;
}

Hello parseHello(ByteView message) {
  Hello h;
  h.message.assign(message.begin(), message.end());
  Reader r(message.subspan(4));
  uint16_t v;
  ByteView random, sid, suites, comp, exts;
  h.parsed = r.u16(v) && r.bytes(32, random) && r.vec8(sid) && r.vec16(suites) && r.vec8(comp) &&
             r.vec16(exts) && r.empty();
  h.sessionId.assign(sid.begin(), sid.end());
  h.suites = u16s(suites);
  Reader er(exts);
  while (!er.empty()) {
    uint16_t t;
    ByteView body;
    if (!er.u16(t) || !er.vec16(body)) break;
    h.extensions.emplace_back(t, Bytes(body.begin(), body.end()));
  }
  return h;
}

// The handshake message out of the records of a captured line.
Hello parseRecords(const std::string& hexLine) {
  Bytes raw;
  for (size_t i = 0; i + 1 < hexLine.size(); i += 2) {
    raw.push_back(uint8_t(std::stoi(hexLine.substr(i, 2), nullptr, 16)));
  }
  Bytes msg;
  for (size_t at = 0; at + 5 <= raw.size();) {
    size_t n = size_t(raw[at + 3]) << 8 | raw[at + 4];
    msg.insert(msg.end(), raw.begin() + long(at + 5), raw.begin() + long(at + 5 + n));
    at += 5 + n;
  }
  Hello h = parseHello(msg);
  h.recordVersion = uint16_t(raw[1] << 8 | raw[2]);
  return h;
}

std::vector<Hello> loadCaptures(const std::string& path) {
  std::ifstream f(path);
  std::vector<Hello> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(parseRecords(line));
  }
  return out;
}

namespace {

std::string sha12(const std::string& s) {
  Bytes d = digest(HashKind::Sha256, asBytes(s));
  std::string out;
  for (int i = 0; i < 6; ++i) out += hex4(d[size_t(i)]).substr(2);
  return out;
}

}  // namespace

std::string ja4Of(bool tls13, bool sni, std::vector<uint16_t> suites, std::vector<uint16_t> exts,
                  const std::string& firstAlpn, const std::vector<uint16_t>& sigs) {
  std::erase_if(suites, isGrease);
  std::erase_if(exts, isGrease);
  std::string alpn = "00";
  if (!firstAlpn.empty()) alpn = {firstAlpn.front(), firstAlpn.back()};
  char head[32];
  snprintf(head, sizeof head, "t%s%c%02zu%02zu%s", tls13 ? "13" : "12", sni ? 'd' : 'i',
           std::min<size_t>(suites.size(), 99), std::min<size_t>(exts.size(), 99), alpn.c_str());
  std::sort(suites.begin(), suites.end());
  std::string a;
  for (uint16_t s : suites) a += (a.empty() ? "" : ",") + hex4(s);
  std::vector<uint16_t> sorted;
  for (uint16_t t : exts) {
    if (t != 0x0000 && t != 0x0010) sorted.push_back(t);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string b;
  for (uint16_t t : sorted) b += (b.empty() ? "" : ",") + hex4(t);
  std::string sigText;
  for (uint16_t v : sigs) {
    if (!isGrease(v)) sigText += (sigText.empty() ? "" : ",") + hex4(v);
  }
  if (!sigText.empty()) b += "_" + sigText;
  return std::string(head) + "_" + sha12(a) + "_" + sha12(b);
}

std::string ja4(const Hello& h) {
  std::vector<uint16_t> exts;
  for (const auto& [t, b] : h.extensions) exts.push_back(t);
  bool tls13 = false;
  if (const Bytes* sv = h.ext(0x002b); sv && !sv->empty()) {
    for (uint16_t v : u16s(ByteView(*sv).subspan(1))) tls13 = tls13 || v == 0x0304;
  }
  std::string alpn;
  if (const Bytes* a = h.ext(0x0010); a && a->size() > 3) {
    alpn.assign(a->begin() + 3, a->begin() + 3 + (*a)[2]);
  }
  std::vector<uint16_t> sigs;
  if (const Bytes* s = h.ext(0x000d); s && s->size() >= 2) sigs = u16s(ByteView(*s).subspan(2));
  return ja4Of(tls13, h.ext(0) != nullptr, h.suites, exts, alpn, sigs);
}

namespace {

// An extension body with the parts drawn per connection set aside.
std::string shape(uint16_t type, const Bytes& body) {
  auto greased = [&](size_t prefix) {
    std::string s = "list";
    for (uint16_t v : u16s(ByteView(body).subspan(prefix)))
      s += " " + (isGrease(v) ? "G" : hex4(v));
    return s;
  };
  switch (type) {
    case 0x000a:
    case 0x000d:
      return greased(2);
    case 0x002b:
      return greased(1);
    case 0x0033: {  // groups and share lengths
      std::string s = "shares";
      Reader r(ByteView(body).subspan(2));
      while (!r.empty()) {
        uint16_t g;
        ByteView k;
        if (!r.u16(g) || !r.vec16(k)) return "bad";
        s += " " + (isGrease(g) ? "G" : hex4(g)) + ":" + std::to_string(k.size());
      }
      return s;
    }
    case 0xfe0d:  // outer type and KDF; the AEAD and lengths are checked apart
      return "ech " + hex4(body[0]) + hex4(uint16_t(body[1] << 8 | body[2]));
    default: {
      std::string s;
      for (uint8_t c : body) s += hex4(c).substr(2);
      return s;
    }
  }
}

}  // namespace

std::map<std::string, std::string> shapes(const Hello& h) {
  std::map<std::string, std::string> m;
  int greaseExt = 0;
  for (const auto& [t, b] : h.extensions) {
    std::string key = isGrease(t) ? "G" + std::to_string(greaseExt++) : hex4(t);
    m[key] = isGrease(t) ? std::to_string(b.size()) : shape(t, b);
  }
  return m;
}

std::vector<std::string> order(const Hello& h) {
  std::vector<std::string> o;
  for (const auto& [t, b] : h.extensions) o.push_back(isGrease(t) ? "G" : hex4(t));
  return o;
}
}  // namespace vantik::testutil
