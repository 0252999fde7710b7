/*
 * Builds game handshakes byte by byte and checks how they are parsed and which failure answer goes
 * back over a loopback TCP connection. The helpers at the top encode a handshake, decode a framed
 * JSON reply and run one exchange with the game in its own thread. A handshake asking for status
 * gets a JSON status, one asking for login or transfer gets a JSON text, and a refused one gets no
 * bytes. Two tests work on strings alone, for framing and VarInt reading, and the last plays a
 * status exchange through to its pong.
 */
#include "backend/p2p/session/mcanswer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "platform/net/net.h"

namespace kx::p2p::session {
namespace {

std::string varint(std::uint32_t v) {
  std::string s;
  mcAppendVarInt(s, v);
  return s;
}

// A handshake as the game writes it, with raw control over every part.
std::string handshake(std::string protocol, std::string_view address, int next, std::string packetID = std::string(1, '\0')) {
  // The protocol and packet id arrive already encoded, so a case can put any bytes there. The
  // address length counts bytes and is not capped here, which lets a case go past the limit under
  // test.
  std::string body = packetID + protocol + varint(static_cast<std::uint32_t>(address.size()));
  body.append(address);
  body += "\x63\xdd";  // 25565
  body += varint(static_cast<std::uint32_t>(next));
  return varint(static_cast<std::uint32_t>(body.size())) + body;
}

// The JSON text inside a framed packet 0 holding one String.
json::Value packetJSON(std::string_view packet) {
  auto len = mcReadVarInt(packet);
  EXPECT_TRUE(len);
  // Each length is checked against the bytes that really remain: the packet length here, the
  // string length after the id. Anything trailing the JSON would break one of the two.
  std::string_view body = packet.substr(len->consumed);
  EXPECT_EQ(body.size(), static_cast<size_t>(len->value));
  auto id = mcReadVarInt(body);
  EXPECT_EQ(id->value, 0);
  body.remove_prefix(id->consumed);
  auto slen = mcReadVarInt(body);
  body.remove_prefix(slen->consumed);
  EXPECT_EQ(body.size(), static_cast<size_t>(slen->value));
  return json::Value::parse(body);
}

// What a game reads on a real connection after sending first.
struct Answer {
  bool wrote = false;
  std::string read;
};
Answer answerOverTCP(const std::string& first, std::string_view text) {
  auto ln = net::ListenTCP("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  Answer a;
  // The game needs its own thread because this one blocks in Accept and Read until the game has
  // dialled and written.
  std::thread game([&] {
    auto c = net::Dial(Context::Background(), "tcp", (*ln)->Addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(first.data(), first.size()));
    // Nothing more comes from this game: a status answer then waits for no
    // ping.
    (void)(*c)->CloseWrite();
    char buf[4096];
    // Reading goes on until Read fails, which the Close on the answering side brings about, so a
    // refused handshake leaves a.read empty.
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n) break;
      a.read.append(buf, *n);
    }
  });
  auto conn = (*ln)->Accept();
  EXPECT_TRUE(conn);
  char buf[512];
  auto n = (*conn)->Read(buf, sizeof buf);
  EXPECT_TRUE(n);
  a.wrote = writeMinecraftFailure(conn->get(), std::string_view(buf, *n), text);
  (void)(*conn)->Close();
  // The thread appends to a by reference, so it has to finish before a is returned.
  game.join();
  return a;
}

TEST(P2PMCAnswer, HandshakesAndTheirAnswers) {
  struct Case {
    std::string name;
    std::string first;
    std::string text;
    // expected: "" no answer; "status" / "login"
    std::string kind;
    // Wider than 32 bits signed, since the largest five-byte case is expected back as 4294967295
    // and not as -1.
    std::int64_t protocol = 0;
    std::string shown;
  };
  std::string fiveByte("\xff\xff\xff\xff\x0f", 5);
  // 17 bytes: a length of 16, then id 1, protocol 2, address length 1, address 9, port 2, next
  // state 1. The "short read" case drops the last three, leaving 13 bytes where the prefix
  // promises 16.
  std::string full = handshake(varint(767), "localhost", 2);
  // The rows sit on both sides of the limits: an address of 255 bytes is answered and one of 256
  // is not, and next state 3 is treated like 2 while 4 is refused. Protocol 0 is answered with -1,
  // and a blank text is replaced by a default message.
  std::vector<Case> cases = {
      {"status 767", handshake(varint(767), "localhost", 1), "нет пути", "status", 767, "нет пути"},
      {"status protocol 0", handshake(varint(0), "localhost", 1), "x", "status", -1, "x"},
      {"five-byte protocol", handshake(fiveByte, "h", 1), "x", "status", 4294967295LL, "x"},
      {"login", full + std::string("\x05\x00\x03" "abc", 6), "no route", "login", 0, "no route"},
      {"transfer answered as login", handshake(varint(767), "h", 3), "t", "login", 0, "t"},
      {"blank text", handshake(varint(767), "h", 2), "  \t", "login", 0, "Не удалось подключиться к другу"},
      {"next state 4", handshake(varint(767), "h", 4), "x", "", 0, ""},
      {"packet id 1", handshake(varint(767), "h", 2, "\x01"), "x", "", 0, ""},
      {"length 0", std::string("\x00", 1), "x", "", 0, ""},
      {"length 4097", varint(4097) + std::string(4097, '\0'), "x", "", 0, ""},
      {"address 256 bytes", handshake(varint(767), std::string(256, 'a'), 2), "x", "", 0, ""},
      {"address 255 bytes", handshake(varint(767), std::string(255, 'a'), 1), "x", "status", 767, "x"},
      {"short read", full.substr(0, full.size() - 3), "x", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCHandshake h = parseMCHandshake(c.first);
    EXPECT_EQ(h.ok, !c.kind.empty());
    Answer a = answerOverTCP(c.first, c.text);
    EXPECT_EQ(a.wrote, !c.kind.empty());
    if (c.kind.empty()) {
      EXPECT_EQ(a.read, "");
      continue;
    }
    json::Value v = packetJSON(a.read);
    if (c.kind == "status") {
      EXPECT_EQ(v["version"]["protocol"].get<std::int64_t>(), c.protocol);
      EXPECT_EQ(v["version"]["name"], "Kestrova");
      EXPECT_EQ(v["description"]["text"], c.shown);
      EXPECT_EQ(v["players"], json::Value({{"max", 0}, {"online", 0}}));
    } else {
      EXPECT_EQ(v, json::Value({{"text", c.shown}}));
    }
  }
}

TEST(P2PMCAnswer, HandshakeFactsAndFraming) {
  std::string next = "\x05\x00\x03" "abc";
  std::string hs = handshake(varint(767), "play.example", 2);
  MCHandshake h = parseMCHandshake(hs + next);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.protocol, 767);
  EXPECT_EQ(h.address, "play.example");
  EXPECT_EQ(h.port, 25565);
  EXPECT_EQ(h.nextState, 2);
  // consumed covers the length prefix as well as the body, and stops before whatever follows the
  // handshake.
  EXPECT_EQ(h.consumed, static_cast<std::int64_t>(hs.size()));
  EXPECT_FALSE(parseMCHandshake("").ok);

  // A 200-byte JSON text: the string's length prefix is C8 01, and the
  // packet length counts the id, that prefix and the text.
  std::string text(189, 'x');  // {"text":"..."} is 200 bytes
  std::string p = mcLoginDisconnectPacket(text);
  auto len = mcReadVarInt(p);
  ASSERT_TRUE(len);
  EXPECT_EQ(len->value, 1 + 2 + 200);
  // 200 is 72 + 128, so its low seven bits give 48 hex, sent as C8 with the continuation bit, then
  // 01. The expected string needs its explicit size because it starts with a zero byte.
  EXPECT_EQ(p.substr(len->consumed, 3), std::string("\x00\xc8\x01", 3));
  EXPECT_EQ(p.size(), static_cast<size_t>(len->consumed + len->value));
  // The status answer's members in alphabetical order.
  std::string s = mcStatusResponsePacket(5, "t");
  EXPECT_NE(s.find(R"({"description":{"text":"t"},"players":{"max":0,"online":0},"version":{"name":"Kestrova","protocol":5}})"),
            std::string::npos);
}

TEST(P2PMCAnswer, VarIntReading) {
  struct Case {
    std::string in;
    std::int64_t value;
    int consumed;
    std::string err;
  };
  // Five bytes carry 35 bits and the value is not cut to 32, hence 34359738367 for a last byte of
  // 7F. A fifth byte that still has the continuation bit is too big, while input that ends on a
  // continuation bit is EOF.
  std::vector<Case> cases = {
      {std::string("\x00", 1), 0, 1, ""},
      {"\x7f", 127, 1, ""},
      {"\xc8\x01", 200, 2, ""},
      {"\xff\xff\xff\xff\x0f", 4294967295LL, 5, ""},
      {"\xff\xff\xff\xff\x7f", 34359738367LL, 5, ""},
      {"\xff\xff\xff\xff\xff", 0, 5, "varint too big"},
      {"\x80\x80", 0, 2, "EOF"},
      {"", 0, 0, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = mcReadVarInt(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->consumed, c.consumed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Values next to the points where the encoding grows: 127 to 128 goes from one byte to two, and
  // 2097151 to 2097152 from three to four.
  for (std::uint32_t v : {0u, 1u, 127u, 128u, 200u, 25565u, 2097151u, 2097152u, 0xffffffffu}) {
    auto r = mcReadVarInt(varint(v));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, static_cast<std::int64_t>(v));
  }
  std::string neg;
  // The cast keeps -1 at 32 bits, so it takes five bytes.
  mcAppendVarInt(neg, static_cast<std::uint32_t>(-1));
  EXPECT_EQ(neg, "\xff\xff\xff\xff\x0f");
}

// Reads one framed packet: its id and payload.
std::pair<std::int64_t, std::string> readPacket(net::Conn& c) {
  auto length = mcReadVarInt(c);
  // Failures come back as id -1 with the reason in place of the payload, so a caller's id check
  // fails on them.
  if (!length) return {-1, length.error().message()};
  std::string body(static_cast<size_t>(length->value), '\0');
  if (!net::ReadFull(c, body.data(), body.size())) return {-1, "short packet"};
  auto id = mcReadVarInt(body);
  return {id ? id->value : -1, body.substr(id ? static_cast<size_t>(id->consumed) : 0)};
}

// The status exchange as a game's server list runs it: handshake and
// status request, the answer, then a ping whose pong must carry its
// payload back before the connection ends.
TEST(P2PMCAnswer, StatusPingIsAnsweredWithItsPong) {
  const std::string ping = mcFramePacket(1, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  struct Case {
    std::string name;
    std::string first;  // what the answerer is handed
    std::string later;  // what the game writes after reading the answer
    bool split = false; // in two writes
  } cases[] = {
      {"request with the handshake", handshake(varint(767), "h", 1) + mcFramePacket(0, ""), ping},
      {"request later", handshake(varint(767), "h", 1), mcFramePacket(0, "") + ping},
      {"ping in two writes", handshake(varint(767), "h", 1) + mcFramePacket(0, ""), ping, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = net::ListenTCP("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    bool wrote = false;
    std::thread answerer([&] {
      auto conn = (*ln)->Accept();
      ASSERT_TRUE(conn);
      // The answerer is handed c.first directly, so the game side never sends it and writes only
      // c.later.
      wrote = writeMinecraftFailure(conn->get(), c.first, "нет пути");
      (void)(*conn)->Close();
    });
    auto g = net::Dial(Context::Background(), "tcp", (*ln)->Addr());
    ASSERT_TRUE(g);
    (void)(*g)->SetDeadline(SteadyClock::now() + std::chrono::seconds(20));
    // The answer is read before anything is written, so in the "request later" case it has to come
    // without waiting for the status request.
    auto [id, payload] = readPacket(**g);
    EXPECT_EQ(id, 0);
    if (c.split) {
      // The framed ping is 10 bytes, so the first write ends after the length, the id and one
      // payload byte. The answerer has to gather the other seven before it can send the pong.
      ASSERT_TRUE((*g)->Write(c.later.data(), 3));
      ASSERT_TRUE((*g)->Write(c.later.data() + 3, c.later.size() - 3));
    } else {
      ASSERT_TRUE((*g)->Write(c.later.data(), c.later.size()));
    }
    auto [pongID, pong] = readPacket(**g);
    EXPECT_EQ(pongID, 1);
    EXPECT_EQ(pong, "\x01\x02\x03\x04\x05\x06\x07\x08");
    char b;
    auto end = (*g)->Read(&b, 1);
    EXPECT_FALSE(end);  // then the end of the stream
    answerer.join();
    EXPECT_TRUE(wrote);
  }
}

}  // namespace
}  // namespace kx::p2p::session
