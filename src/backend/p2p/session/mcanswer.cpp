/*
 * Tells a Minecraft client in the game's own protocol that joining a friend failed.
 * writeMinecraftFailure parses the client's first bytes as a handshake, whose next state picks the
 * reply: a status answer for 1, a login disconnect for 2 or 3. A status client may then have its
 * ping echoed, from bytes already received or read within a time limit. Without a complete, valid
 * handshake nothing is written. Parsing and framing share the same VarInt helpers, and only the
 * write side of the connection is closed here.
 */
#include "backend/p2p/session/mcanswer.h"

#include <array>
#include <cstring>

#include "core/json.h"
#include "core/strings.h"

namespace kx::p2p::session {

namespace {

constexpr std::string_view kDefaultFailure = "Не удалось подключиться к другу";

// Lets the stream VarInt decoder run over memory. It borrows the bytes, so they must outlive it,
// and it reports their end as ErrEOF, which frontPacket takes to mean that more input is needed.
class bytesReader final : public net::Reader {
 public:
  explicit bytesReader(std::string_view b) : rest_(b) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (rest_.empty()) return Fail(ErrEOF());
    size_t k = std::min(n, rest_.size());
    std::memcpy(buf, rest_.data(), k);
    rest_.remove_prefix(k);
    return k;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The prefix counts bytes, not characters, so Cyrillic text in UTF-8 counts two per letter.
void appendString(std::string& out, std::string_view s) {
  mcAppendVarInt(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

struct statusVersion {
  std::string name;
  std::int64_t protocol = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &statusVersion::name), field("protocol", &statusVersion::protocol));
  }
};
struct statusPlayers {
  int max = 0;
  int online = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("max", &statusPlayers::max), field("online", &statusPlayers::online));
  }
};
struct textComponent {
  std::string text;
  static constexpr auto json_fields() { return json::fields(json::field("text", &textComponent::text)); }
};
struct statusAnswer {
  textComponent description;
  statusPlayers players;
  statusVersion version;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("description", &statusAnswer::description), field("players", &statusAnswer::players),
                  field("version", &statusAnswer::version));
  }
};

// How long a status client has to send its ping once it has the answer.
constexpr auto kPingWait = std::chrono::seconds(2);
// The packets a status client sends (the request, the ping) are a few
// bytes; anything longer is not one of them.
constexpr std::int64_t kMaxStatusPacket = 64;

// more means the bytes so far are a valid start but the packet is incomplete; bad means reading on
// cannot help.
enum class cut { whole, more, bad };

// The packet at the front of buf, when buf holds all of it.
cut frontPacket(std::string_view buf, std::int64_t& id, std::string_view& payload, size_t& size) {
  auto length = mcReadVarInt(buf);
  if (!length) return Is(length.error(), ErrEOF()) ? cut::more : cut::bad;
  if (length->value < 1 || length->value > kMaxStatusPacket) return cut::bad;
  std::string_view rest = buf.substr(static_cast<size_t>(length->consumed));
  if (rest.size() < static_cast<size_t>(length->value)) return cut::more;
  std::string_view body = rest.substr(0, static_cast<size_t>(length->value));
  auto pid = mcReadVarInt(body);
  if (!pid) return cut::bad;
  id = pid->value;
  payload = body.substr(static_cast<size_t>(pid->consumed));
  // Covers the length prefix too, so the caller can erase exactly one packet. A ping starting 09
  // 01 has length 9 and an 8-byte payload, and its size is 10.
  size = static_cast<size_t>(length->consumed + length->value);
  return cut::whole;
}

// After the status answer a client sends its ping and waits for the pong
// before it takes the answer as complete: both status clients we know of
// fail or wait out their time-out on a close instead. ahead holds what the
// game sent after its handshake (often its status request already).
void answerStatusPing(net::Conn& conn, std::string_view ahead) {
  // The read deadline below is set once for the whole loop, so a client sending byte by byte
  // cannot stretch the wait.
  std::string buf(ahead);
  (void)conn.SetReadDeadline(SteadyClock::now() + kPingWait);
  std::array<char, 512> chunk;
  for (;;) {
    std::int64_t id = 0;
    std::string_view payload;
    size_t size = 0;
    switch (frontPacket(buf, id, payload, size)) {
      case cut::bad:
        return;
      case cut::whole:
        // The pong must return the client's 8 bytes unchanged, under the same packet id.
        if (id == 1 && payload.size() == 8) {
          const std::string pong = mcFramePacket(1, payload);
          (void)conn.SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(2));
          (void)conn.Write(pong.data(), pong.size());
          (void)conn.SetWriteDeadline(std::nullopt);
          return;
        }
        if (id != 0) return;  // the status request, already answered
        buf.erase(0, size);
        // Looks at the leftover bytes before reading again, since the request and the ping can
        // arrive together.
        continue;
      case cut::more:
        // Leaves only the switch, going on to the read below.
        break;
    }
    auto n = conn.Read(chunk.data(), chunk.size());
    if (!n || *n == 0) return;
    buf.append(chunk.data(), *n);
  }
}

}  // namespace

Result<VarIntRead> mcReadVarInt(net::Reader& src) {
  VarIntRead out;
  std::int64_t acc = 0;
  // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Five groups can
  // carry 35 bits, hence the 64-bit accumulator. A fifth byte that still has its top bit set is an
  // error.
  for (int i = 0; i < 5; ++i) {
    unsigned char b = 0;
    auto n = src.Read(&b, 1);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEOF());
    out.consumed = i + 1;
    acc |= static_cast<std::int64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      out.value = acc;
      return out;
    }
  }
  return Fail(Error("varint too big"));
}

Result<VarIntRead> mcReadVarInt(std::string_view bytes) {
  bytesReader r(bytes);
  return mcReadVarInt(r);
}

void mcAppendVarInt(std::string& out, std::uint32_t v) {
  // Runs at least once, so zero still produces one byte.
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

std::string mcFramePacket(std::int32_t packetID, std::string_view payload) {
  std::string body;
  mcAppendVarInt(body, static_cast<std::uint32_t>(packetID));
  body.append(payload);
  std::string out;
  // The length counts the packet id and payload but not itself.
  mcAppendVarInt(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// ok is set only after every check has passed, so each early return hands back h as it was
// constructed. The whole packet must already be in data; a partial one is refused, not waited for.
MCHandshake parseMCHandshake(std::string_view data) {
  MCHandshake h;
  if (data.empty()) return h;
  auto length = mcReadVarInt(data);
  if (!length || length->value < 1 || length->value > 4096) return h;
  std::string_view after = data.substr(length->consumed);
  if (after.size() < static_cast<size_t>(length->value)) return h;
  // Limited to the declared length, so no field can be read from the bytes of a following packet.
  bytesReader body(after.substr(0, static_cast<size_t>(length->value)));
  auto id = mcReadVarInt(body);
  if (!id || id->value != 0) return h;
  auto protocol = mcReadVarInt(body);
  if (!protocol) return h;
  auto addrLen = mcReadVarInt(body);
  if (!addrLen || addrLen->value < 0 || addrLen->value > 255) return h;
  std::string_view rest = body.rest();
  // The extra 2 are the port bytes indexed below.
  if (rest.size() < static_cast<size_t>(addrLen->value) + 2) return h;
  std::string address(rest.substr(0, static_cast<size_t>(addrLen->value)));
  rest.remove_prefix(static_cast<size_t>(addrLen->value));
  // The port is big-endian: 63 DD gives 99 * 256 + 221 = 25565.
  std::uint16_t port = static_cast<std::uint16_t>((static_cast<unsigned char>(rest[0]) << 8) |
                                                  static_cast<unsigned char>(rest[1]));
  auto next = mcReadVarInt(rest.substr(2));
  if (!next || next->value < 1 || next->value > 3) return h;
  h.protocol = protocol->value;
  h.address = std::move(address);
  h.port = port;
  h.nextState = next->value;
  // Includes the length prefix, so it is the offset of whatever the client sent after the
  // handshake.
  h.consumed = length->consumed + length->value;
  h.ok = true;
  return h;
}

std::string mcStatusResponsePacket(std::int64_t protocol, std::string_view text) {
  statusAnswer a;
  a.description.text = std::string(text);
  a.version.name = "Kestrova";
  // Echoes the client's own protocol number, so its server list does not mark the entry as a
  // version mismatch.
  a.version.protocol = protocol >= 1 ? protocol : -1;
  std::string payload;
  appendString(payload, json::Marshal(a));
  return mcFramePacket(0, payload);
}

std::string mcLoginDisconnectPacket(std::string_view text) {
  std::string payload;
  appendString(payload, json::Marshal(textComponent{std::string(text)}));
  return mcFramePacket(0, payload);
}

// Returns true once the answer is written, even if no ping follows; false means there was no
// connection, no valid handshake or a failed write.
bool writeMinecraftFailure(net::Conn* conn, std::string_view firstBytes, std::string_view text) {
  if (!conn) return false;
  std::string_view msg = strings::TrimSpaceView(text);
  if (msg.empty()) msg = kDefaultFailure;
  MCHandshake h = parseMCHandshake(firstBytes);
  if (!h.ok) return false;
  std::string packet = h.nextState == 1 ? mcStatusResponsePacket(h.protocol, msg) : mcLoginDisconnectPacket(msg);
  (void)conn->SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(2));
  if (!conn->Write(packet.data(), packet.size())) return false;
  (void)conn->SetWriteDeadline(std::nullopt);
  // The offset is in range because parsing succeeds only when firstBytes holds the whole
  // handshake.
  if (h.nextState == 1) answerStatusPing(*conn, firstBytes.substr(static_cast<size_t>(h.consumed)));
  (void)conn->CloseWrite();
  // Lets the game read the answer before the close: a reset that overtakes
  // it would show a bare connection error instead of the text.
  auto until = SteadyClock::now() + std::chrono::milliseconds(300);
  (void)conn->SetReadDeadline(until);
  std::array<char, 512> sink;
  // Discards input until the client closes, a read fails or the 300 ms run out.
  while (SteadyClock::now() <= until) {
    if (!conn->Read(sink.data(), sink.size())) break;
  }
  return true;
}

}  // namespace kx::p2p::session
