#include "backend/p2p/session/trace.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

#include "core/strings.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using kx::testing::EnvGuard;
using kx::testing::FakeClock;
using kx::testing::Slurp;
using kx::testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : strings::Split(text, "\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

// The message part of a trace line (after the time stamp).
std::string messageOf(const std::string& line) { return std::string(strings::Cut(line, " ").after); }

class P2PTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TZ", "KXT-3");  // three hours east of UTC, no daylight saving
    ::tzset();
    SetP2PTraceOptions({tmp / "bin/kestrova", &clock});
  }
  void TearDown() override {
    SetP2PTraceOptions({});
    env.Unset("TZ");
    ::tzset();
  }
  std::vector<std::string> written() { return lines(Slurp(p2pTracePath())); }

  TempDir tmp;
  EnvGuard env;
  // 2026-03-01 12:00:00 local
  FakeClock clock{WallTime(std::chrono::seconds(1772355600))};
};

TEST_F(P2PTraceTest, SummariesLabelsAndCandidateTypes) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  SignalPayload sdp{{"sdp", std::string(1234, 'v')}, {"type", "offer"}};
  std::vector<Case> cases = {
      {"sdp text", p2pTracePayloadSummary(sdp), R"({"sdp":"\u003csdp len=1234\u003e","type":"offer"})"},
      {"sdp number", p2pTracePayloadSummary({{"sdp", 5}}), R"({"sdp":"\u003csdp\u003e"})"},
      {"sdp empty", p2pTracePayloadSummary({{"sdp", ""}}), R"({"sdp":"\u003csdp\u003e"})"},
      {"candidate", p2pTracePayloadSummary({{"candidate", "candidate:1 1 udp 1 h 1 typ host"}}),
       R"({"candidate":"\u003ccandidate len=32\u003e"})"},
      {"candidate empty", p2pTracePayloadSummary({{"candidate", ""}}), R"({"candidate":"\u003ccandidate\u003e"})"},
      {"token with blanks", p2pTracePayloadSummary({{" token ", "abc"}, {"secret_message", "s"}}),
       R"({" token ":"\u003credacted\u003e","secret_message":"\u003credacted\u003e"})"},
      {"nested kept", p2pTracePayloadSummary({{"n", {{"token", "t"}}}}), R"({"n":{"token":"t"}})"},
      {"empty payload", p2pTracePayloadSummary({}), "{}"},
      {"turn with query", p2pTraceICEURLLabel(" turn:192.0.2.10:3478?transport=udp "), "turn:192.0.2.10:3478"},
      {"turns", p2pTraceICEURLLabel("turns:relay.example:5349"), "turns:relay.example:5349"},
      {"stuns", p2pTraceICEURLLabel("stuns:stun.example"), "stuns:stun.example"},
      {"stun bare", p2pTraceICEURLLabel("stun:"), "stun"},
      {"upper case scheme", p2pTraceICEURLLabel("TURN:192.0.2.10"), "other"},
      {"other scheme", p2pTraceICEURLLabel("https://x"), "other"},
      {"blank url", p2pTraceICEURLLabel("  "), ""},
      {"server list",
       p2pTraceICEServers({{{"stun:stun.example:3478"}, "", ""},
                           {{"turn:192.0.2.10:3478?transport=udp", "turn:192.0.2.10:3478?transport=tcp"}, "u", "c"}}),
       "stun:stun.example:3478,turn:192.0.2.10:3478+turn:192.0.2.10:3478"},
      {"server without labels skipped", p2pTraceICEServers({{{" "}, "", ""}, {{"stun:a"}, "", ""}}), "stun:a"},
      {"empty list", p2pTraceICEServers({}), "none"},
      {"host word", p2pTraceCandidateType("candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host"), "host"},
      {"srflx word", p2pTraceCandidateType("a  srflx b"), "srflx"},
      {"unknown word after typ", p2pTraceCandidateType("candidate:1 1 udp 1 10.0.0.2 5000 typ weird gen 0"),
       "weird"},
      {"typ at end", p2pTraceCandidateType("x typ "), "unknown"},
      {"blank candidate", p2pTraceCandidateType("   "), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(P2PTraceTest, SignalAndEnvelopeLines) {
  velkapi::SignalingMessage m;
  m.type = " offer ";
  m.room_id = "R";
  m.session_id = "S";
  m.token = "secret-token";
  m.from_peer_id = "a";
  m.to_peer_id = "b";
  p2pTraceMessage("send", m);
  m.payload = {{"x", 1}};
  p2pTraceMessage("recv", m);

  struct dataNoToken {
    std::string type = "t";
    json::Value payload = "text payload";
    static constexpr auto json_fields() {
      return json::fields(json::field("type", &dataNoToken::type), json::field("payload", &dataNoToken::payload));
    }
  };
  struct env1 {
    std::string type = "p2p_signal";
    velkapi::SignalingMessage data;
    static constexpr auto json_fields() {
      return json::fields(json::field("type", &env1::type), json::field("data", &env1::data));
    }
  };
  struct env2 {
    std::string type = "p2p_signal";
    dataNoToken data;
    static constexpr auto json_fields() {
      return json::fields(json::field("type", &env2::type), json::field("data", &env2::data));
    }
  };
  env1 e1;
  e1.data = m;
  e1.data.payload = {{"sdp", "v=0"}};
  p2pTraceEnvelope("send", e1);
  p2pTraceEnvelope("recv", env2{});

  auto got = written();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(messageOf(got[0]), "signal_send type=offer room=R session=S from=a to=b payload={}");
  EXPECT_EQ(messageOf(got[1]), R"(signal_recv type=offer room=R session=S from=a to=b payload={"x":1})");
  EXPECT_EQ(messageOf(got[2]),
            R"(ws_send {"data":{"from_peer_id":"a","payload":{"sdp":"\u003csdp len=3\u003e"},"room_id":"R",)"
            R"("session_id":"S","to_peer_id":"b","token":"\u003credacted\u003e","type":" offer "},"type":"p2p_signal"})");
  EXPECT_EQ(messageOf(got[3]), R"(ws_recv {"data":{"payload":"text payload","type":"t"},"type":"p2p_signal"})");
  for (const auto& l : got) EXPECT_EQ(l.find("secret-token"), std::string::npos);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(2026-03-01T12:00:00\+03:00 .*)"))) << got[0];
}

TEST_F(P2PTraceTest, LinesAroundLocalMidnightLandInTwoDayFiles) {
  clock.Set(WallTime(std::chrono::seconds(1772398799)) + 900ms);  // 2026-03-01 23:59:59.9 local
  p2pTracef("before %s", "midnight");
  std::string first = p2pTracePath();
  clock.Advance(200ms);
  p2pTracef("after %s", "midnight");
  std::string second = p2pTracePath();
  EXPECT_EQ(first, tmp / "bin/logs/p2p-trace-20260301.log");
  EXPECT_EQ(second, tmp / "bin/logs/p2p-trace-20260302.log");
  auto a = lines(Slurp(first)), b = lines(Slurp(second));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0], "2026-03-01T23:59:59.9+03:00 before midnight");
  EXPECT_EQ(b[0], "2026-03-02T00:00:00.1+03:00 after midnight");
}

TEST_F(P2PTraceTest, UnknownExecutableFallsBackToTemporaryFolder) {
  env.Set("TMPDIR", tmp / "t");
  SetP2PTraceOptions({std::string(""), &clock});
  p2pTracef("in %s", "tmpdir");
  EXPECT_EQ(p2pTracePath(), tmp / "t/KestrovaLauncher/logs/p2p-trace-20260301.log");
  EXPECT_EQ(lines(Slurp(p2pTracePath())).size(), 1u);

  env.Unset("TMPDIR");
  SetP2PTraceOptions({std::string(" "), &clock});
  EXPECT_EQ(p2pTracePath(), "/tmp/KestrovaLauncher/logs/p2p-trace-20260301.log");
  env.Set("TMPDIR", "");
  SetP2PTraceOptions({std::string(""), &clock});
  EXPECT_EQ(p2pTracePath(), "/tmp/KestrovaLauncher/logs/p2p-trace-20260301.log");
}

TEST_F(P2PTraceTest, ConcurrentWritersNeverMixLines) {
  constexpr int kTasks = 16, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([t] {
      std::string fill(300 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) p2pTracef("task=%d line=%d fill=%s end", t, i, fill);
    });
  }
  for (auto& t : ts) t.join();
  auto got = written();
  ASSERT_EQ(got.size(), static_cast<size_t>(kTasks * kLines));
  std::regex shape(R"(\S+ task=(\d+) line=(\d+) fill=([a-p]+) end)");
  std::vector<int> next(kTasks, 0);
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each task's lines in its own order
    EXPECT_EQ(m[3].str(), std::string(300 + t * 37, static_cast<char>('a' + t)));
  }
}

TEST_F(P2PTraceTest, LineBreaksInsideAMessageAreEscaped) {
  p2pTracef("signal_error code=%s peer=%s", "bad\r\n2026-03-01T12:00:00Z forged_line", "p\n1");
  auto got = written();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0]), R"(signal_error code=bad\r\n2026-03-01T12:00:00Z forged_line peer=p\n1)");
}

}  // namespace
}  // namespace kx::p2p::session
