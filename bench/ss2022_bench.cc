// The client's Shadowsocks work per byte, 2022 methods beside their AEAD
// (SIP004) counterparts, measured in the same run:
//  - one stream each way: the request stream sealed (upload) and a server's
//    response stream opened (download), written in 16 KiB pieces, as CPU
//    seconds per GB of payload;
//  - the header work: a new connection's first 100-byte request, in
//    microseconds of CPU;
//  - UDP: 1200-byte datagrams sealed and a server's replies opened, in CPU
//    per GB, for the 2022 methods both through a client session (its subkeys
//    derived once) and packet by packet with the ciphers made anew (the cost
//    the session saves).
//
// Usage: ss2022_bench RESULT-FILE
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/result.h"
#include "proxycore/protocol/shadowsocks/aead.h"
#include "proxycore/protocol/shadowsocks/ss2022.h"
#include "proxycore/protocol/shadowsocks/ss2022_udp.h"

using namespace vantik;
using namespace vantik::proxycore;
using namespace vantik::proxycore::shadowsocks;
using Bytes = std::vector<uint8_t>;

namespace {

// The stream length is a whole number of pieces, 134217728 / 16384 = 8192, so the loops below
// process exactly the bytes that perGB() divides by.
constexpr size_t kPiece = 16 * 1024;
constexpr size_t kStream = 128u << 20;  // payload bytes per stream
constexpr size_t kDatagram = 1200;
constexpr size_t kPackets = 40000;
constexpr int kConnections = 4000;

// CPU time of the whole process, not elapsed time, so waiting does not count but work on any other
// thread would.
double cpuNow() { return double(std::clock()) / CLOCKS_PER_SEC; }

// CPU seconds of f.
double cpu(const std::function<void()>& f) {
  const double start = cpuNow();
  f();
  return cpuNow() - start;
}

// A GB is 10^9 bytes here: 0.5 s for a stream of 134217728 bytes gives about 3.73 s per GB.
double perGB(double seconds, size_t bytes) { return seconds * 1e9 / double(bytes); }

// Ends the run before the report is written, so a failed codec call never turns into a figure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ss2022_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program. The value is moved out, so timed code does not pay for a
// copy of it.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
}

// Shared by both families, so their headers carry the same address.
const SocksAddr kDest{IPAddr::from4(0x17002D59u), "", 443};

// CPU seconds per GB, except header, which is microseconds per connection.
struct Figures {
  double up = 0, down = 0, header = 0, udp = 0, udpFresh = 0;
};

Figures aeadFigures(config::SsMethod method) {
  const Cipher cipher = must(Cipher::create(method, "bench password"), "cipher");
  const Bytes piece(kPiece, 0x5a);
  Figures f;
  // Upload: the client seals.
  f.up = perGB(cpu([&] {
                 // Making the encoder is inside the timing, but its cost is spread over the whole
                 // stream.
                 auto enc = must(TcpEncoder::create(cipher), "encoder");
                 Bytes out;
                 for (size_t sent = 0; sent < kStream; sent += kPiece) {
                   // clear() keeps the capacity, so later pieces reuse the buffer and the figure
                   // shows the codec rather than the allocator.
                   out.clear();
                   must(enc.encode(piece, out), "encode");
                 }
               }),
               kStream);
  // Download: the client opens what a server sealed.
  Bytes wire;
  {
    // The server's side is sealed outside cpu(), so that the download figure holds only the
    // opening.
    auto enc = must(TcpEncoder::create(cipher), "encoder");
    for (size_t sent = 0; sent < kStream; sent += kPiece) must(enc.encode(piece, wire), "encode");
  }
  f.down = perGB(cpu([&] {
                   TcpDecoder dec(cipher);
                   Bytes out;
                   for (size_t at = 0; at < wire.size(); at += kPiece + 34) {
                     out.clear();
                     // Slices of 16384 + 34 = 16418 bytes; the minimum trims the last one to what
                     // is left of the stream.
                     const size_t n = std::min(kPiece + 34, wire.size() - at);
                     must(dec.decode(std::span(wire).subspan(at, n), out), "decode");
                   }
                 }),
                 kStream);
  wire = {};
  // A new connection: the address and a first request.
  f.header = cpu([&] {
               for (int i = 0; i < kConnections; ++i) {
                 // A new encoder each time, so the setup of a connection is paid on every round. A
                 // total of 0.02 s would come out as 0.02 x 1e6 / 4000 = 5 us.
                 auto enc = must(TcpEncoder::create(cipher), "encoder");
                 Bytes out, addr;
                 // With these methods the address is simply the start of the stream, so it is
                 // encoded ahead of the request.
                 must(appendSocksAddr(addr, kDest), "address");
                 must(enc.encode(addr, out), "encode");
                 must(enc.encode(std::span(piece).first(100), out), "encode");
               }
             }) *
             1e6 / kConnections;
  // UDP: each packet with its own salt and subkey.
  const Bytes datagram(kDatagram, 0x33);
  f.udp = perGB(cpu([&] {
                  for (size_t i = 0; i < kPackets; ++i) {
                    // The packet functions take no direction here, so the client's own packet can
                    // be opened in place of a server's reply. Each round handles the payload
                    // twice, once sealed and once opened, which is why the divisor has the factor
                    // 2.
                    auto p = must(sealPacket(cipher, kDest, datagram), "seal");
                    must(openPacket(cipher, p), "open");
                  }
                }),
                2 * kPackets * kDatagram);
  // There is no session to save work with, so both figures are the same; the table prints a dash
  // for this one.
  f.udpFresh = f.udp;
  return f;
}

Figures figures2022(config::SsMethod method) {
  // The key must have exactly the method's length, unlike the password above, which can be of any
  // length.
  const std::string key(config::ssKeySize(method), 'k');
  const Keys2022 keys = must(Keys2022::create(method, {key}), "keys");
  const Bytes piece(kPiece, 0x5a);
  Figures f;
  f.up = perGB(cpu([&] {
                 // The encoder is given the destination and puts it into the header itself, so
                 // only payload is passed to encode().
                 auto enc = must(RequestEncoder::create(keys, kDest), "encoder");
                 Bytes out;
                 for (size_t sent = 0; sent < kStream; sent += kPiece) {
                   out.clear();
                   must(enc.encode(piece, out), "encode");
                 }
               }),
               kStream);
  // A 2022 response names the salt of the request it answers. The encoder and the decoder below
  // must therefore get the same one, or opening fails. Its length is that of the key.
  const Bytes requestSalt(keys.keySize(), 1);
  Bytes wire;
  {
    auto enc = must(ResponseEncoder::create(keys, requestSalt), "encoder");
    for (size_t sent = 0; sent < kStream; sent += kPiece) must(enc.encode(piece, wire), "encode");
  }
  f.down = perGB(cpu([&] {
                   StreamDecoder dec(keys, StreamDecoder::Role::Response, requestSalt);
                   Bytes out;
                   for (size_t at = 0; at < wire.size(); at += kPiece + 34) {
                     out.clear();
                     const size_t n = std::min(kPiece + 34, wire.size() - at);
                     must(dec.decode(std::span(wire).subspan(at, n), out), "decode");
                   }
                 }),
                 kStream);
  wire = {};
  f.header = cpu([&] {
               for (int i = 0; i < kConnections; ++i) {
                 auto enc = must(RequestEncoder::create(keys, kDest), "encoder");
                 Bytes out;
                 // A single call, as the destination is already in the encoder; the AEAD version
                 // needs two for the same content.
                 must(enc.encode(std::span(piece).first(100), out), "encode");
               }
             }) *
             1e6 / kConnections;
  // UDP replies of one server session to one client session.
  const Bytes datagram(kDatagram, 0x33);
  // Created outside the timing, so udp shows the running cost of a session and not its setup.
  auto client = must(ClientSession::create(keys), "session");
  std::vector<Bytes> replies;
  PacketFields pf;
  pf.sessionId = 99;
  // The session accepts only replies addressed to it, so they must carry its own id.
  pf.clientSessionId = client.sessionId();
  // Packets carry a time that the receiver checks against its clock, so a fixed value would not
  // do.
  pf.timestamp = systemUnixTime();
  for (size_t i = 0; i < kPackets; ++i) {
    // Each reply needs its own number, because a session refuses one it has already seen. The
    // replies can therefore go through client.open() only once.
    pf.packetId = i;
    replies.push_back(must(sealPacket2022(keys, true, pf, kDest, datagram), "reply"));
  }
  f.udp = perGB(cpu([&] {
                  for (size_t i = 0; i < kPackets; ++i) {
                    must(client.seal(kDest, datagram), "seal");
                    must(client.open(replies[i]), "open");
                  }
                }),
                2 * kPackets * kDatagram);
  // A packet from the client names no client session besides its own, so that field stays unset.
  PacketFields own;
  own.sessionId = client.sessionId();
  own.timestamp = pf.timestamp;
  f.udpFresh = perGB(cpu([&] {
                       for (size_t i = 0; i < kPackets; ++i) {
                         own.packetId = i;
                         must(sealPacket2022(keys, false, own, kDest, datagram), "seal");
                         // The same replies can be opened again here because this function is
                         // given only the keys and no session that remembers numbers. The flag
                         // true marks the direction from server to client, as it did when they
                         // were sealed.
                         must(openPacket2022(keys, true, replies[i]), "open");
                       }
                     }),
                     2 * kPackets * kDatagram);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ss2022_bench RESULT-FILE\n");
    return 2;
  }
  struct Pair {
    const char* aeadName;
    config::SsMethod aead;
    const char* name2022;
    config::SsMethod m2022;
  };
  // Each pair shares its cipher, so the ratios show what the 2022 format adds or saves.
  const Pair pairs[] = {
      {"aes-128-gcm", config::SsMethod::Aes128Gcm, "2022-blake3-aes-128-gcm",
       config::SsMethod::Blake3Aes128Gcm},
      {"aes-256-gcm", config::SsMethod::Aes256Gcm, "2022-blake3-aes-256-gcm",
       config::SsMethod::Blake3Aes256Gcm},
      {"chacha20-ietf-poly1305", config::SsMethod::ChaCha20Poly1305,
       "2022-blake3-chacha20-poly1305", config::SsMethod::Blake3ChaCha20Poly1305},
  };
  std::string report =
      "method                          up s/GB  down s/GB  conn us  udp s/GB  udp-fresh s/GB"
      "  (ratio up/down/udp vs AEAD)\n";
  vantik::bench::ResultWriter results(argv[1], "ss2022_bench");
  for (const Pair& p : pairs) {
    const Figures a = aeadFigures(p.aead);
    const Figures b = figures2022(p.m2022);
    for (const auto& [id, label, unit, ours, base] :
         {std::tuple{"up_cpu_s_per_gb", "codec CPU per GB up", "s/GB", b.up, a.up},
          {"down_cpu_s_per_gb", "codec CPU per GB down", "s/GB", b.down, a.down},
          {"conn_us", "codec CPU per connection header", "us", b.header, a.header},
          {"udp_cpu_s_per_gb", "UDP codec CPU per GB", "s/GB", b.udp, a.udp}}) {
      // Gives names such as ss2022.conn_us.2022-blake3-aes-128-gcm. The baseline is the AEAD
      // figure of the same run, so the machine's speed largely cancels out.
      results.add({.measure = std::string("ss2022.") + id + "." + p.name2022,
                   .label = std::string(p.name2022) + " " + label,
                   .value = ours,
                   .unit = unit,
                   .baseline = base,
                   .baselineName = p.aeadName,
                   .lowerIsBetter = true});
    }
    char line[256];
    std::snprintf(line, sizeof line, "%-30s %9.3f %10.3f %8.2f %9.3f %15s\n", p.aeadName, a.up,
                  a.down, a.header, a.udp, "-");
    report += line;
    // The ratios are 2022 over AEAD, so 0.6 against 0.5 prints 1.20 and means 20 percent more CPU.
    std::snprintf(line, sizeof line,
                  "%-30s %9.3f %10.3f %8.2f %9.3f %15.3f  (%.2f / %.2f / %.2f)\n", p.name2022, b.up,
                  b.down, b.header, b.udp, b.udpFresh, b.up / a.up, b.down / a.down, b.udp / a.udp);
    report += line;
  }
  std::fputs(report.c_str(), stdout);
  std::ofstream(argv[1]) << report;
  return 0;
}
