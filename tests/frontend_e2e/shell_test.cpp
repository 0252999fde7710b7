// The main window's shell against the real back end: the watchdog's
// pings, a deep link from the command line, and the connectivity strip as
// the development world goes down and comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/files.h"
#include "core/json.h"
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

// What happens away from its own page reaches the player wherever he is:
// a message while he is in the library, the game's state, crash and close
// dialog while he is on other pages.
namespace kx::e2e {
namespace {

class ShellEverywhere : public PageTest {
 protected:
  Launcher& SignedIn(std::vector<std::string> worldArgs = {}) {
    StartWorld(std::move(worldArgs));
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (app.ok()) app.WaitFirstPaint();
    return app;
  }
  static void Open(Launcher& app, const std::string& area, const std::string& page) {
    app.Click("[data-testid=nav-" + area + "]");
    EXPECT_TRUE(app.WaitShown("[data-testid=" + page + "]"));
  }
  // The count beside «Сообщения», 0 when none shows.
  static std::string Badge() {
    return "Number(document.querySelector('[data-testid=nav-badge-messenger]')?.textContent ?? 0)";
  }
};

// alina (user 1) is in her library, the window in front of her; boris
// (user 2) writes in their chat: the card comes and the count on
// «Сообщения» and in the window's title grows by one; the chat opened in
// the messenger takes its messages off the count.
TEST_F(ShellEverywhere, AMessageWhileInTheLibraryBringsTheCardAndTheCountUntilTheChatIsRead) {
  auto& app = SignedIn();
  ASSERT_TRUE(app.ok());
  Open(app, "library", "area-library");
  // The seeded chats hold 7 unread messages each (3 chats).
  ASSERT_TRUE(app.WaitFor(Badge() + " === 21", "the unread count")) << app.Eval("return " + Badge() + ";").dump();
  EXPECT_TRUE(app.WaitFor("document.title === '(21) Kestrova'", "the count in the title")) << app.Eval("return document.title;").dump();
  ASSERT_TRUE(app.WaitFor("document.visibilityState === 'visible' && document.hasFocus()", "the window looked at"));
  auto health = world().Call("GET", "/_world/health?kind=launcher&wait_online=1").json();
  ASSERT_NE(health["online"].dump().find('1'), std::string::npos) << health.dump();

  auto r = world().Call("POST", "/_world/act",
                        json::Value{{"as", 2},
                                    {"method", "POST"},
                                    {"path", "/api/msg/conversations/1/messages"},
                                    {"body", {{"client_message_id", "boris-shell-1"}, {"kind", 1}, {"body", "Ты где? Мы уже в шахте"}}}}
                            .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(app.log().WaitFor("overlay: запущен")) << app.log().Tail(40);
  ASSERT_TRUE(app.WaitFor(Badge() + " === 22", "the count with boris's message"));
  EXPECT_TRUE(app.WaitFor("document.title === '(22) Kestrova'", "the count in the title")) << app.Eval("return document.title;").dump();
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=shell]').dataset.area;"), "library");
  app.Screenshot("library-with-the-count");

  Open(app, "messenger", "messenger-conversations");
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message]')].some(m => m.textContent.includes('Мы уже в шахте'))",
                          "boris's message in the chat"));
  // The chat read: its 8 leave the count; the other two chats keep theirs.
  ASSERT_TRUE(app.WaitFor(Badge() + " === 14", "the count without the chat's messages"));
  EXPECT_TRUE(app.WaitFor("document.title === '(14) Kestrova'", "the count in the title")) << app.Eval("return document.title;").dump();
  app.Screenshot("chat-read");
}

// alina starts a pack's game from the library and goes on to the versions
// page: the game bar is there; a version launched from there while the
// game runs asks to close it, and its «Завершить» stops the game. The
// pack's game then crashes while she is on the friends page: the crash
// view opens there, and the library's bar shows the game ended.
TEST_F(ShellEverywhere, TheGameIsFollowedAndAnsweredFromEveryPage) {
  constexpr Millis kInstall = 240s;
  auto& app = SignedIn({"--public"});
  ASSERT_TRUE(app.ok());
  Open(app, "library", "library-packs");
  auto made = app.Eval("return await window.go.modpacks.Service.Create({name: 'Шахта', minecraftVersion: '1.20.1'});", kInstall);
  ASSERT_TRUE(made.is_object()) << made.dump();
  const std::string packId = made["packId"].get<std::string>(), packDir = made["dir"].get<std::string>();
  Open(app, "settings", "settings-page");
  Open(app, "library", "library-packs");
  const std::string play = "[data-testid=library-pack][data-pack-id=\"" + packId + "\"] [data-testid=library-play]";
  ASSERT_TRUE(app.WaitShown(play));

  app.Click(play);
  Open(app, "versions", "versions-page");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-bar]')?.dataset.state === 'running'", "the running game on the versions page",
                          kInstall))
      << app.Text("[data-testid=game-bar]");
  EXPECT_NE(app.Text("[data-testid=game-bar]").find("Шахта"), std::string::npos) << app.Text("[data-testid=game-bar]");
  app.Screenshot("versions-with-the-game-bar");

  app.Type("[data-testid=versions-page] input[type=search]", "1.20.1");
  const std::string version = "[aria-label=\"Играть: 1.20.1\"], [aria-label=\"Установить и играть: 1.20.1\"]";
  ASSERT_TRUE(app.WaitShown(version));
  app.Click(version);
  ASSERT_TRUE(app.WaitShown("[data-testid=game-close-required]"));
  EXPECT_NE(app.Text("[data-testid=game-close-required]").find("нажмите «Завершить»"), std::string::npos);
  // The launch's own failure says the dialog's words: no toast repeats them under it.
  EXPECT_TRUE(app.WaitFor("![...document.querySelectorAll('[data-testid=toast-error]')].some(t => t.textContent.includes('нажмите «Завершить»'))",
                          "no toast repeating the dialog"));
  app.Screenshot("close-asked-on-versions");
  app.Eval("return kx.click([...document.querySelectorAll('[data-testid=game-close-required] button')].find(b => b.textContent.trim() === 'Завершить'));");
  ASSERT_TRUE(app.WaitGone("[data-testid=game-bar]")) << app.Text("[data-testid=game-bar]");
  EXPECT_EQ(app.Eval("return (await window.go.system.Service.MinecraftStatus()).running;"), false);

  // The next start crashes, while she is with her friends.
  std::ofstream(packDir + "/devworld-crash.txt") << "[Render thread/ERROR]: Unreported exception thrown!\n"
                                                     "java.lang.IllegalStateException: Rendering failed\n"
                                                     "Caused by: java.lang.NullPointerException: devworld texture atlas is null\n";
  Open(app, "library", "library-packs");
  app.Click(play);
  ASSERT_TRUE(app.WaitFor("!!document.querySelector('[data-testid=game-bar]')", "the launch"));
  Open(app, "friends", "friends-page");
  ASSERT_TRUE(app.WaitShown("[data-testid=crash-dialog]", kInstall));
  EXPECT_NE(app.Text("[data-testid=crash-cause]").find("NullPointerException"), std::string::npos) << app.Text("[data-testid=crash-cause]");
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=shell]').dataset.area;"), "friends");
  app.Screenshot("crash-on-friends");
  // The crash in a window of its own: the crash window, showing the report.
  app.Click("[data-testid=crash-dialog] [data-testid=crash-window]");
  ASSERT_TRUE(app.log().WaitFor("crash: запущен PID=")) << app.log().Tail(20);
  std::smatch pid;
  const std::string log = app.log().All();
  ASSERT_TRUE(std::regex_search(log, pid, std::regex("crash: запущен PID=(\\d+)")));
  const auto crashPid = std::stoll(pid[1]);
  const auto windows = WindowsOf(crashPid);
  ASSERT_FALSE(windows.empty());
  EXPECT_NE(DisplayTool("xprop", {"-id", windows.front(), "WM_NAME"}).find("kestrova-crash-view-"), std::string::npos);
  ::kill(static_cast<pid_t>(crashPid), SIGTERM);
  app.Click("[data-testid=crash-dialog] button[aria-label=\"Закрыть\"]");
  ASSERT_TRUE(app.WaitGone("[data-testid=crash-dialog]"));

  Open(app, "library", "library-packs");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-bar]')?.dataset.state === 'error'", "the game ended in the library"))
      << app.Text("[data-testid=game-bar]");
  EXPECT_EQ(app.Count("[data-testid=game-stop]"), 0);
  EXPECT_EQ(app.Count("[data-testid=game-show-crash]"), 1);
  app.Screenshot("library-bar-ended");
}

}  // namespace
}  // namespace kx::e2e
