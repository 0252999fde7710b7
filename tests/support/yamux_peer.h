#pragma once
// Our side of the yamux interop protocol that tests/support/yamux_peer
// (the reference implementation) speaks; see the command list there. The
// reference peer binary is built into the build folder.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/net/conn.h"
#include "platform/yamux/yamux.h"

namespace kx::testing {

// Path of the built reference peer.
std::string YamuxPeerPath();

// Writes size pattern bytes and their SHA-256.
Status YamuxSend(net::Conn& c, std::uint64_t size, std::uint64_t seed);
// Reads size bytes and the SHA-256 after them; fails on a mismatch. With
// maxBuffered set, every read checks that the stream never held more.
Status YamuxRecv(net::Conn& c, std::uint64_t size, const yamux::Stream* watch = nullptr,
                 size_t* maxBuffered = nullptr);
// Both at once, as the 'X' command does.
Status YamuxExchange(net::Conn& c, std::uint64_t size, std::uint64_t seed);
// A command byte and an 8-byte big-endian size.
std::string YamuxHeader(char cmd, std::uint64_t size);
// Serves one stream the way the reference server does ('R' resets it).
void YamuxServe(const std::shared_ptr<yamux::Session>& sess, std::shared_ptr<yamux::Stream> s);
// 'W' streams whose half-close went both ways: our FIN first, then the
// peer's answer and its end read after it.
int YamuxHalfClosesServed();
// Accepts and serves streams until the session ends.
void YamuxServeAll(const std::shared_ptr<yamux::Session>& sess);

}  // namespace kx::testing
