// The four update methods of the main bound object, called through the
// page-bridge registry by name with JSON arguments against a loopback fake
// of the update API: their statuses, the "launcher:update" steps the page
// and the QA log receive, and the quitting that follows a start.
#include <gtest/gtest.h>

#include "loop_fixture.h"
#include "platform/webview/bindings.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;

// An App wired to the world's update environment and reachable through its bindings, with its quit
// callback replaced by a counter. The world is held by pointer and must outlive this object. The
// member order matters: quits is built before app and destroyed after it, so the callback has a
// live counter for as long as app exists.
struct Bound {
  explicit Bound(UpdateWorld& w)
      : app(AppDeps{.quit = [this] { ++quits; }, .update = &w.uenv}) {
    app.Bind(bindings);
  }
  // Calls the method with an empty argument list and decodes the JSON answer. A rejected call or
  // an answer that does not decode is recorded as a test failure and the status is still returned,
  // so the caller's own checks run as well.
  LauncherUpdateStatus Call(const std::string& method) {
    auto r = bindings.Call("main", "App", method, "[]");
    EXPECT_TRUE(r) << method << " rejected: " << r.error().message();
    LauncherUpdateStatus st;
    if (r) {
      EXPECT_TRUE(json::Unmarshal(*r, st)) << *r;
    }
    return st;
  }
  std::atomic<int> quits{0};
  App app;
  webview::Bindings bindings;
};

// Runs each row in a fresh world: setup shapes the API, the pending package or the tools, one
// method is called, and then the status, the steps in the log and on the page, and the quit are
// compared with the row.
TEST(UpdateMethods, StatusesStepsAndQuitting) {
  struct Case {
    const char* name;
    const char* method;
    std::function<void(UpdateWorld&, Shims&)> setup;
    bool window = true;
    bool qa = true;
    bool wantStatus;
    std::string wantMessage;  // "*" any non-empty text
    bool wantAvailable;
    std::vector<std::string> wantSteps;
    Duration wantQuitAfter{-1};  // negative: no quit
    bool wantManual = false;
  };
  const std::vector<Case> cases = {
      {"API unreachable", "CheckLauncherUpdate",
       [](UpdateWorld& w, Shims&) { w.uenv.apiBase = [] { return std::string("http://127.0.0.1:9"); }; }, true, true,
       false, "*", false, {"check_failed"}},
      {"release not newer", "CheckLauncherUpdate", [](UpdateWorld& w, Shims&) { w.api.Release("0.5.5", "appimage"); },
       true, true, true, "launcher is up to date", false, {"checked"}},
      {"newer release", "CheckLauncherUpdate", [](UpdateWorld& w, Shims&) { w.api.Release("0.6.0", "appimage"); },
       true, true, true, "update available", true, {"checked"}},
      {"pending ready: no request, no event", "DownloadLauncherUpdate",
       [](UpdateWorld& w, Shims&) { w.PlantPending("0.6.0", "new image"); }, true, true, true, "update downloaded",
       true, {}},
      {"fresh download", "DownloadLauncherUpdate", [](UpdateWorld& w, Shims&) { w.api.Release("0.6.0", "appimage"); },
       true, true, true, "update downloaded", true, {"downloaded"}},
      {"no Linux package and no installer", "DownloadLauncherUpdate",
       [](UpdateWorld& w, Shims&) { w.api.Release("0.6.0", ""); }, true, true, false,
       "нет пакета обновления под эту платформу", true, {"start_failed"}},
      {"pending install quits 300 ms later", "StartLauncherUpdate",
       [](UpdateWorld& w, Shims&) { w.PlantPending("0.6.0", "new image"); }, true, true, true, "installer started",
       true, {"started"}, 300ms},
      {"package tools fail to the manual hint, no quit", "StartLauncherUpdate",
       [](UpdateWorld& w, Shims& shims) {
         // Without APPIMAGE and with only a deb on offer, the installation turns to the package
         // tools, and both shims exit with a failure. The row still expects a true status and a
         // "started" step; what marks the outcome is requiresManualInstall and the absence of a
         // quit.
         w.env.Unset("APPIMAGE");
         w.api.Release("0.6.0", "deb");
         shims.Add("apt-get", 100);
         shims.Add("dpkg", 1);
       },
       true, true, true, "*", true, {"started"}, Duration(-1), true},
      {"silent outside QA mode", "StartLauncherUpdateSilent",
       [](UpdateWorld& w, Shims&) { w.PlantPending("0.6.0", "new image"); }, true, false, false,
       "silent install доступен только в QA-режиме", false, {}},
      {"silent without a package", "StartLauncherUpdateSilent", [](UpdateWorld&, Shims&) {}, true, true, false,
       "нет скачанного пакета обновления (сначала DownloadLauncherUpdate)", false, {"start_failed"}},
      {"silent with a package", "StartLauncherUpdateSilent",
       [](UpdateWorld& w, Shims&) { w.PlantPending("0.6.0", "new image"); }, true, true, true,
       "silent installer started", true, {"started"}, 300ms},
      {"no window context: the QA log still hears", "DownloadLauncherUpdate",
       [](UpdateWorld& w, Shims&) { w.api.Release("0.6.0", "appimage"); }, false, true, true, "update downloaded",
       true, {"downloaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    Shims shims;
    c.setup(w, shims);
    if (!c.qa) w.env.Unset("KESTROVA_QA");
    UpdateEvents events;
    app::qaharness::registerHarness(events.log_);
    Bound b(w);
    if (c.window) b.app.attachPageEvents(events.Page());
    // Counted just before the call, so the comparison further down covers only the requests this
    // call makes.
    const int latestBefore = w.api.srv.Hits("/updates/latest");

    const LauncherUpdateStatus st = b.Call(c.method);
    // Taken back before the checks: events ends with this iteration, and a failing ASSERT below
    // would leave the function early.
    app::qaharness::registerHarness(nullptr);

    EXPECT_EQ(st.status, c.wantStatus);
    if (c.wantMessage == "*") {
      EXPECT_FALSE(st.message.empty());
    } else {
      EXPECT_EQ(st.message, c.wantMessage);
    }
    EXPECT_EQ(st.updateAvailable, c.wantAvailable);
    EXPECT_EQ(st.currentVersion, "0.5.5");
    EXPECT_EQ(st.requiresManualInstall, c.wantManual);
    EXPECT_EQ(events.LogSteps(), c.wantSteps);
    // The log must hear the steps in every row, the page only when a window was attached; without
    // one its list has to stay empty.
    EXPECT_EQ(events.PageSteps(), c.window ? c.wantSteps : std::vector<std::string>{});
    for (const auto& e : events.PageEvents()) {
      EXPECT_EQ(e["phase"], "launcher_update");
      EXPECT_EQ(e["status"]["message"], st.message);
    }
    // Of the download rows only the pending one expects no steps, so this condition picks it out.
    if (c.wantSteps.empty() && std::string(c.method) == "DownloadLauncherUpdate") {
      EXPECT_EQ(w.api.srv.Hits("/updates/latest"), latestBefore) << "answered from the pending package";
    }

    if (c.wantQuitAfter < Duration(0)) {
      EXPECT_EQ(b.quits.load(), 0);
      continue;
    }
    // The quit waits on the update clock, apart from the method.
    ASSERT_TRUE(w.clock.WaitForSleepers(1));
    EXPECT_EQ(b.quits.load(), 0);
    // Checks the delay from both sides: for 300 ms the clock first moves 299 ms, where no quit may
    // have happened, and then the last 1 ms, which must bring it.
    w.clock.Advance(c.wantQuitAfter - 1ms);
    EXPECT_EQ(b.quits.load(), 0);
    w.clock.Advance(1ms);
    // The callback runs apart from this thread, so its count may rise a little after the clock has
    // moved.
    EXPECT_TRUE(Eventually([&] { return b.quits.load() == 1; }));
    EXPECT_FALSE(w.MarkerThere()) << "a started package is no longer pending";
    EXPECT_EQ(kx::testing::Slurp(w.appImage), "new image");
  }
}

// The first download fetches the package and leaves its marker; the second must give the same
// path, version and kind from what is already there.
TEST(UpdateMethods, DownloadsAgreeOnOnePackage) {
  UpdateWorld w;
  w.api.Release("0.6.0", "appimage");
  Bound b(w);
  UpdateEvents events;
  b.app.attachPageEvents(events.Page());
  const auto first = b.Call("DownloadLauncherUpdate");
  ASSERT_TRUE(first.status) << first.message;
  EXPECT_EQ(first.packagePath, w.updateDir + "/KestrovaLauncher-0.6.0-linux-amd64.AppImage");
  EXPECT_EQ(kx::testing::Slurp(first.packagePath), "#!/bin/sh\necho 0.6.0\n");
  EXPECT_TRUE(w.MarkerThere());
  // The count after the first download is the baseline, so the check does not depend on how many
  // requests that download needed.
  const int fetched = w.api.srv.Hits("/pkg");

  // Again, and twice at once: the package is pending, nothing is fetched.
  const auto again = b.Call("DownloadLauncherUpdate");
  EXPECT_EQ(again.message, "update downloaded");
  EXPECT_EQ(again.packagePath, first.packagePath);
  EXPECT_EQ(again.latestVersion, "0.6.0");
  EXPECT_EQ(again.artifactKind, "appimage");
  EXPECT_EQ(w.api.srv.Hits("/pkg"), fetched);
  // One step for two calls: an answer from the pending package sends the page no event.
  EXPECT_EQ(events.PageSteps(), std::vector<std::string>{"downloaded"});
}

TEST(UpdateMethods, APageDownloadThatWaitedFindsThePackagePending) {
  UpdateWorld w;
  w.api.Release("0.6.0", "appimage");
  Bound b(w);
  // Taken before the thread starts, so the page's download cannot get past this lock until the
  // package has been planted.
  std::unique_lock held(launcherUpdateMutex());
  std::thread page([&] {
    const auto st = b.Call("DownloadLauncherUpdate");
    EXPECT_EQ(st.message, "update downloaded");
  });
  // The download waits for the lock; meanwhile another finishes.
  ASSERT_TRUE(w.api.srv.Hits("/updates/latest") == 0);
  w.PlantPending("0.6.0", "new image");
  // Released only after the marker is in place, and before the join, which would otherwise wait
  // forever for a thread that is itself waiting for this lock.
  held.unlock();
  page.join();
  // No request at all shows that the pending package is looked for after the lock is gained; a
  // decision made before it could have gone to the API.
  EXPECT_EQ(w.api.srv.Hits("/pkg"), 0);
  EXPECT_EQ(w.api.srv.Hits("/updates/latest"), 0);
}

}  // namespace
}  // namespace kx::launcher::testing
