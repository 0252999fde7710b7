#include <gtest/gtest.h>

#include "backend/stream/session.h"
#include "fakes.h"
#include "support/log_capture.h"

namespace kx::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kx::testing::LogLines;

// A connected viewer whose estimator says estimateKbps (plus the audio's
// 96) and whose last statistics showed the given path.
std::shared_ptr<fakeLink> connectViewer(rig& r, const std::string& id, int estimateKbps, bool preview = false,
                                        const std::string& localType = "host") {
  EXPECT_TRUE(r.s->AddViewer(id, {}, "", preview));
  auto l = r.links.last(id);
  l->setBwe(std::int64_t(estimateKbps + 96) * 1000);
  if (localType == "relay") l->setPath("relay", "host", "udp");
  else l->setPath(localType, "host");
  l->state("connected");
  r.viewerOf(id)->collect();
  return l;
}

native::VideoStats pipeStats(double encodeMs, int fps, int w = 1920, int h = 1080) {
  native::VideoStats st;
  st.SourceWidth = w;
  st.SourceHeight = h;
  st.Width = w;
  st.Height = h;
  st.FPS = fps;
  st.EncodeMsAvg = encodeMs;
  return st;
}

StartRequest request(int maxKbps, int fps = 30) {
  StartRequest req;
  req.Profile = "game";
  req.Tar = {1920, 1080, fps, maxKbps};
  return req;
}

TEST(BroadcastControl, TickTable) {
  struct Case {
    const char* name;
    std::string hardware;
    StartRequest req;
    std::function<void(rig&)> run;
  };
  const Case cases[] = {
      {"only the preview: the plan's ceiling, no bandwidth counting", "", request(2000),
       [](rig& r) {
         connectViewer(r, "self", 100, true);
         r.pipe->setStats(pipeStats(1, 30));
         for (int i = 0; i < 5; ++i) r.s->tick();
         EXPECT_EQ(r.pipe->bitrates, std::vector<int>{2000});
         EXPECT_EQ(r.s->target(), 2000);
         EXPECT_TRUE(r.pipe->fpsSet.empty());  // no ladder move
         EXPECT_EQ(r.s->GetStats().Limit, "");
       }},
      {"the slowest viewer's guarded rate wins", "", request(3000),
       [](rig& r) {
         connectViewer(r, "a", 1800);
         connectViewer(r, "b", 2500);
         r.pipe->setStats(pipeStats(1, 30));
         r.s->tick();
         // Target 1800 at start (60 % of 3000): nothing to change.
         EXPECT_TRUE(r.pipe->bitrates.empty());
         EXPECT_EQ(r.s->target(), 1800);
         auto st = r.s->GetStats();
         ASSERT_EQ(st.Viewers.size(), 2u);
         EXPECT_EQ(st.Viewers[0].CapKbps, 3000);
         EXPECT_EQ(st.Viewers[0].BweKbps, 1896);
       }},
      {"changes under 5 % leave the encoder alone", "nvenc", request(3250),
       [](rig& r) {
         auto l = connectViewer(r, "a", 1900);
         r.pipe->setStats(pipeStats(1, 30));
         r.s->tick();
         EXPECT_TRUE(r.pipe->bitrates.empty());  // 1900 against 1950
         EXPECT_EQ(r.s->target(), 1950);
         l->setBwe(std::int64_t(1800 + 96) * 1000);
         l->report.remoteInbound = {{"video", 0.02, 0.12}};  // 12 % loss: congested
         r.viewerOf("a")->collect();
         r.s->tick();
         EXPECT_EQ(r.pipe->bitrates, std::vector<int>{1800});
       }},
      {"three slow encodes step the ladder down", "nvenc", request(6000, 60),
       [](rig& r) {
         LogLines log;
         connectViewer(r, "a", 9000);
         r.pipe->setStats(pipeStats(15, 60));
         int start = r.s->rung();
         r.s->tick();
         r.s->tick();
         EXPECT_EQ(r.s->rung(), start);
         r.s->tick();
         EXPECT_EQ(r.s->rung(), start + 1);
         ASSERT_FALSE(r.pipe->fpsSet.empty());
         EXPECT_EQ(r.pipe->fpsSet.back(), 60);
         EXPECT_EQ(r.pipe->sizes.back(), (std::pair<int, int>{1600, 900}));
         EXPECT_EQ(log.Matching("ступень 1080p60 → 900p60 (encoder, цель ").size(), 1u);
         EXPECT_EQ(r.s->GetStats().Limit, "encoder");
       }},
      {"below the top, a relay viewer at its cap names the limit", "nvenc", request(2000, 60),
       [](rig& r) {
         connectViewer(r, "a", 5000, false, "relay");
         r.pipe->setStats(pipeStats(1, 60));
         // The plan again, now for the pipeline's 1080p source: 720p60.
         r.s->setPlan("game", {1920, 1080, 60, 2000});
         ASSERT_EQ(r.s->rung(), 2);
         r.s->tick();
         EXPECT_EQ(r.s->GetStats().Limit, "relay");
         EXPECT_EQ(r.s->target(), 2000);
       }},
      {"on the top rung the cap never names the limit", "", request(2000),
       [](rig& r) {
         connectViewer(r, "a", 5000, false, "relay");
         r.pipe->setStats(pipeStats(1, 30, 640, 360));
         r.s->setPlan("game", {1920, 1080, 30, 2000});
         ASSERT_EQ(r.s->rung(), 0);
         r.s->tick();
         EXPECT_EQ(r.s->GetStats().Limit, "");
       }},
      {"the first record has no rates; audio level resets per record", "", [] {
         StartRequest req = request(2000);
         req.Audio = "system";
         return req;
       }(),
       [](rig& r) {
         auto first = r.s->GetStats();
         EXPECT_EQ(first.OutKbps, 0);
         EXPECT_EQ(first.FPSCapture, 0);
         EXPECT_EQ(first.FPSEncode, 0);
         EXPECT_EQ(first.CPUPct, 0);
         EXPECT_EQ(first.Audio, "system");
         EXPECT_EQ(first.AudioKbps, 96);
         // Let the tone play, then stop it: the next record shows it, the
         // one after shows nothing new.
         while (r.tone->reads < 5) std::this_thread::yield();
         ASSERT_TRUE(r.s->setAudio("none", nullptr));
         r.clock.Advance(1s);
         EXPECT_EQ(r.s->GetStats().Audio, "none");
         EXPECT_EQ(r.s->GetStats().AudioLevel, 0);
       }},
      {"a higher tariff waits for the ticks to raise the target", "", request(3000),
       [](rig& r) {
         r.pipe->setStats(pipeStats(1, 30));
         EXPECT_EQ(r.s->target(), 1800);
         r.s->setPlan("game", {1920, 1080, 30, 1500});
         EXPECT_EQ(r.s->target(), 1500);
         EXPECT_EQ(r.pipe->bitrates.back(), 1500);
         r.s->setPlan("game", {1920, 1080, 30, 3000});
         EXPECT_EQ(r.s->target(), 1500);
         r.s->tick();
         EXPECT_EQ(r.s->target(), 3000);
         EXPECT_EQ(r.s->GetStats().Profile, "game");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.qa = qaSource(&r.pipe, &r.tone, c.hardware);
    ASSERT_TRUE(r.start(c.req));
    ASSERT_TRUE(r.pauseVideo());
    c.run(r);
  }
}

TEST(BroadcastControl, StatsRates) {
  rig r;
  StartRequest req = request(2000);
  req.Audio = "system";
  ASSERT_TRUE(r.start(req));
  ASSERT_TRUE(r.pauseVideo());
  native::VideoStats st = pipeStats(2.25, 30, 320, 240);
  st.SourceFrames = 100;
  st.Encoded = 90;
  r.pipe->setStats(st);
  auto first = r.s->GetStats();
  EXPECT_EQ(first.State, "live");
  EXPECT_EQ(first.Source, "QA screen");
  EXPECT_EQ(first.SourceKind, "monitor");
  EXPECT_EQ(first.Rung, "240p30");
  EXPECT_EQ(first.EncodeMs, 2.3);
  st.SourceFrames = 130;
  st.Encoded = 119;
  r.pipe->setStats(st);
  // A second later the control loop sends the next record to the page.
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.clock.Advance(1s);
  ASSERT_TRUE(r.events.waitFor("stream:stats", {{"uptime_sec", 1}}));
  auto second = r.events.named("stream:stats").back();
  EXPECT_EQ(second["fps_capture"], 30);
  EXPECT_EQ(second["fps_encode"], 29);
  // The record's fields go out in their fixed order.
  std::string js = json::Marshal(first);
  EXPECT_NE(js.find(R"("state":"live","source":"QA screen","source_kind":"monitor","capture":"","encoder":"")"),
            std::string::npos)
      << js;
  EXPECT_EQ(js.find("\"error\""), std::string::npos);
}

TEST(BroadcastControl, CPUMeter) {
  cpuMeter m;
  WallTime t0 = WallClock::now();
  EXPECT_EQ(m.percent(t0), 0);
  // Burn some CPU so the next sample has something to count.
  volatile double x = 0;
  auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  double p = m.percent(t0 + 200ms);
  EXPECT_GT(p, 0);
  EXPECT_LE(p, 100);
}

}  // namespace
}  // namespace kx::stream
