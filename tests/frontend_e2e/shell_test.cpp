// The main window's shell against the real back end: the watchdog's
// pings, a deep link from the command line, and the connectivity strip as
// the development world goes down and comes back.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "frontend_e2e/support/page.h"

namespace kx::e2e {
namespace {

class Shell : public PageTest {};

// The watchdog pings every 20 s and reloads the page after three pings
// without an answer: over three pings a page that did not answer would
// have been reloaded, so the wait on them is the point of the test.
TEST_F(Shell, TheWatchdogGetsItsPongs) {
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFirstPaint());
  // Each ping the page hears and each pong it sends, in order.
  app.Eval(R"(
    window.__kxGuard = [];
    window.runtime.EventsOn('launcher:ui:ping', () => window.__kxGuard.push('ping'));
    const emit = window.runtime.EventsEmit;
    window.runtime.EventsEmit = function (name, ...rest) {
      if (name === 'launcher:ui:pong') window.__kxGuard.push('pong');
      return emit.call(this, name, ...rest);
    };
    return true;)");
  ASSERT_TRUE(app.WaitFor("window.__kxGuard.filter((e) => e === 'ping').length >= 3", "three pings", 120s));
  auto seen = app.Eval("return window.__kxGuard;");
  ASSERT_TRUE(seen.is_array());
  // Every ping answered by a pong of its own.
  int open = 0;
  for (const auto& e : seen) {
    if (e == "ping") ++open;
    else if (open > 0) --open;
  }
  // The last ping's pong may still be on its way.
  EXPECT_LE(open, 1) << seen.dump();
  EXPECT_TRUE(app.WaitFor("window.__kxGuard.filter((e) => e === 'pong').length >= 3", "the third pong"));
  EXPECT_FALSE(app.log().Has("ui-guard:")) << app.log().All();
  EXPECT_FALSE(app.log().Has("перезапускаю страницу"));
}

// A link given on the command line waits in the back end until the page
// says it can take links, and then opens its area.
TEST_F(Shell, ADeepLinkOnTheCommandLineReachesThePage) {
  auto& app = Launch({.args = {"kestrova://settings"}});
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=shell]').dataset.lastDeeplink === 'kestrova://settings'",
                          "the link in the page"));
  EXPECT_TRUE(app.WaitFor("kx.find('[data-testid=shell]').dataset.area === 'settings'", "the settings area"));
  EXPECT_TRUE(app.WaitShown("[data-testid=settings-page]"));
  EXPECT_TRUE(app.log().Has("deeplink: received: kestrova://settings"));
  app.Screenshot("opened-by-link");
}

// The strip shows the service gone when the world stops answering and
// online again once it is back; the strip's own check asks at once.
// (ctest's limit on one test is 300 s.)
TEST_F(Shell, TheConnectivityStripFollowsTheWorld) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  const std::string state = "kx.find('[data-testid=status-connectivity]').dataset.state";
  ASSERT_TRUE(app.WaitFor(state + " === 'online'", "online"));
  app.Screenshot("online");

  world().Stop();
  app.XClick("[data-testid=status-connectivity]");
  // The monitor calls the service gone only after three failed checks at
  // least 45 s after its last success (a blip is not an outage): about a
  // minute, bounded here with room for a loaded machine.
  ASSERT_TRUE(app.WaitFor("['serviceDown', 'offline'].includes(" + state + ")", "the world gone", 150s));
  app.Screenshot("world-down");

  world().Restart();
  ASSERT_TRUE(world().ok());
  app.Click("[data-testid=status-connectivity]");
  ASSERT_TRUE(app.WaitFor(state + " === 'online'", "online again"));
  app.Screenshot("world-back");
}

}  // namespace
}  // namespace kx::e2e

namespace kx::e2e {
namespace {

// The world's signed test release is newer than the launcher: the banner
// offers it, the player checks again on the update page, downloads it
// with the progress showing, and installs it. Automatic updates are off,
// so every step is the player's.
TEST_F(Shell, TheUpdateBannerGoesThroughCheckDownloadAndInstall) {
  StartWorld();
  std::filesystem::create_directories(dataDir());
  ASSERT_TRUE(WriteFile(configPath(), R"({"auto_update": false})", 0644));
  auto& app = Launch({.env = {"KESTROVA_QA_FAKE_VERSION=0.0.1"}});
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFirstPaint());
  const std::string phase = "kx.find('[data-testid=update-banner]').dataset.phase";
  ASSERT_TRUE(app.WaitFor(phase + " === 'available'", "the release on offer"));
  EXPECT_NE(app.Text("[data-testid=update-banner]").find("9.9.0"), std::string::npos);
  app.Screenshot("offered");

  // The update page from the banner, and a check of the player's own.
  app.Eval(R"(
    const open = Array.from(kx.find('[data-testid=update-banner]').querySelectorAll('button'))
      .find((b) => b.textContent.trim() === 'Подробнее' || !b.dataset.testid);
    return kx.click(open);)");
  ASSERT_TRUE(app.WaitShown("[data-testid=update-page]"));
  // Every phase the page shows from here on, and whether a progress showed.
  app.Eval(R"(
    window.__kxPhases = [];
    window.__kxProgress = false;
    const note = () => {
      const s = document.querySelector('[data-testid=update-state]');
      const p = s ? s.dataset.phase : null;
      if (p && window.__kxPhases[window.__kxPhases.length - 1] !== p) window.__kxPhases.push(p);
      if (document.querySelector('[data-testid=update-banner] [role=progressbar], [data-testid=update-page] [role=progressbar]'))
        window.__kxProgress = true;
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
    note();
    return true;)");
  app.Click("[data-testid=update-check]");
  ASSERT_TRUE(app.WaitFor("window.__kxPhases.includes('checking') || kx.find('[data-testid=update-state]').dataset.phase === 'available'",
                          "the check"));
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=update-state]').dataset.phase === 'available'", "the check's answer"));
  EXPECT_NE(app.Text("[data-testid=update-latest]").find("9.9.0"), std::string::npos);
  EXPECT_NE(app.Text("[data-testid=update-current]").find("0.0.1"), std::string::npos);
  app.Screenshot("checked");

  app.Click("[data-testid=update-banner] [data-testid=update-download]");
  ASSERT_TRUE(app.WaitFor(phase + " === 'downloaded'", "the release downloaded and its signature checked"));
  auto seen = app.Eval("return { phases: window.__kxPhases, progress: window.__kxProgress };");
  EXPECT_NE(seen["phases"].dump().find("downloading"), std::string::npos) << seen.dump();
  EXPECT_TRUE(seen["progress"].get<bool>()) << "no progress showed while it downloaded";
  app.Screenshot("downloaded");

  // Installing either hands over to the installer, which ends the launcher,
  // or fails with the back end's reason shown as it is (a machine without
  // the rights to install a package).
  app.Click("[data-testid=update-banner] [data-testid=update-install]");
  ASSERT_TRUE(app.WaitFor("window.__kxPhases.includes('installing') || window.__kxPhases.includes('started') || "
                          "window.__kxPhases.includes('failed')",
                          "the install under way"));
  auto end = app.TryEval(R"(
    await kx.waitFor(() => ['started', 'failed'].includes(kx.find('[data-testid=update-state]').dataset.phase), 60000);
    return { phase: kx.find('[data-testid=update-state]').dataset.phase, error: kx.text('[data-testid=update-error]') };)");
  if (end) {
    app.Screenshot("install-ended");
    EXPECT_TRUE((*end)["phase"] == "started" || (*end)["phase"] == "failed") << end->dump();
    if ((*end)["phase"] == "failed") {
      EXPECT_TRUE((*end)["error"].is_string() && !(*end)["error"].get<std::string>().empty()) << end->dump();
    }
  } else {
    // The launcher ended for the installer before the page could answer.
    EXPECT_TRUE(app.WaitExit());
  }
}

}  // namespace
}  // namespace kx::e2e
