// The main window's shell against the real back end: the watchdog's
// pings, a deep link from the command line, and the connectivity strip as
// the development world goes down and comes back.
#include <gtest/gtest.h>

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
TEST_F(Shell, TheConnectivityStripFollowsTheWorld) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  const std::string state = "kx.find('[data-testid=status-connectivity]').dataset.state";
  ASSERT_TRUE(app.WaitFor(state + " === 'online'", "online"));
  app.Screenshot("online");

  world().Stop();
  app.XClick("[data-testid=status-connectivity]");
  ASSERT_TRUE(app.WaitFor("['serviceDown', 'offline'].includes(" + state + ")", "the world gone"));
  app.Screenshot("world-down");

  world().Restart();
  ASSERT_TRUE(world().ok());
  app.Click("[data-testid=status-connectivity]");
  ASSERT_TRUE(app.WaitFor(state + " === 'online'", "online again"));
  app.Screenshot("world-back");
}

}  // namespace
}  // namespace kx::e2e
