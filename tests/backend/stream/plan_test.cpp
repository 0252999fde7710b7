/*
 * Checks the arithmetic that turns a profile, a tariff and a p2p flag into picture sizes and bit
 * rates, and the two controllers that act on those numbers over time. makePlan builds a ladder
 * that runs from the costliest rung at index 0 to the cheapest at the end, and the size, price,
 * cap and start-rung tests all index into it. The controllers, ladderCtl and rateGuard, keep
 * counts between calls, so a fresh one is made for each table case and fed its ticks in order.
 * Rates are whole numbers rounded down, which is why the tables compare exactly.
 */
#include "backend/stream/plan.h"

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

using Ladder = std::vector<rung>;

TEST(BroadcastPlan, MakePlanTable) {
  struct Case {
    const char* name;
    std::string profile;
    Tariff tariff;
    bool p2p;
    std::string wantProfile;
    int maxW, maxH, maxFPS, maxKbps, minKbps;
    bool wantP2P;
    Ladder ladder;
  };
  // Zero and negative tariff fields both fall back to 1280x720, 30 fps and 2000 kbps. Without p2p
  // the ceilings drop to 720p30 and 3000 kbps; the ladder is then clamped and equal neighbours
  // merge, so {1080, 60}, {900, 60}, {720, 60} and {720, 30} leave a single {720, 30}. The floor
  // is 300 kbps, but a 500 kbps tariff halves to 250. Eco reports p2p as false even when it was
  // requested, and its ladder starts at 720p30 although maxH stays 1080.
  const Case cases[] = {
      {"empty tariff", "game", {}, false, "game", 1280, 720, 30, 2000, 300, false,
       {{720, 30}, {540, 30}, {360, 30}, {360, 15}}},
      {"no p2p folds the high steps", "game", {1920, 1080, 60, 6000}, false, "game", 1280, 720, 30, 3000, 300,
       false, {{720, 30}, {540, 30}, {360, 30}, {360, 15}}},
      {"p2p keeps the tariff", "game", {1920, 1080, 60, 6000}, true, "game", 1920, 1080, 60, 6000, 300, true,
       {{1080, 60}, {900, 60}, {720, 60}, {720, 30}, {540, 30}, {360, 30}, {360, 15}}},
      {"small tariff lowers the floor", "game", {1280, 720, 30, 500}, false, "game", 1280, 720, 30, 500, 250, false,
       {{720, 30}, {540, 30}, {360, 30}, {360, 15}}},
      {"eco with p2p keeps ceilings, caps rate", "eco", {1920, 1080, 60, 6000}, true, "eco", 1920, 1080, 60, 1500,
       300, false, {{720, 30}, {540, 30}, {360, 30}, {360, 15}}},
      {"text", "text", {1920, 1080, 30, 4000}, true, "text", 1920, 1080, 30, 4000, 300, true,
       {{0, 30}, {0, 15}, {0, 8}, {1080, 8}, {720, 8}, {720, 5}}},
      {"unknown profile is game", "cinema", {}, false, "game", 1280, 720, 30, 2000, 300, false,
       {{720, 30}, {540, 30}, {360, 30}, {360, 15}}},
      {"negative tariff fills defaults", "game", {-1, -5, -3, -9}, true, "game", 1280, 720, 30, 2000, 300, true,
       {{720, 30}, {540, 30}, {360, 30}, {360, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan p = makePlan(c.profile, c.tariff, c.p2p);
    EXPECT_EQ(p.profile, c.wantProfile);
    EXPECT_EQ(p.maxW, c.maxW);
    EXPECT_EQ(p.maxH, c.maxH);
    EXPECT_EQ(p.maxFPS, c.maxFPS);
    EXPECT_EQ(p.maxKbps, c.maxKbps);
    EXPECT_EQ(p.minKbps, c.minKbps);
    EXPECT_EQ(p.p2p, c.wantP2P);
    EXPECT_EQ(p.ladder, c.ladder);
    // Text mode must follow the resolved profile, so an unknown name that became game is not text.
    EXPECT_EQ(p.textMode, c.wantProfile == "text");
  }
}

TEST(BroadcastPlan, SizeNeedLabel) {
  plan full = makePlan("game", {1920, 1080, 60, 6000}, true);
  // The full game ladder priced on a 1080p source.
  const int prices[] = {4354, 3024, 1935, 967, 544, 241, 120};
  // The game price is width * height * fps * 3.5 / 100000, rounded down: 1920 * 1080 * 60 gives
  // 4354 and 640 * 360 * 15 gives 120.
  for (int r = 0; r < 7; ++r) EXPECT_EQ(full.need(r, 1920, 1080), prices[r]) << r;
  EXPECT_EQ(full.label(0, 1920, 1080), "1080p60");
  EXPECT_EQ(full.label(3, 1920, 1080), "720p30");

  struct Case {
    const char* name;
    int rung, w, h;
    frameSize want;
  };
  // A step limits the height and the width follows the source's aspect ratio. For 1366x769 on a
  // 720 step, 1366 * 720 / 769 is 1278.96, which becomes 1278. Rungs outside the ladder are
  // clamped to its ends, so a stale index still yields a size.
  const Case cases[] = {
      {"1440p source on a 720 step", 2, 2560, 1440, {1280, 720, 60}},
      {"tiny source is raised to 64", 0, 50, 40, {64, 64, 60}},
      {"unknown source counts as 1080p", 0, 0, 0, {1920, 1080, 60}},
      {"rung past the end is the last", 99, 1920, 1080, {640, 360, 15}},
      {"negative rung is the first", -4, 1920, 1080, {1920, 1080, 60}},
      {"odd sizes round down to even", 3, 1366, 769, {1278, 720, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full.size(c.rung, c.w, c.h), c.want);
  }

  // Text steps follow the source height up to maxH and price a third of
  // their rate: 30 fps counts as 10.
  plan text = makePlan("text", {1920, 1080, 30, 4000}, true);
  // A text rung with height 0 has no height of its own: a 720p source stays 720p, while a 1440p
  // source is brought down to the plan's 1080.
  EXPECT_EQ(text.size(0, 1280, 720), (frameSize{1280, 720, 30}));
  EXPECT_EQ(text.size(2, 2560, 1440), (frameSize{1920, 1080, 8}));
  // Text costs 2 where game costs 3.5, on top of the divided frame rate: 184 kbps at 30 fps and 92
  // at 15.
  EXPECT_EQ(text.need(0, 1280, 720), 1280 * 720 * 10 * 2 / 100000);
  EXPECT_EQ(text.need(1, 1280, 720), 1280 * 720 * 5 * 2 / 100000);
}

TEST(BroadcastPlan, CapFor) {
  struct Case {
    const char* name;
    plan p;
    std::string path;
    int want;
    std::string reason;
  };
  // Two formulas are at work here. A relay path gets width * height * fps * 6 / 100000, at most
  // the tariff: 1080p60 gives 7464, which passes under 8000 but is cut to 6000. A direct p2p path
  // uses 11 instead of 6, so 1080p60 gives 13685. That is held to 10000 or to the tariff,
  // whichever is larger, and so yields 10000, 12000 and 30000 for tariffs of 6000, 12000 and
  // 30000.
  const Case cases[] = {
      {"direct without p2p is the tariff", makePlan("game", {1920, 1080, 60, 2500}, false), "direct", 2500, "tariff"},
      {"direct with p2p is held at 10000", makePlan("game", {1920, 1080, 60, 6000}, true), "direct", 10000, "p2p"},
      {"direct with p2p up to a tariff above 10000", makePlan("game", {1920, 1080, 60, 12000}, true), "direct",
       12000, "p2p"},
      {"direct with p2p never under the tariff", makePlan("game", {1920, 1080, 60, 30000}, true), "direct", 30000,
       "p2p"},
      {"relay below a high tariff", makePlan("game", {1920, 1080, 60, 8000}, true), "relay_udp", 7464, "relay"},
      {"relay held to the tariff", makePlan("game", {1920, 1080, 60, 6000}, true), "sfu", 6000, "relay"},
      {"relay at a low frame rate", makePlan("game", {1920, 1080, 8, 6000}, true), "relay_tcp", 995, "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cap, reason] = c.p.capFor(c.path, 1920, 1080);
    EXPECT_EQ(cap, c.want);
    EXPECT_EQ(reason, c.reason);
  }
  // A source so small that the relay formula falls under the floor.
  plan tiny = makePlan("game", {1920, 1080, 60, 6000}, true);
  // 64 * 64 * 60 * 6 / 100000 is only 14 kbps, so the plan's floor of 300 is returned.
  EXPECT_EQ(tiny.capFor("relay_udp", 64, 64).first, tiny.minKbps);
  // A 720p source prices the direct ceiling between tariff and 10000.
  EXPECT_EQ(tiny.capFor("direct", 1280, 720).first, 6082);
}

TEST(BroadcastPlan, StartRungAndInitialRate) {
  plan p = makePlan("game", {1920, 1080, 60, 2500}, true);
  EXPECT_EQ(p.startRung(1920, 1080), 2);  // 1935 fits, 3024 does not
  plan starved = makePlan("game", {1920, 1080, 60, 50}, true);
  // Even the cheapest rung costs 120 kbps and the tariff allows 50; the search must then settle on
  // the last rung and not run past it.
  EXPECT_EQ(starved.startRung(1920, 1080), starved.lastRung());
  // A ceiling of 1500 is used whole as the first rate, while 3000 starts lower, at 1800.
  EXPECT_EQ(initialKbps(makePlan("game", {0, 0, 0, 1500}, false)), 1500);
  EXPECT_EQ(initialKbps(makePlan("game", {0, 0, 0, 3000}, false)), 1800);
}

TEST(BroadcastPlan, LadderControllerTable) {
  plan p = makePlan("game", {1920, 1080, 60, 6000}, true);
  struct Tick {
    int rung, avail;
    double encodeMs;
    int fps;
    bool connected;
    int wantDelta;
    std::string wantReason;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  // At 60 fps a frame has about 16.7 ms, so 15 ms counts as slow and 5 ms does not. Rung 2 needs
  // 1935 kbps, so 1000 is short. Both counts need three ticks in a row, but a short tick reports
  // "bandwidth" at once, whereas "encoder" appears only with the step itself. A tick without
  // viewers clears the bandwidth count and leaves the encoder count running.
  const Case cases[] = {
      {"three slow encodes step down",
       {{0, 9000, 15, 60, true, 0, ""}, {0, 9000, 15, 60, true, 0, ""}, {0, 9000, 15, 60, true, 1, "encoder"}}},
      {"slow encodes count without viewers",
       {{0, 0, 15, 60, false, 0, ""}, {0, 0, 15, 60, false, 0, ""}, {0, 0, 15, 60, false, 1, "encoder"}}},
      {"a fast encode breaks the run",
       {{0, 9000, 15, 60, true, 0, ""}, {0, 9000, 15, 60, true, 0, ""}, {0, 9000, 5, 60, true, 0, ""},
        {0, 9000, 15, 60, true, 0, ""}}},
      {"three short ticks step down",
       {{2, 1000, 1, 60, true, 0, "bandwidth"}, {2, 1000, 1, 60, true, 0, "bandwidth"},
        {2, 1000, 1, 60, true, 1, "bandwidth"}}},
      {"the bottom never steps down",
       {{6, 10, 50, 60, true, 0, "bandwidth"}, {6, 10, 50, 60, true, 0, "bandwidth"},
        {6, 10, 50, 60, true, 0, "bandwidth"}, {6, 10, 50, 60, true, 0, "bandwidth"}}},
      {"no viewer resets the bandwidth count",
       {{2, 1000, 1, 60, true, 0, "bandwidth"}, {2, 1000, 1, 60, true, 0, "bandwidth"},
        {2, 1000, 1, 60, false, 0, ""}, {2, 1000, 1, 60, true, 0, "bandwidth"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ladderCtl l;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      ladderStep s = l.step(p, t.rung, 1920, 1080, t.avail, t.encodeMs, t.fps, t.connected);
      EXPECT_EQ(s.delta, t.wantDelta) << "tick " << i;
      EXPECT_EQ(s.reason, t.wantReason) << "tick " << i;
    }
  }

  // Ten ticks with a quarter more than the better step needs step up,
  // never from the top.
  ladderCtl up;
  // Rung 1 costs 3024, so the rate needed for a rise is 3780.
  int avail = p.need(1, 1920, 1080) * 5 / 4;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(up.step(p, 2, 1920, 1080, avail, 1, 60, true).delta, 0) << i;
  EXPECT_EQ(up.step(p, 2, 1920, 1080, avail, 1, 60, true).delta, -1);
  ladderCtl top;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(top.step(p, 0, 1920, 1080, 100000, 1, 60, true).delta, 0);
  // Slow encoding holds a rise back.
  ladderCtl held;
  // The pattern is slow, slow, fast. The fast tick stops the slow run before its third tick, so no
  // step down happens, and the slow ticks keep the ten good ticks for a rise from adding up.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(held.step(p, 2, 1920, 1080, avail, i % 3 == 2 ? 1 : 15, 60, true).delta, 0) << i;
  }
}

TEST(BroadcastPlan, RateGuardTable) {
  struct Call {
    int estimate, floor, ceiling;
    double loss, rtt;
    int want;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  // Growth is 15 percent a tick, rounded down: 1000, 1150, 1322. Decay is 5 percent: 1150, 1092,
  // 1037, and then 985 is lifted to the estimate of 1000. Congestion drops straight to the
  // estimate and restarts the healthy run, so the next good tick does not grow. A round trip of
  // 141 is judged against the 20 seen earlier, and a round trip of 0 means unknown.
  const Case cases[] = {
      {"third healthy tick is the first to grow",
       {{1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1150},
        {1000, 300, 5000, 0, 20, 1322}}},
      {"first call clamps the estimate", {{6000, 300, 5000, 0, 20, 5000}}},
      {"floor wins over a tiny estimate", {{100, 300, 5000, 0, 0, 300}}},
      {"loss is congestion: back to the estimate",
       {{1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1150},
        {1000, 300, 5000, 12, 20, 1000}, {1000, 300, 5000, 0, 20, 1000}}},
      {"a long round trip is congestion",
       {{1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1150},
        {1000, 300, 5000, 0, 141, 1000}}},
      {"neither healthy nor congested decays, never under the estimate",
       {{1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1000}, {1000, 300, 5000, 0, 20, 1150},
        {1000, 300, 5000, 5, 20, 1092}, {1000, 300, 5000, 5, 20, 1037}, {1000, 300, 5000, 5, 20, 1000}}},
      {"unknown round trip with no loss is healthy",
       {{800, 300, 5000, 0, 0, 800}, {800, 300, 5000, 0, 0, 800}, {800, 300, 5000, 0, 0, 920}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rateGuard g;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& k = c.calls[i];
      EXPECT_EQ(g.next(k.estimate, k.floor, k.ceiling, k.loss, k.rtt), k.want) << "call " << i;
    }
  }
}

}  // namespace
}  // namespace kx::stream
