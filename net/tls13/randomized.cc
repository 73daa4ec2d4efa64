// Randomized ClientHello layouts: every choice (GREASE or none, the suites
// and their order, the groups and key shares, the optional extensions and
// the extension order) is drawn from a seed. What a TLS 1.3 server needs is
// always there; P-256 is never the first key share.
#include <algorithm>
#include <random>

#include "net/tls13/layout.h"

namespace vantik::net::tls13 {

Layout randomizedLayout(uint64_t seed, bool alpn) {
  std::mt19937_64 rng(seed);
  auto coin = [&] { return (rng() & 1) != 0; };
  Layout l;
  l.note = "drawn from a per-process seed";
  l.provenance = Provenance::Inferred;
  const bool grease = coin();

  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::shuffle(tls13.begin(), tls13.end(), rng);
  std::vector<uint16_t> tls12;
  for (uint16_t s : {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d,
                     0x002f, 0x0035}) {
    if (rng() % 4 != 0) tls12.push_back(s);
  }
  std::shuffle(tls12.begin(), tls12.end(), rng);
  if (grease) l.cipherSuites.push_back(kGrease);
  l.cipherSuites.insert(l.cipherSuites.end(), tls13.begin(), tls13.end());
  l.cipherSuites.insert(l.cipherSuites.end(), tls12.begin(), tls12.end());

  // Key shares: X25519 alone, after X25519MLKEM768, or before P-256.
  std::vector<uint16_t> shares;
  switch (rng() % 3) {
    case 0:
      shares = {kX25519};
      break;
    case 1:
      shares = {kX25519MlKem768, kX25519};
      break;
    default:
      shares = {kX25519, kSecp256r1};
      break;
  }
  std::vector<uint16_t> groups = shares;
  std::vector<uint16_t> rest;
  for (uint16_t g : {uint16_t(kX25519), uint16_t(kSecp256r1), uint16_t(kSecp384r1)}) {
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) rest.push_back(g);
  }
  std::shuffle(rest.begin(), rest.end(), rng);
  groups.insert(groups.end(), rest.begin(), rest.end());
  if (grease) {
    groups.insert(groups.begin(), kGrease);
    shares.insert(shares.begin(), kGrease);
  }
  l.groups = groups;
  l.keyShares = shares;
  l.versions = grease ? std::vector<uint16_t>{kGrease, 0x0304, 0x0303}
                      : std::vector<uint16_t>{0x0304, 0x0303};
  l.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  std::shuffle(l.signatureAlgorithms.begin(), l.signatureAlgorithms.end(), rng);
  l.pskModes = {1};

  std::vector<uint16_t> exts = {kExtServerName,
                                kExtSupportedGroups,
                                kExtSignatureAlgorithms,
                                kExtSupportedVersions,
                                kExtKeyShare,
                                kExtPskKeyExchangeModes,
                                kExtEcPointFormats,
                                kExtExtendedMasterSecret,
                                kExtRenegotiationInfo};
  if (alpn) {
    exts.push_back(kExtAlpn);
    l.alpn = {"h2", "http/1.1"};
  }
  if (coin()) exts.push_back(kExtSessionTicket);
  if (coin()) exts.push_back(kExtStatusRequest);
  if (coin()) exts.push_back(kExtSct);
  if (coin()) {
    exts.push_back(kExtCompressCertificate);
    l.certCompression = {0x0002};
  }
  std::shuffle(exts.begin(), exts.end(), rng);
  if (grease) {
    exts.insert(exts.begin(), kGrease);
    exts.push_back(kGrease);
  }
  if (coin()) exts.push_back(kExtPadding);
  l.extensions = exts;
  return l;
}

}  // namespace vantik::net::tls13
