// The main window's building blocks under Xvfb and a session bus: the embedded
// front end with a real settings service, events both ways, deep links,
// the page fallback, and the window handle's hide-until-quit.
#include <gtk/gtk.h>

#include <future>

#include "assets.h"
#include "backend/addons/config/config.h"
#include "backend/server/launcherconfig/service.h"
#include "core/log.h"
#include "internal/app/deeplink/deeplink.h"
#include "launcher_window.h"
#include "support/tempdir.h"
#include "ui_guard.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using webview::testing::Eval;
using webview::testing::ReadyCounter;
using webview::testing::RunDriven;
using webview::testing::WaitUntil;

std::shared_ptr<webview::AssetServer> frontend() {
  auto files = FrontendFiles();
  auto srv = std::make_shared<webview::AssetServer>(files);
  srv->Use([files](const webview::AssetRequest& r, const webview::AssetHandler& next) {
    return next(spaFallback(r, *files));
  });
  return srv;
}

// "shell" once the main window's shell is up.
constexpr const char* kShellUp = "document.querySelector('[data-testid=shell]') ? 'shell' : ''";

// A page text once it has become want (the status view fills in as the
// page's calls come back).
bool pageShows(webview::Window& w, const std::string& expr, const std::string& want) {
  return WaitUntil([&] {
    auto v = Eval(w, "return " + expr + ";");
    return v && *v == json::Marshal(want);
  });
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<config::Store>(config::StoreOptions{
        .dataDir = tmp / "data", .minecraftDir = tmp / "game", .executableDir = tmp / "bin"});
    ASSERT_TRUE(store->Init());
    settings = std::make_unique<server::launcherconfig::Service>(store.get());
    bindings->Bind("launcherconfig", "Service", "GetSettings", &server::launcherconfig::Service::GetSettings,
                   settings.get());
    bindings->BindFunc("launcherconfig", "Service", "Broken",
                       []() -> Status { return Fail(Errorf("decode json: %w", Error("unexpected end of input"))); });
    detail::resetLauncherWindow();
  }
  void TearDown() override { detail::resetLauncherWindow(); }

  webview::WindowOptions Options() {
    webview::WindowOptions o;
    o.title = "Kestrova";
    o.width = 900;
    o.height = 600;
    o.gpu = webview::GpuPolicy::Never;
    o.bindings = bindings;
    o.assets = frontend();
    o.onDomReady = ready.Hook();
    return o;
  }

  kx::testing::TempDir tmp;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<server::launcherconfig::Service> settings;
  std::shared_ptr<webview::Bindings> bindings = std::make_shared<webview::Bindings>();
  ReadyCounter ready;
};

TEST_F(MainWindow, EmbeddedPageCallsTheSettingsServiceAndTalksThroughEvents) {
  webview::App app;
  auto win = app.NewWindow(Options());
  std::promise<void> pong;
  std::once_flag once;
  win->On(kUIPongEvent, [&](const std::string&) { std::call_once(once, [&] { pong.set_value(); }); });
  app::deeplink::Links links;
  links.RegisterReadyEvent(&win->events());
  links.HandleArgs(&win->events(), {"-dev", "kestrova://chat/open/42"});

  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    // The embedded entry page: the main window's shell.
    EXPECT_TRUE(pageShows(*win, "document.body.dataset.window", "main"));
    EXPECT_TRUE(pageShows(*win, kShellUp, "shell"));

    auto got = Eval(*win, "return await window.go.launcherconfig.Service.GetSettings();");
    ASSERT_TRUE(got) << got.error().message();
    auto want = settings->GetSettings();
    ASSERT_TRUE(want);
    auto record = json::Parse<server::launcherconfig::SettingsDTO>(*got);
    ASSERT_TRUE(record) << *got;
    EXPECT_EQ(json::Marshal(*record), json::Marshal(*want));
    EXPECT_EQ(Eval(*win, "return await window.go.launcherconfig.Service.Broken().then(() => 'resolved', e => e);")
                  .value(),
              R"("decode json: unexpected end of input")");

    // The page's pong reached the back end; its "deeplink:ready" released
    // the link held since start, which the page lists.
    ASSERT_EQ(pong.get_future().wait_for(webview::testing::kLimit), std::future_status::ready);
    EXPECT_TRUE(pageShows(*win, "document.querySelector('[data-testid=shell]').dataset.lastDeeplink",
                          "kestrova://chat/open/42"));
    // And the watchdog's ping is answered.
    std::promise<void> answered;
    std::once_flag again;
    win->On(kUIPongEvent, [&](const std::string&) { std::call_once(again, [&] { answered.set_value(); }); });
    win->Emit(kUIPingEvent);
    EXPECT_EQ(answered.get_future().wait_for(webview::testing::kLimit), std::future_status::ready);
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MainWindow, EveryEntryPageShowsItsWindowAndARouterPathGetsTheMainPage) {
  webview::App app;
  auto win = app.NewWindow(Options());
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    const std::pair<const char*, const char*> pages[] = {
        {"/chat.html", "chat"},       {"/call.html", "call"},         {"/viewer.html", "viewer"},
        {"/overlay.html", "overlay"}, {"/crash.html", "crash"},       {"/friends/42?tab=online", "main"},
        {"/index.html", "main"}};
    int loads = 1;
    for (auto [path, kind] : pages) {
      SCOPED_TRACE(path);
      win->ExecJS(std::string("location.href = ") + json::Marshal(std::string(path)) + ";");
      ASSERT_TRUE(ready.WaitFor(++loads));
      EXPECT_TRUE(pageShows(*win, "document.body.dataset.window", kind));
      const std::string_view k = kind;
      if (k == "main") {
        EXPECT_TRUE(pageShows(*win, kShellUp, "shell"));
        continue;
      }
      // The crash window still shows the status view; the others have
      // pages of their own, which their scripts draw into the root.
      if (k != "crash") {
        EXPECT_TRUE(pageShows(*win, "String(document.getElementById('root').childElementCount > 0)", "true"));
        continue;
      }
      EXPECT_TRUE(pageShows(*win, "document.getElementById('bridge').textContent", "подключён"));
      EXPECT_TRUE(pageShows(*win, "document.getElementById('state').textContent", "готово"));
    }
    // A script of the page that does not exist is not turned into a page.
    EXPECT_EQ(Eval(*win, "return (await fetch('/missing.js')).status;").value(), "404");
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MainWindow, ClosingHidesTheWindowUntilQuit) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  struct Sink {
    std::vector<std::string>* lines;
    std::mutex* mu;
  } sink{&lines, &linesMu};
  log::SetCaptureSink(
      [](std::string_view line, void* user) {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard lk(*s->mu);
        s->lines->emplace_back(line);
      },
      &sink);

  webview::App app;
  auto opts = Options();
  opts.hideOnClose = true;
  opts.onBeforeClose = handleLauncherBeforeClose;
  std::promise<std::shared_ptr<webview::Window>> started;
  opts.onStartup = [&](const std::shared_ptr<webview::Window>& w) { started.set_value(w); };
  auto win = app.NewWindow(opts);

  // Without a stored context the window's operations do nothing (a quit is
  // remembered instead: see QuitAskedBeforeTheWindowIsStoredEndsItOnceItIs).
  showLauncherWindow();
  requestOpenFriendsWindow();
  EXPECT_FALSE(launcherQuitting());

  auto closeByDesktop = [&] {
    app.Post([&] { gtk_window_close(GTK_WINDOW(win->NativeWindow())); });
  };
  auto visible = [&] { return win->IsVisible().value_or(false); };

  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    auto f = started.get_future();
    ASSERT_EQ(f.wait_for(webview::testing::kLimit), std::future_status::ready);
    setLauncherCtx(f.get());
    ASSERT_TRUE(Eval(*win, R"(
        window.got = [];
        for (const n of ['launcher:tray:show', 'launcher:friends:open', 'launcher:friends:connect'])
          runtime.EventsOn(n, (...a) => window.got.push([n, ...a]));
        return true;)"));

    closeByDesktop();
    ASSERT_TRUE(WaitUntil([&] { return !visible(); }));
    EXPECT_TRUE(app.Running()) << "closing only hides the window";

    requestConnectFriends({"--connect-friends", "not json"}, "not json");
    EXPECT_TRUE(WaitUntil(visible)) << "the hand-over shows the window";
    requestOpenFriendsWindow();
    requestShowLauncherWindow();
    EXPECT_TRUE(WaitUntil([&] {
      return Eval(*win, "return window.got.length;").value_or("") == "3";
    }));
    EXPECT_EQ(json::Value::parse(Eval(*win, "return window.got;").value_or("null")),
              json::Value::parse(R"([["launcher:friends:connect",{"avatar":"","invite":false,"login":"","serverName":""}],)"
                                 R"(["launcher:friends:open"],["launcher:tray:show"]])"));

    closeByDesktop();
    ASSERT_TRUE(WaitUntil([&] { return !visible(); }));
    showLauncherWindow();
    EXPECT_TRUE(WaitUntil(visible));

    quitLauncher();
    EXPECT_TRUE(launcherQuitting());
    EXPECT_TRUE(WaitUntil([&] { return !app.Running(); })) << "quit ends the app";
  });
  log::SetCaptureSink(nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(handleLauncherBeforeClose(win)) << "after quit a close goes through";
  bool logged = false;
  for (auto& l : lines) logged = logged || l.find("Args: [--connect-friends not json], Info: not json") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The page can be up, and the control server answering, while the window's
// start-up task has not stored the window yet: a quit asked then is kept
// and ends the app as soon as it is stored, instead of being dropped.
TEST_F(MainWindow, QuitAskedBeforeTheWindowIsStoredEndsItOnceItIs) {
  webview::App app;
  auto opts = Options();
  opts.onBeforeClose = handleLauncherBeforeClose;
  std::promise<std::shared_ptr<webview::Window>> started;
  opts.onStartup = [&](const std::shared_ptr<webview::Window>& w) { started.set_value(w); };
  auto win = app.NewWindow(opts);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    quitLauncher();
    EXPECT_TRUE(app.Running()) << "nothing to quit yet";
    auto f = started.get_future();
    ASSERT_EQ(f.wait_for(webview::testing::kLimit), std::future_status::ready);
    setLauncherCtx(f.get());
    EXPECT_TRUE(launcherQuitting());
    EXPECT_TRUE(WaitUntil([&] { return !app.Running(); })) << "the kept quit ends the app";
  });
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace kx::launcher
