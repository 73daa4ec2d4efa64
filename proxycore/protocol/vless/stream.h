// One VLESS connection as a Stream (command 1) or a packet exchange
// (commands 2 and 3) over the REALITY session to the server.
//
// The request header is held back until the first payload is written, up to
// kFirstPayloadWait, so that header and first payload leave in one write; if
// nothing comes in that time the header goes alone. The response header is
// read and checked before any payload is handed up; a bad one resets the
// stream.
//
// UDP: each datagram is framed as its command says; one that cannot be framed
// (empty, too long) or that finds more than kPacketBacklog bytes still waiting
// for the server is dropped.
//
// Threads: loop thread only (see proxycore/stack/flow.h).
#pragma once

#include <memory>
#include <vector>

#include "net/loop.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/protocol/vless/wire.h"

namespace vantik::proxycore::vless {

inline constexpr Duration kFirstPayloadWait = std::chrono::milliseconds(500);
inline constexpr size_t kPacketBacklog = 256 * 1024;

// header: the request header (requestHeader). The inner stream is the
// session to the server.
std::unique_ptr<Stream> wrapStream(net::EventLoop& loop, std::unique_ptr<Stream> inner,
                                   std::vector<uint8_t> header);

// command is Udp or Mux; destination is the flow's.
std::unique_ptr<PacketConn> wrapPackets(net::EventLoop& loop, std::unique_ptr<Stream> inner,
                                        std::vector<uint8_t> header, Command command,
                                        const Endpoint& destination);

// The same over a VLESS stream that already carries the header (the Vision
// stream of visionstream.h).
std::unique_ptr<PacketConn> packetsOver(std::unique_ptr<Stream> stream, Command command,
                                        const Endpoint& destination);

}  // namespace vantik::proxycore::vless
