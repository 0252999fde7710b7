#pragma once
// Answers to the game in its own protocol when the joining side has no
// route to the friend: a status answer whose description is the failure
// text (shown in the server list) or a login disconnect (shown on the
// disconnect screen). Only the handshake is parsed; nothing here talks to
// a real game server.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/net/conn.h"

namespace kx::p2p::session {

struct VarIntRead {
  std::int64_t value = 0;
  int consumed = 0;
};
// Up to five bytes, no sign extension: 0xFF 0xFF 0xFF 0xFF 0x0F reads as
// 4294967295. Errors: the source's own, or "varint too big".
Result<VarIntRead> mcReadVarInt(net::Reader& src);
// The same over bytes in memory; running out of bytes is ErrEOF().
Result<VarIntRead> mcReadVarInt(std::string_view bytes);
void mcAppendVarInt(std::string& out, std::uint32_t v);

// VarInt(length of id + payload), VarInt(id), payload.
std::string mcFramePacket(std::int32_t packetID, std::string_view payload);

struct MCHandshake {
  std::int64_t protocol = 0;
  std::string address;
  std::uint16_t port = 0;
  std::int64_t nextState = 0;
  std::int64_t consumed = 0;
  bool ok = false;
};
MCHandshake parseMCHandshake(std::string_view data);

std::string mcStatusResponsePacket(std::int64_t protocol, std::string_view text);
std::string mcLoginDisconnectPacket(std::string_view text);

// Answers the handshake found in firstBytes with text (a default when
// blank) on the game's raw connection; false when nothing was written. A
// status answer is followed by the pong to the game's ping (waited for up
// to 2 s) before the sending half is closed.
bool writeMinecraftFailure(net::Conn* conn, std::string_view firstBytes, std::string_view text);

}  // namespace kx::p2p::session
