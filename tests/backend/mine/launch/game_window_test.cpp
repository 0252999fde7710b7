#include "backend/mine/game_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>

#include "backend/mine/launch_env.h"
#include "backend/mine/lifecycle.h"
#include "backend/velkapi/relay/loopback.h"
#include "support/env.h"

namespace kx::mine {
namespace {

using namespace std::chrono_literals;

TEST(GameWindowMarker, FindsAMarkerSplitAtEveryByteAndAcrossStreams) {
  EXPECT_EQ(gameWindowMarker::tailSize(), 29u);
  for (std::string_view marker : gameWindowMarker::markers()) {
    const std::string out = "[12:00:01] [Render thread/INFO]: " + std::string(marker) + "3.3.1 build 7\n";
    for (size_t cut = 0; cut <= out.size(); ++cut) {
      // Two writers standing for the two output streams.
      gameWindowMarker m;
      EXPECT_EQ(m.Write(std::string_view(out).substr(0, cut)), cut);
      EXPECT_EQ(m.Write(std::string_view(out).substr(cut)), out.size() - cut);
      EXPECT_TRUE(m.Seen().Done()) << marker << " cut at " << cut;
    }
  }
  // A marker spread over single bytes with noise before it.
  gameWindowMarker m;
  const std::string slow = std::string(100, '.') + "LWJGL Version: ";
  for (char c : slow.substr(0, slow.size() - 1)) m.Write(std::string_view(&c, 1));
  EXPECT_FALSE(m.Seen().Done());
  m.Write(" ");
  EXPECT_TRUE(m.Seen().Done());
  // After the marker a write takes its input and keeps nothing.
  EXPECT_EQ(m.Write("GL info: again"), 14u);

  gameWindowMarker none;
  none.Write("LWJGL Versio");
  none.Write("n 3");  // not the marker
  none.Write("GL inf");
  EXPECT_FALSE(none.Seen().Done());
}

TEST(GameShownWatch, ReportsLogTimeoutOrNothing) {
  const GameShownTimings shrunk{.poll = 5ms, .timeout = 100ms};
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> reasons;
    void add(const std::string& r) {
      std::lock_guard lk(mu);
      reasons.push_back(r);
      cv.notify_all();
    }
    bool waitOne() {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 10s, [&] { return !reasons.empty(); });
    }
  };
  {
    // A marker seen before the watch starts: "log" after the first check.
    Result r;
    gameWindowMarker m;
    m.Write("GL info: Mesa");
    std::atomic<int> checks = 0;
    gameShownWatch w(Context::Background(), shrunk, [&](const std::vector<std::int64_t>& pids) {
      EXPECT_EQ(pids, (std::vector<std::int64_t>{42}));
      ++checks;
      return false;
    });
    w.start(42, m.Seen(), [&](const std::string& reason) { r.add(reason); });
    ASSERT_TRUE(r.waitOne());
    EXPECT_EQ(r.reasons, std::vector<std::string>{"log"});
    EXPECT_EQ(checks.load(), 1);
  }
  {
    // No marker: "timeout"; a second start only adds its pid.
    Result r;
    gameWindowMarker m;
    gameShownWatch w(Context::Background(), shrunk);
    auto t0 = SteadyClock::now();
    w.start(1, m.Seen(), [&](const std::string& reason) { r.add(reason); });
    w.start(2, m.Seen(), [&](const std::string& reason) { r.add("second " + reason); });
    w.start(0, m.Seen(), nullptr);
    EXPECT_EQ(w.snapshot(), (std::vector<std::int64_t>{1, 2}));
    ASSERT_TRUE(r.waitOne());
    EXPECT_GE(SteadyClock::now() - t0, 100ms);
    EXPECT_EQ(r.reasons, std::vector<std::string>{"timeout"});
  }
  {
    // Stopped before anything: nothing is reported.
    std::atomic<bool> called = false;
    gameWindowMarker m;
    auto w = std::make_unique<gameShownWatch>(Context::Background(), GameShownTimings{.poll = 5ms, .timeout = 1h});
    w->start(7, m.Seen(), [&](const std::string&) { called = true; });
    w->stop();
    w.reset();  // joins the task
    EXPECT_FALSE(called.load());
  }
  // A window check that answers yes wins at once.
  gameWindowMarker m;
  auto [reason, shown] = waitGameShown(
      Context::Background(), [] { return std::vector<std::int64_t>{5}; }, m.Seen(),
      [](const std::vector<std::int64_t>&) { return true; }, 1h, 1h);
  EXPECT_EQ(reason, "window");
  EXPECT_TRUE(shown);
  EXPECT_FALSE(gameWindowVisible({1, 2}));
}

TEST(ProcessObserver, EmitsToTheOneObserverWithoutHoldingItsLock) {
  emitProcessState({.Phase = "running"});  // none set: dropped
  std::vector<ProcessStateEvent> seen;
  SetProcessObserver([&](const ProcessStateEvent& ev) {
    seen.push_back(ev);
    // Replacing the observer from inside must not deadlock.
    if (ev.Phase == "running") SetProcessObserver([&](const ProcessStateEvent& e) { seen.push_back(e); });
    if (ev.Phase == "running") emitProcessState({.Phase = "window", .PID = ev.PID, .Step = "log"});
  });
  emitProcessState({.Phase = "running", .PID = 9, .Version = "1.20.1", .PackID = "p",
                    .Data = {{"packFingerprint", "abc"}}});
  SetProcessObserver(nullptr);
  emitProcessState({.Phase = "dropped"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::Marshal(seen[0]),
            R"({"phase":"running","pid":9,"version":"1.20.1","packId":"p","data":{"packFingerprint":"abc"}})");
  EXPECT_EQ(json::Marshal(seen[1]), R"({"phase":"window","pid":9,"step":"log"})");
}

TEST(DisplayEnv, TheGameGetsTheLaunchersEnvironment) {
  kx::testing::EnvGuard env;
  env.Set("GDK_BACKEND", "wayland");
  env.Unset("SDL_VIDEODRIVER");
  PrepareLauncherDisplayEnv("linux");
  auto list = minecraftProcessEnv();
  auto has = [&](const std::string& e) { return std::find(list.begin(), list.end(), e) != list.end(); };
  EXPECT_TRUE(has("GDK_BACKEND=x11"));
  EXPECT_TRUE(has("SDL_VIDEODRIVER=x11"));
  EXPECT_EQ(stripDisplayEnv("linux", {"A=1", "GDK_BACKEND=x11"}), (std::vector<std::string>{"A=1", "GDK_BACKEND=x11"}));
}

TEST(SessionLoopbackIP, HashedAddressOrLoopback) {
  EXPECT_EQ(velkapi::relay::SessionLoopbackIP("abc"), "127.83.233.12");
  EXPECT_EQ(velkapi::relay::SessionLoopbackIP("  abc \t"), "127.83.233.12");
  EXPECT_EQ(velkapi::relay::SessionLoopbackIP(" "), "127.0.0.1");
  for (int i = 0; i < 300; ++i) {
    auto ip = velkapi::relay::SessionLoopbackIP("session-" + std::to_string(i));
    EXPECT_TRUE(ip.starts_with("127.83.")) << ip;
  }
  EXPECT_EQ(velkapi::relay::SessionLoopbackIP("abc"), "127.83.233.12");
  EXPECT_TRUE(velkapi::relay::loopbackBindable("127.0.0.1"));
  EXPECT_FALSE(velkapi::relay::loopbackBindable("192.0.2.1"));
  EXPECT_FALSE(velkapi::relay::loopbackBindable("not an ip"));
}

}  // namespace
}  // namespace kx::mine
