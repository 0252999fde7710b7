#include <gtest/gtest.h>

#include "backend/stream/session.h"
#include "fakes.h"
#include "support/log_capture.h"

namespace kx::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kx::testing::LogLines;

TEST(BroadcastWatchdog, TurnTransport) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"turn:t.example:3478", "udp"},
      {" TURN:t.example:3478?transport=TCP ", "tcp"},
      {"turns:t.example:5349", "tcp"},
      {"turns:t.example:5349?transport=udp", "udp"},
      {"stun:s.example:3478", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(turnTransport(c.url), c.want) << c.url;
}

TEST(BroadcastWatchdog, PathOf) {
  auto report = [](std::string localType, std::string proto, std::string remoteType, bool nominated = true,
                   std::string state = "succeeded") {
    statsReport r;
    r.pairs = {{"L", "R", state, nominated, std::nullopt}};
    if (!localType.empty()) r.candidates["L"] = {localType, proto};
    r.candidates["R"] = {remoteType, ""};
    return r;
  };
  struct Case {
    const char* name;
    statsReport r;
    std::string want;
  };
  const Case cases[] = {
      {"host to host", report("host", "", "host"), "direct"},
      {"reflexive to host", report("srflx", "", "prflx"), "direct"},
      {"local relay over udp", report("relay", "udp", "host"), "relay_udp"},
      {"local relay over tcp", report("relay", "tcp", "host"), "relay_tcp"},
      {"local relay over tls", report("relay", "tls", "host"), "relay_tcp"},
      {"peer's relay", report("host", "", "relay"), "relay_udp"},
      {"unknown local candidate", report("", "", "host"), ""},
      {"pair not nominated", report("host", "", "host", false), ""},
      {"pair still checking", report("host", "", "host", true, "in-progress"), ""},
      {"no pair", statsReport{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pathOf(c.r), c.want) << c.name;
}

TEST(BroadcastWatchdog, PathPlanApply) {
  const std::vector<ICEServer> servers = {
      {{"stun:s:3478", "turn:t:3478", "turn:t:3478?transport=tcp"}, "u", "p"},
      {{"turns:t:5349", "turns:t:5349?transport=udp"}, "u", "p"},
      {{"turn:only-udp:3478"}, "", ""},
  };
  struct Case {
    const char* name;
    pathPlan plan;
    std::string policy;
    std::vector<ICEServer> wantServers;
    std::string wantPolicy;
    bool drop, usable;
  };
  const Case cases[] = {
      {"nothing bad", {}, "all", servers, "all", false, true},
      {"bad relay over udp",
       {false, true, false},
       "all",
       {{{"stun:s:3478", "turn:t:3478?transport=tcp"}, "u", "p"}, {{"turns:t:5349"}, "u", "p"}},
       "all",
       true,
       true},
      {"bad relay over tcp",
       {false, false, true},
       "all",
       {{{"stun:s:3478", "turn:t:3478"}, "u", "p"}, {{"turns:t:5349?transport=udp"}, "u", "p"},
        {{"turn:only-udp:3478"}, "", ""}},
       "all",
       false,
       true},
      {"bad direct goes relay-only", {true, false, false}, "all", servers, "relay", false, true},
      {"everything bad leaves nothing usable", {true, true, true}, "all", {}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.plan.apply(servers, c.policy);
    EXPECT_EQ(a.usable, c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(a.servers, c.wantServers);
    EXPECT_EQ(a.policy, c.wantPolicy);
    EXPECT_EQ(a.dropRemoteRelay, c.drop);
  }
}

// Delivery checks with an injected clock and fed receiver reports.
TEST(BroadcastWatchdog, StallTable) {
  struct Step {
    Duration advance;
    bool writeVideo;                      // a frame was written just now
    std::optional<std::uint32_t> report;  // a receiver report's highest sequence number
    bool wantStalled;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"never a report: stalled past 8 s after connecting",
       {{7s, true, std::nullopt, false}, {1s, true, std::nullopt, false}, {1ms, true, std::nullopt, true}}},
      {"reports stop: stalled past 4 s after the last advance",
       {{1s, true, 100u, false}, {1s, true, 200u, false}, {4s, true, 200u, false}, {1ms, true, std::nullopt, true}}},
      {"reports that repeat the same number are no progress",
       {{1s, true, 100u, false}, {3s, true, 100u, false}, {1001ms, true, 100u, true}}},
      {"a silent broadcaster is never judged",
       {{1s, true, 100u, false}, {30s, false, std::nullopt, false}}},
      {"a frame written exactly 2 s ago still counts",
       {{7s, true, std::nullopt, false}, {2s, false, std::nullopt, true}}},
      {"a frame written just over 2 s ago does not",
       {{7s, true, std::nullopt, false}, {2001ms, false, std::nullopt, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    ASSERT_TRUE(r.start({}));
    ASSERT_TRUE(r.pauseVideo());
    auto [l, v] = r.addViewer("v");
    l->state("connected");
    std::int64_t lastWrite = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      r.clock.Advance(st.advance);
      if (st.writeVideo) lastWrite = r.s->nowNS();
      // The last write's time as the video loop records it.
      v->sentAt = lastWrite;
      if (st.report) l->ev.onRTCP({{{{0x1234, *st.report}}}, 0});
      r.s->checkDelivery({v});
      EXPECT_EQ(v->stalled.load(), st.wantStalled) << "step " << i;
    }
  }
}

TEST(BroadcastWatchdog, StallHandlingAndPathMemory) {
  LogLines log;
  rig r;
  ASSERT_TRUE(r.start({}));
  ASSERT_TRUE(r.pauseVideo());
  const std::vector<ICEServer> turnless = {{{"stun:s:3478"}, "", ""}};
  const std::vector<ICEServer> withTurn = {{{"stun:s:3478", "turn:t:3478", "turns:t:5349"}, "u", "p"}};

  auto stallOnce = [&](const std::string& id, const std::vector<ICEServer>& servers, auto setPath) {
    auto add = r.s->AddViewer(id, servers, "all", false);
    EXPECT_TRUE(add);
    auto l = r.links.last(id);
    auto v = r.viewerOf(id);
    setPath(*l);
    l->state("connected");
    r.clock.Advance(9s);
    v->sentAt = r.s->nowNS();
    r.s->checkDelivery({v});
    EXPECT_TRUE(v->stalled.load());
    return std::make_pair(l, v);
  };

  // A stall on a direct path: logged with "ни одного", told to the page,
  // remembered; the stall signal fires.
  // (The session's own control loop may be the one that notices: the
  // clock moved for it too. What follows waits for the outcome.)
  auto [l1, v1] = stallOnce("a", withTurn, [](fakeLink& l) { l.setPath("host", "host"); });
  EXPECT_TRUE(r.events.waitFor("stream:viewer", {{"viewer_id", "a"}, {"state", "stalled"}, {"path", "direct"},
                                                 {"stalls", 1}, {"preview", false}, {"transport", "direct"}}));
  EXPECT_TRUE(log.WaitFor("видео не доходит до зрителя a (путь direct, подтверждений приёма: ни одного)"));
  EXPECT_EQ(v1->state(), "stalled");
  EXPECT_TRUE(v1->waitStall(Context::Background()));
  EXPECT_EQ(v1->collect().Stalls, 1);

  // A second check does nothing more.
  r.s->checkDelivery({v1});
  EXPECT_EQ(r.s->stallCount("a"), 1);
  EXPECT_EQ(r.events.named("stream:viewer").size(), 2u);  // connected, stalled
  EXPECT_EQ(log.Matching("видео не доходит до зрителя a ").size(), 1u);

  // The next viewer "a" goes relay-only and keeps the peer's relays.
  auto add = r.s->AddViewer("a", withTurn, "all", false);
  ASSERT_TRUE(add);
  EXPECT_EQ(r.links.last("a")->cfg.ice.Policy, "relay");
  EXPECT_EQ(r.links.last("a")->cfg.ice.Servers, withTurn);
  EXPECT_FALSE(r.viewerOf("a")->dropRemoteRelay.load());

  // Relay-only without any TURN URL: the memory is emptied and the page's
  // settings pass unchanged, now and later.
  ASSERT_TRUE(r.s->AddViewer("a", turnless, "all", false));
  EXPECT_EQ(r.links.last("a")->cfg.ice.Policy, "all");
  EXPECT_EQ(r.s->iceFor("a", withTurn, "all").policy, "all");
  EXPECT_EQ(r.s->stallCount("a"), 1);

  // A stall over a relay reached by UDP: UDP TURN URLs go, the peer's
  // relay candidates are ignored, TLS TURN stays.
  const std::vector<ICEServer> mixed = {
      {{"turn:t:3478", "turn:t:3478?transport=tcp", "turns:t:5349", "turns:t:5349?transport=udp"}, "u", "p"}};
  stallOnce("b", mixed, [](fakeLink& l) { l.setPath("relay", "host", "udp"); });
  EXPECT_TRUE(log.WaitFor("(путь relay_udp"));
  iceChoice c = r.s->iceFor("b", mixed, "all");
  EXPECT_EQ(c.servers, (std::vector<ICEServer>{{{"turn:t:3478?transport=tcp", "turns:t:5349"}, "u", "p"}}));
  EXPECT_EQ(c.policy, "all");
  EXPECT_TRUE(c.dropRemoteRelay);
  ASSERT_TRUE(r.s->AddViewer("b", mixed, "all", false));
  EXPECT_TRUE(r.viewerOf("b")->dropRemoteRelay.load());

  // Eleven minutes later the path is forgotten.
  r.clock.Advance(11min);
  c = r.s->iceFor("b", mixed, "all");
  EXPECT_EQ(c.servers, mixed);
  EXPECT_FALSE(c.dropRemoteRelay);

  // A path that cannot be classified counts but marks nothing.
  stallOnce("c", withTurn, [](fakeLink&) {});
  EXPECT_TRUE(log.WaitFor("(путь ?,"));
  EXPECT_EQ(r.s->stallCount("c"), 1);
  EXPECT_EQ(r.s->iceFor("c", withTurn, "all").policy, "all");
  EXPECT_TRUE(r.events.waitFor("stream:viewer", {{"viewer_id", "c"}, {"state", "stalled"}, {"path", ""}}));

  // With progress before the stall, the log gives the report's age.
  auto add2 = r.s->AddViewer("d", withTurn, "all", false);
  ASSERT_TRUE(add2);
  auto l = r.links.last("d");
  auto v = r.viewerOf("d");
  l->state("connected");
  l->ev.onRTCP({{{{0x1234, 5}}}, 0});
  r.clock.Advance(4330ms);
  v->sentAt = r.s->nowNS();
  r.s->checkDelivery({v});
  EXPECT_TRUE(log.WaitFor("подтверждений приёма: последнее 4.3s назад"));
}

}  // namespace
}  // namespace kx::stream
