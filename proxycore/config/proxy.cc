#include "proxycore/config/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace vantik::proxycore::config {

namespace {

// The fingerprint names: the short names, the random choices, and the
// versioned layouts.
constexpr std::string_view kFingerprints[] = {"chrome",
                                              "firefox",
                                              "safari",
                                              "ios",
                                              "android",
                                              "edge",
                                              "360",
                                              "qq",
                                              "random",
                                              "randomized",
                                              "randomizednoalpn",
                                              "hellofirefox_99",
                                              "hellofirefox_102",
                                              "hellofirefox_105",
                                              "hellofirefox_120",
                                              "hellochrome_83",
                                              "hellochrome_87",
                                              "hellochrome_96",
                                              "hellochrome_100",
                                              "hellochrome_102",
                                              "hellochrome_106_shuffle",
                                              "hellochrome_120",
                                              "hellochrome_131",
                                              "helloios_13",
                                              "helloios_14",
                                              "helloedge_85",
                                              "helloedge_106",
                                              "hellosafari_16_0",
                                              "hello360_11_0",
                                              "helloqq_11_1",
                                              "hellorandomized",
                                              "hellorandomizedalpn",
                                              "hellorandomizednoalpn",
                                              "hellofirefox_auto",
                                              "hellofirefox_55",
                                              "hellofirefox_56",
                                              "hellofirefox_63",
                                              "hellofirefox_65",
                                              "hellochrome_auto",
                                              "hellochrome_58",
                                              "hellochrome_62",
                                              "hellochrome_70",
                                              "hellochrome_72",
                                              "helloios_auto",
                                              "helloios_11_1",
                                              "helloios_12_1",
                                              "helloandroid_11_okhttp",
                                              "helloedge_auto",
                                              "hellosafari_auto",
                                              "hello360_auto",
                                              "hello360_7_5",
                                              "helloqq_auto",
                                              "hellochrome_100_psk",
                                              "hellochrome_112_psk_shuf",
                                              "hellochrome_114_padding_psk_shuf",
                                              "hellochrome_115_pq",
                                              "hellochrome_115_pq_psk",
                                              "hellochrome_120_pq"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

Result<IPAddr> serverAddress(const Node& n) {
  auto text = n.string();
  if (!text.ok()) return text.error();
  auto addr = parseAddr(*text);
  if (!addr.ok()) return n.fail(format("%q is not an IP address", *text));
  return *addr;
}

// The one server object of a proxy outbound's list.
Result<Node> onlyServer(const Node& outbound, std::string_view list) {
  Node servers = outbound["settings"][list];
  auto arr = servers.array();
  if (!arr.ok()) return arr.error();
  if ((*arr)->size() != 1) return servers.fail("must hold exactly one server");
  Node server = servers.at(0);
  if (auto o = server.object(); !o.ok()) return o.error();
  return server;
}

Result<void> loadStream(const Node& outbound) {
  Node stream = outbound["streamSettings"];
  if (auto o = stream.object(); !o.ok()) return o.error();
  auto network = stream["network"].stringOr("tcp");
  if (!network.ok()) return network.error();
  if (*network != "tcp" && *network != "raw") {
    return stream["network"].fail(format("%q is not supported (only \"tcp\")", *network));
  }
  auto security = stream["security"].string();
  if (!security.ok()) return security.error();
  if (*security != "reality") {
    return stream["security"].fail(format("%q is not supported (only \"reality\")", *security));
  }
  return success();
}

Result<RealitySettings> loadReality(const Node& r) {
  RealitySettings out;
  if (auto o = r.object(); !o.ok()) return o.error();

  auto name = r["serverName"].stringOr("");
  if (!name.ok()) return name.error();
  out.serverName = *name;

  auto fp = r["fingerprint"].stringOr("chrome");
  if (!fp.ok()) return fp.error();
  out.fingerprint = toLowerAscii(fp->empty() ? std::string("chrome") : *fp);
  if (!isFingerprintName(out.fingerprint)) {
    return r["fingerprint"].fail(format("%q is not a known fingerprint", *fp));
  }

  auto pbk = r["publicKey"].string();
  if (!pbk.ok()) return pbk.error();
  auto key = base64::decode(*pbk, base64::Alphabet::UrlSafe, false);
  if (!key.ok() || key->size() != 32 || pbk->find_first_of("\r\n") != std::string::npos) {
    return r["publicKey"].fail(
        "must be 32 bytes in URL-safe base64 without padding (an X25519 public key)");
  }
  std::memcpy(out.publicKey.data(), key->data(), 32);

  auto sid = r["shortId"].stringOr("");
  if (!sid.ok()) return sid.error();
  if (sid->size() > 16 || sid->size() % 2 != 0) {
    return r["shortId"].fail("must be an even number of hexadecimal digits, at most 16");
  }
  for (size_t i = 0; i < sid->size(); i += 2) {
    int hi = hexValue((*sid)[i]), lo = hexValue((*sid)[i + 1]);
    if (hi < 0 || lo < 0) return r["shortId"].fail("must hold hexadecimal digits only");
    out.shortId[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }

  auto spx = r["spiderX"].stringOr("/");
  if (!spx.ok()) return spx.error();
  if (auto p = parseSpiderX(*spx, out); !p.ok()) return r["spiderX"].fail(p.error().message());
  return out;
}

// One crawl number or range: "a" or "a-b", decimal.
bool parseCrawlPair(std::string_view v, int64_t& a, int64_t& b) {
  auto number = [](std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 9) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) {
    if (!number(v, a)) return false;
    b = a;
    return true;
  }
  return number(v.substr(0, dash), a) && number(v.substr(dash + 1), b);
}

}  // namespace

bool isFingerprintName(std::string_view name) {
  return std::find(std::begin(kFingerprints), std::end(kFingerprints), name) !=
         std::end(kFingerprints);
}

Result<void> parseSpiderX(std::string_view spx, RealitySettings& out) {
  if (spx.empty() || spx[0] != '/') return Error("must begin with \"/\"");
  size_t q = spx.find('?');
  std::string path(spx.substr(0, q));
  std::string rest;
  if (q != std::string_view::npos) {
    std::string_view query = spx.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      static constexpr std::string_view kKeys = "pctir";
      size_t slot = key.size() == 1 ? kKeys.find(key[0]) : std::string_view::npos;
      if (slot == std::string_view::npos) {
        if (!pair.empty()) rest += (rest.empty() ? "" : "&") + std::string(pair);
        continue;
      }
      std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      if (!parseCrawlPair(value, out.crawl[slot * 2], out.crawl[slot * 2 + 1])) {
        return Error(
            format("the crawl parameter %s=%q is not a number or a range a-b", key, value));
      }
    }
  }
  out.spiderPath = rest.empty() ? path : path + "?" + rest;
  return success();
}

Result<std::array<uint8_t, 16>> vlessUserId(std::string_view id) {
  std::array<uint8_t, 16> out{};
  if (id.size() >= 32 && id.size() <= 36) {
    static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
    size_t pos = 0, nibble = 0;
    for (size_t g : kGroups) {
      if (pos < id.size() && id[pos] == '-') ++pos;
      for (size_t i = 0; i < g; ++i, ++pos, ++nibble) {
        int v = pos < id.size() ? hexValue(id[pos]) : -1;
        if (v < 0) return Error("is not a valid UUID");
        out[nibble / 2] = static_cast<uint8_t>(out[nibble / 2] | (nibble % 2 ? v : v << 4));
      }
    }
    if (pos != id.size()) return Error("is not a valid UUID");
    return out;
  }
  if (id.empty() || id.size() > 30) {
    return Error("must be a UUID or a text of 1 to 30 bytes");
  }
  std::string input(16, '\0');
  input.append(id);
  std::string h = digest(EVP_sha1(), input);
  std::memcpy(out.data(), h.data(), 16);
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x50);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

Result<SsMethod> ssMethodByName(std::string_view name) {
  std::string m = toLowerAscii(name);
  if (m == "aes-128-gcm") return SsMethod::Aes128Gcm;
  if (m == "aes-256-gcm") return SsMethod::Aes256Gcm;
  if (m == "chacha20-poly1305" || m == "chacha20-ietf-poly1305") return SsMethod::ChaCha20Poly1305;
  if (m == "xchacha20-poly1305" || m == "xchacha20-ietf-poly1305") {
    return SsMethod::XChaCha20Poly1305;
  }
  if (m == "2022-blake3-aes-128-gcm") return SsMethod::Blake3Aes128Gcm;
  if (m == "2022-blake3-aes-256-gcm") return SsMethod::Blake3Aes256Gcm;
  if (m == "2022-blake3-chacha20-poly1305") return SsMethod::Blake3ChaCha20Poly1305;
  return errorf("the Shadowsocks method %q is not supported", m);
}

Result<std::vector<std::string>> ss2022Keys(SsMethod method, std::string_view password) {
  const size_t size = ssKeySize(method);
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    size_t colon = password.find(':', start);
    std::string_view part = password.substr(start, colon - start);
    auto key = base64::decode(part, base64::Alphabet::Standard, true);
    if (!key.ok() || part.find_first_of("\r\n") != std::string_view::npos) {
      return Error("each key must be standard base64 with padding");
    }
    if (key->size() < size) {
      return errorf("a key decodes to %d bytes; this method needs %d", key->size(), size);
    }
    if (key->size() > size) *key = digest(EVP_sha256(), *key).substr(0, size);
    keys.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (method == SsMethod::Blake3ChaCha20Poly1305 && keys.size() != 1) {
    return Error("this method takes exactly one key");
  }
  return keys;
}

Result<VlessServer> loadVless(const Node& outbound) {
  VlessServer out;
  auto server = onlyServer(outbound, "vnext");
  if (!server.ok()) return server.error();
  const Node& s = *server;
  auto addr = serverAddress(s["address"]);
  if (!addr.ok()) return addr.error();
  out.address = *addr;
  auto port = s["port"].integer(1, 65535);
  if (!port.ok()) return port.error();
  out.port = static_cast<uint16_t>(*port);

  Node users = s["users"];
  auto list = users.array();
  if (!list.ok()) return list.error();
  if ((*list)->size() != 1) return users.fail("must hold exactly one user");
  Node user = users.at(0);
  if (auto o = user.object(); !o.ok()) return o.error();
  auto id = user["id"].string();
  if (!id.ok()) return id.error();
  auto uid = vlessUserId(*id);
  if (!uid.ok()) return user["id"].fail(uid.error().message());
  out.id = *uid;
  auto encryption = user["encryption"].stringOr("none");
  if (!encryption.ok()) return encryption.error();
  if (*encryption != "none") return user["encryption"].fail("must be \"none\"");
  auto flow = user["flow"].stringOr("");
  if (!flow.ok()) return flow.error();
  if (flow->empty()) {
    out.flow = Flow::None;
  } else if (*flow == "xtls-rprx-vision") {
    out.flow = Flow::Vision;
  } else if (*flow == "xtls-rprx-vision-udp443") {
    out.flow = Flow::VisionUdp443;
  } else {
    return user["flow"].fail(format("%q is not a supported flow", *flow));
  }

  if (auto r = loadStream(outbound); !r.ok()) return r.error();
  auto reality = loadReality(outbound["streamSettings"]["realitySettings"]);
  if (!reality.ok()) return reality.error();
  out.reality = std::move(*reality);
  return out;
}

Result<ShadowsocksServer> loadShadowsocks(const Node& outbound) {
  ShadowsocksServer out;
  auto server = onlyServer(outbound, "servers");
  if (!server.ok()) return server.error();
  const Node& s = *server;
  auto addr = serverAddress(s["address"]);
  if (!addr.ok()) return addr.error();
  out.address = *addr;
  auto port = s["port"].integer(1, 65535);
  if (!port.ok()) return port.error();
  out.port = static_cast<uint16_t>(*port);

  auto name = s["method"].string();
  if (!name.ok()) return name.error();
  auto method = ssMethodByName(*name);
  if (!method.ok()) return s["method"].fail(method.error().message());
  out.method = *method;

  auto password = s["password"].string();
  if (!password.ok()) return password.error();
  if (password->empty()) return s["password"].fail("must not be empty");
  out.password = *password;
  if (isSs2022(out.method)) {
    auto keys = ss2022Keys(out.method, out.password);
    if (!keys.ok()) return s["password"].fail(keys.error().message());
    out.keys = std::move(*keys);
  }
  return out;
}

}  // namespace vantik::proxycore::config
