// The background update loop: one pass at a time against the loopback
// fake (auto_update, mandatory releases, a running game, a pending package,
// no package, the slot given back), and the loop's timing on a fake clock
// with a fake shared API WebSocket that announces releases.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/server/friends/friends_fake.h"
#include "backend/velkapi/auth/session.h"
#include "loop_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/shared_ws_exit.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using kx::testing::LogLines;

struct PassWorld : UpdateWorld {
  PassWorld() : app(AppDeps{.quit = [this] { ++quits; }, .update = &uenv}) {
    app.attachPageEvents(events.Page());
    app::qaharness::registerHarness(events.log_);
  }
  ~PassWorld() { app::qaharness::registerHarness(nullptr); }
  void Pass() { backgroundLauncherUpdatePass(app, Context::Background(), slots); }
  std::atomic<int> quits{0};
  UpdateEvents events;
  DownloadSlots slots{.clientID = "c1"};
  App app;
};

TEST(BackgroundPass, Table) {
  struct Case {
    const char* name;
    std::function<void(PassWorld&)> setup;
    std::vector<std::string> steps;
    bool pendingAfter;  // a marker for 0.6.0 after the pass
    bool installed;     // the package replaced the AppImage and a quit follows
    int downloads;      // package fetches
    std::string lastMessage = "";
    int slotReleases = -1;  // -1: one per download
  };
  const std::vector<Case> cases = {
      {"auto_update unset: silent download, nothing installed",
       [](PassWorld& w) { w.api.Release("0.6.0", "appimage"); }, {"checked", "downloading", "downloaded"}, true,
       false, 1, "update downloaded"},
      {"auto_update false: only checked",
       [](PassWorld& w) {
         w.api.Release("0.6.0", "appimage");
         w.uenv.autoUpdate = [] { return std::optional<bool>(false); };
       },
       {"checked"}, false, false, 0, "update available"},
      {"auto_update false, mandatory: downloaded and installed",
       [](PassWorld& w) {
         w.api.Release("0.6.0", "appimage", true);
         w.uenv.autoUpdate = [] { return std::optional<bool>(false); };
       },
       {"checked", "downloading", "downloaded", "started"}, false, true, 1, "mandatory update installing"},
      {"mandatory while a game runs: deferred",
       [](PassWorld& w) {
         w.api.Release("0.6.0", "appimage", true);
         w.gameRunning = true;
       },
       {"checked", "downloading", "downloaded"}, true, false, 1, "update downloaded"},
      {"pending of the same version: not downloaded again",
       [](PassWorld& w) {
         w.api.Release("0.6.0", "appimage");
         w.PlantPending("v0.6.0", "#!/bin/sh\necho 0.6.0\n");
       },
       {"checked", "downloaded"}, true, false, 0, "update downloaded"},
      {"no package for this platform",
       [](PassWorld& w) { w.api.Release("0.6.0", ""); }, {"checked", "not_required"}, false, false, 0,
       "no package for this platform yet"},
      {"up to date", [](PassWorld& w) { w.api.Release("0.5.5", "appimage"); }, {"not_required"}, false, false, 0, ""},
      {"not publish-ready: no event", [](PassWorld&) {}, {}, false, false, 0},
      {"bad signature: check_failed, no marker",
       [](PassWorld& w) { w.api.Release("0.6.0", "appimage", false, true); }, {"checked", "downloading", "check_failed"},
       false, false, 0, "*", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassWorld w;
    w.api.Slots({{200, R"({"granted":true})"}});
    c.setup(w);
    LogLines logs;
    w.Pass();
    EXPECT_EQ(w.events.PageSteps(), c.steps);
    EXPECT_EQ(w.events.LogSteps(), c.steps);
    EXPECT_EQ(w.api.srv.Hits("/pkg"), c.downloads);
    EXPECT_EQ(w.MarkerThere(), c.pendingAfter);
    // A slot is asked for and given back exactly when a download was due.
    EXPECT_EQ(w.api.srv.Hits("/updates/download-slot/release"), c.slotReleases < 0 ? c.downloads : c.slotReleases);
    if (!c.steps.empty()) {
      const std::string msg = w.events.PageEvents().back()["status"].value("message", "");
      if (c.lastMessage == "*") {
        EXPECT_NE(msg.find("подпись пакета"), std::string::npos) << msg;
        EXPECT_NE(msg.find("не сходится"), std::string::npos) << msg;
        EXPECT_EQ(logs.Matching("launcher background update: silent download failed:").size(), 1u);
      } else {
        EXPECT_EQ(msg, c.lastMessage);
      }
    }
    if (c.installed) {
      ASSERT_TRUE(w.clock.WaitForSleepers(1));
      w.clock.Advance(300ms);
      EXPECT_TRUE(Eventually([&] { return w.quits.load() == 1; }));
      EXPECT_EQ(kx::testing::Slurp(w.appImage), "#!/bin/sh\necho 0.6.0\n");
    } else {
      EXPECT_EQ(kx::testing::Slurp(w.appImage), "old image");
      EXPECT_EQ(w.quits.load(), 0);
    }
  }
}

// Whether another thread holds the update lock right now (a thread that
// asks about a mutex it holds itself would be undefined).
bool UpdateLockHeldElsewhere() {
  bool held = false;
  std::thread([&] {
    std::unique_lock lk(launcherUpdateMutex(), std::try_to_lock);
    held = !lk.owns_lock();
  }).join();
  return held;
}

// The pass that finds the package already downloaded runs the installer
// under the lock a page-started install takes.
TEST(BackgroundPass, AnAlreadyPendingMandatoryUpdateInstallsUnderTheUpdateLock) {
  PassWorld w;
  w.api.Slots({{404, ""}});
  w.api.Release("0.6.0", "appimage", true);
  w.PlantPending("v0.6.0", "#!/bin/sh\necho 0.6.0\n");
  std::vector<bool> heldAtInstall;
  w.uenv.gameSessionActive = [&] {
    heldAtInstall.push_back(UpdateLockHeldElsewhere());
    return false;
  };
  w.Pass();
  EXPECT_EQ(w.events.PageSteps(), (std::vector<std::string>{"checked", "downloaded", "started"}));
  EXPECT_EQ(heldAtInstall, std::vector<bool>{true});
  EXPECT_EQ(w.api.srv.Hits("/pkg"), 0);
  EXPECT_EQ(kx::testing::Slurp(w.appImage), "#!/bin/sh\necho 0.6.0\n");
}

TEST(BackgroundPass, ADeferredMandatoryUpdateInstallsOnceTheGameEnds) {
  PassWorld w;
  w.api.Slots({{404, ""}});
  w.api.Release("0.6.0", "appimage", true);
  w.gameRunning = true;
  LogLines logs;
  w.Pass();
  EXPECT_EQ(logs.Matching("launcher mandatory update: идёт игровая сессия — установка отложена до следующего запуска")
                .size(),
            1u);
  w.gameRunning = false;
  w.Pass();
  EXPECT_EQ(w.events.PageSteps(),
            (std::vector<std::string>{"checked", "downloading", "downloaded", "checked", "downloaded", "started"}));
  EXPECT_EQ(w.api.srv.Hits("/pkg"), 1);
  EXPECT_FALSE(w.MarkerThere());
  EXPECT_EQ(kx::testing::Slurp(w.appImage), "#!/bin/sh\necho 0.6.0\n");
}

TEST(BackgroundLoop, DevelopmentModeNeverRunsAPass) {
  PassWorld w;
  w.uenv.devMode = [] { return true; };
  LogLines logs;
  int registered = 0;
  runBackgroundLauncherAutoUpdate(w.app, Context::Background(),
                                  {.slots = &w.slots, .registerShared = [&](auto, auto) {
                                     ++registered;
                                     return std::function<void()>();
                                   }});
  EXPECT_EQ(logs.Matching("launcher background update: dev mode, skipped").size(), 1u);
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(w.api.srv.Hits("/updates/latest"), 0);
}

// A clock that remembers every sleep asked of it.
class SleepLog final : public Clock {
 public:
  explicit SleepLog(const FakeClock& inner) : inner_(inner) {}
  WallTime Now() const override { return inner_.Now(); }
  SteadyClock::time_point SteadyNow() const override { return inner_.SteadyNow(); }
  Status Sleep(const Context& ctx, Duration d) const override {
    {
      std::lock_guard lk(mu_);
      ++asked_[d];
      cv_.notify_all();
    }
    return inner_.Sleep(ctx, d);
  }
  // Waits until d was asked for n times and the sleeper is waiting (the
  // loop is the clock's only sleeper).
  bool WaitAsked(Duration d, int n) const {
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, 20s, [&] { return asked_[d] >= n; })) return false;
    }
    return inner_.WaitForSleepers(1);
  }

 private:
  const FakeClock& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<Duration, int> asked_;
};

TEST(BackgroundLoop, TimingNudgesAndTheSharedSocket) {
  // A gate that holds a pass inside its release request. Declared before
  // the fake: its handler uses it until the fake is closed.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  PassWorld w;
  kx::testing::FriendsFake fake{"L1", {}};
  ASSERT_NE(fake.port(), 0);
  w.env.Set("KESTROVA_DATA_DIR", w.tmp / "data");
  w.env.Set("VELKAPI_URL", fake.url());
  config::ApplyQAOverrides();
  const std::string savedRoot = velkapi::auth::SetSessionStoreRoot(w.tmp / "game");
  velkapi::auth::Session s;
  s.LauncherToken = "L1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());

  SleepLog clock(w.clock);
  w.uenv.clock = &clock;
  w.draw = 20'000;  // every random extra: 20 s
  w.api.Release("0.5.5", "appimage");
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  auto passesReach = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return passes >= n; });
  };
  w.api.srv.Handle("GET", "/updates/latest", [&](const HttpRequest&, HttpResponseWriter& wr) {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return gateOpen; });
    wr.Write(R"({"status":true,"version":"0.5.5"})");
  });

  velkapi::friends::sharedWSManager ws;
  auto [ctx, stop] = WithCancel(Context::Background());
  struct Joined {
    std::thread th;
    CancelFunc stop;
    std::function<void()> openGate;
    ~Joined() {
      stop();
      openGate();
      if (th.joinable()) th.join();
    }
  } loop{.stop = stop, .openGate = [&] {
    {
      std::lock_guard lk(gateMu);
      gateOpen = true;
    }
    gateCv.notify_all();
  }};
  loop.th = std::thread([&, ctx = ctx] {
    runBackgroundLauncherAutoUpdate(
        w.app, ctx,
        {.slots = &w.slots,
         .registerShared = [&](auto o, auto cb) { return ws.RegisterSharedCallbacks(o, std::move(cb)); },
         .afterPass = [&] {
           std::lock_guard lk(mu);
           ++passes;
           cv.notify_all();
         }});
  });
  LogLines logs;

  // The first pass 1.5 s after the start.
  ASSERT_TRUE(clock.WaitAsked(1500ms, 1));
  w.clock.Advance(1499ms);
  EXPECT_EQ(w.api.srv.Hits("/updates/latest"), 0);
  w.clock.Advance(1ms);
  ASSERT_TRUE(passesReach(1));
  // The registration's nudge: a second pass 0 to 60 s (here 20 s) later.
  ASSERT_TRUE(clock.WaitAsked(20s, 1));
  w.clock.Advance(20s);
  ASSERT_TRUE(passesReach(2));
  ASSERT_TRUE(clock.WaitAsked(30min + 20s, 1));

  // The period: 30 min plus the extra.
  w.clock.Advance(30min + 20s);
  ASSERT_TRUE(passesReach(3));
  ASSERT_TRUE(clock.WaitAsked(30min + 20s, 2));

  // Three announcements during one pass lead to one further pass.
  {
    std::lock_guard lk(gateMu);
    gateOpen = false;
  }
  ASSERT_EQ(fake.Push(R"({"type":"launcher_update_available"})"), 1);
  ASSERT_TRUE(logs.WaitFor("launcher background update: сервер объявил новый релиз по WS"));
  ASSERT_TRUE(clock.WaitAsked(20s, 2));
  w.clock.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return w.api.srv.Hits("/updates/latest") == 4; }));  // pass 4 is inside its request
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fake.Push(R"({"type":" LAUNCHER_UPDATE_AVAILABLE "})"), 1);
  ASSERT_TRUE(Eventually([&] { return logs.Matching("сервер объявил новый релиз по WS").size() == 4; }));
  {
    std::lock_guard lk(gateMu);
    gateOpen = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(passesReach(4));
  ASSERT_TRUE(clock.WaitAsked(20s, 3));
  w.clock.Advance(20s);
  ASSERT_TRUE(passesReach(5));
  // Idle again on the long timer: the burst left no second nudge behind.
  ASSERT_TRUE(clock.WaitAsked(30min + 20s, 3));
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(w.api.srv.Hits("/updates/latest"), 5);

  velkapi::auth::SetSessionStoreRoot(savedRoot);
}

}  // namespace
}  // namespace kx::launcher::testing
