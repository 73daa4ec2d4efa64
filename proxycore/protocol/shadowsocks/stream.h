// A Shadowsocks AEAD connection as a Stream over the stream to the server:
// the destination goes first (sent at once, so that protocols where the
// server speaks first work), then what is written, sealed; what is read is
// the server's stream, opened.
//
// Back-pressure: at most one write's worth of sealed bytes (up to 64 KiB of
// payload) waits for the inner stream; write() takes nothing more until it
// went. Reading fills the buffer from the opened bytes and whatever the inner
// stream has waiting; an end or error met after some bytes comes with the
// next read.
// A stream from the server that does not authenticate resets both sides.
//
// Threads: the loop thread of the inner stream only; see proxycore/stack/flow.h.
#pragma once

#include <memory>

#include "proxycore/protocol/shadowsocks/aead.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore::shadowsocks {

// cipher must outlive the stream. An error when the destination cannot be
// encoded or no salt can be drawn.
Result<std::unique_ptr<Stream>> wrapStream(std::unique_ptr<Stream> inner, const Cipher& cipher,
                                           const SocksAddr& destination);
// The same for a 2022 method: the request header (padded, with the
// destination) goes at once; keys must outlive the stream.
class Keys2022;
Result<std::unique_ptr<Stream>> wrapStream(std::unique_ptr<Stream> inner, const Keys2022& keys,
                                           const SocksAddr& destination);

}  // namespace vantik::proxycore::shadowsocks
