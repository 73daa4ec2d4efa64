// One VLESS connection with the Vision flow, as a Stream over the TLS
// session to the server (TlsStream).
//
// Writing: the request header waits up to kFirstPayloadWait for the first
// payload, which passes through the Vision writer into the same write; if
// none comes, one empty long-padded block goes with the header. Later
// writes pass through the writer too; once it sent a block of command 2,
// every later write goes straight over the TCP connection (the session's
// writeDirect).
//
// Reading: the response header is checked, then each batch read from the
// session (one TLS record's plaintext at a time while blocks may come)
// passes through the Vision reader; once it read a block of command 2, the
// session's readDirect hands over what the session holds and every later
// byte comes straight from the TCP connection. Nothing is lost or repeated
// at either switch.
//
// Threads: loop thread only (see proxycore/stack/flow.h). A bad response
// header resets the stream.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "net/loop.h"
#include "proxycore/outbound/tlsstream.h"

namespace vantik::proxycore::vless {

// header: the request header (requestHeader, with the Vision flow); id: the
// user ID that the blocks carry.
std::unique_ptr<Stream> wrapVisionStream(net::EventLoop& loop, std::unique_ptr<TlsStream> session,
                                         std::vector<uint8_t> header,
                                         const std::array<uint8_t, 16>& id);

}  // namespace vantik::proxycore::vless
