#include "main_ui.h"

#include <unistd.h>

#include <cstdlib>

#include "app.h"
#include "app_qa.h"
#include "assets.h"
#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/launch_identity.h"
#include "backend/mine/launch.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/launch_packs.h"
#include "backend/mine/modload/mods/front.h"
#include "backend/mine/modload/store.h"
#include "backend/rtcbridge/service.h"
#include "backend/server/ads/service.h"
#include "backend/server/auth/service.h"
#include "backend/server/calls/service.h"
#include "backend/server/connectivity/service.h"
#include "backend/server/downloads/service.h"
#include "backend/server/filesync/service.h"
#include "backend/server/filesync/sync.h"
#include "backend/server/friends/service.h"
#include "backend/server/hosting/dialogs.h"
#include "backend/server/hosting/service.h"
#include "backend/server/launcherconfig/service.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/server/modpacks/service.h"
#include "backend/server/p2p/service.h"
#include "backend/server/partner/service.h"
#include "backend/server/payments/service.h"
#include "backend/server/profile/service.h"
#include "backend/server/relay/service.h"
#include "backend/server/reqcache/service.h"
#include "backend/server/secureruntime/service.h"
#include "backend/server/support/service.h"
#include "backend/server/system/service.h"
#include "backend/server/uimemory/service.h"
#include "backend/stream/service.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/relay/lanhost.h"
#include "backend/velkapi/state/launchpresence.h"
#include "backend/p2p/session/lan_host.h"
#include "backend/velkapi/profile/client_version.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "internal/app/deeplink/deeplink.h"
#include "internal/app/qaharness/events.h"
#include "internal/app/qaharness/qa_env.h"
#include "internal/app/tray/tray.h"
#include "internal/app/windows/child_app.h"
#include "internal/app/windows/media.h"
#include "internal/app/windows/overlay_app.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "service_bindings.h"
#include "service_bindings_modpacks.h"
#include "tray_bindings.h"
#include "ui_guard.h"
#include "update_install.h"
#include "update_loop.h"
#include "update_pending.h"
#include "window_manager.h"

namespace kx::launcher {

namespace {

constexpr auto kAuthlibWarmupDelay = std::chrono::seconds(8);
// The page events of the messenger and of calls that a QA bench reads back.
const std::vector<std::string> kQAPageEvents = {
    "messenger:ready", "messenger:event", "messenger:outbox",   "calls:ws",          "calls:incoming",
    "calls:state",     "calls:ended",     "calls:signal",       "calls:signal_error"};

std::mutex g_gameMu;
std::function<bool()> g_isMinecraftRunning;

bool equalsFlag(const std::string& arg, std::string_view flag) {
  return strings::EqualFold(strings::TrimSpaceView(arg), flag);
}

// Every object of the main window, made in the order of the preparation.
struct MainServices {
  std::unique_ptr<App> app;
  std::unique_ptr<server::auth::Service> auth;
  std::unique_ptr<server::connectivity::Service> connectivity;
  std::unique_ptr<server::system::Service> system;
  std::unique_ptr<server::relay::Service> relay;
  std::unique_ptr<server::modpacks::Service> modpacks;
  std::unique_ptr<mine::modload::mods::Front> mods;
  std::unique_ptr<server::downloads::Service> downloads;
  std::unique_ptr<server::friends::Service> friends;
  std::unique_ptr<server::hosting::Service> hosting;
  std::unique_ptr<server::partner::Service> partner;
  std::unique_ptr<server::p2p::Service> p2p;
  std::unique_ptr<server::profile::Service> profile;
  std::unique_ptr<server::payments::Service> payments;
  std::unique_ptr<server::ads::Service> ads;
  std::unique_ptr<server::support::Service> support;
  std::unique_ptr<server::filesync::Service> filesync;
  std::unique_ptr<server::uimemory::Service> uimemory;
  std::unique_ptr<server::reqcache::Service> reqcache;
  std::unique_ptr<server::secureruntime::Service> secureruntime;
  std::unique_ptr<server::launcherconfig::Service> launcherconfig;
  std::unique_ptr<server::messenger::Service> messenger;
  std::unique_ptr<server::calls::Service> calls;
  std::shared_ptr<app::windows::ChildWindowApp> childWindow;
  std::shared_ptr<app::windows::OverlayApp> overlay;
  std::unique_ptr<stream::Service> stream;
  std::unique_ptr<rtcbridge::Service> bridge;

  // The main window, for the services that emit page events; set at its
  // start-up. Shared with the hooks handed to the services, as some of
  // those run on a service's background work that can outlive this
  // struct at exit (a messenger flush still on its way).
  struct WindowSlot {
    std::mutex mu;
    std::shared_ptr<webview::Window> win;
    std::shared_ptr<webview::Window> get() {
      std::lock_guard lk(mu);
      return win;
    }
  };
  std::shared_ptr<WindowSlot> window = std::make_shared<WindowSlot>();
  std::function<std::shared_ptr<webview::Window>()> windowGetter() const {
    return [slot = window] { return slot->get(); };
  }
  EmitFn emitter() const {
    return [slot = window](const std::string& event, std::string payload) {
      if (auto w = slot->get()) w->Emit(event, std::move(payload));
    };
  }

  // The places of the bind list, in order.
  void Bind(webview::Bindings& b) {
    app->Bind(b);                                   // 1 main.App
    bindAuth(b, auth.get());                        // 2
    bindConnectivity(b, connectivity.get());        // 3
    bindSystem(b, system.get());                    // 4
    bindRelay(b, relay.get());                      // 5
    bindModpacks(b, modpacks.get());                // 6
    bindMods(b, mods.get());                        // 7
    bindDownloads(b, downloads.get());              // 8
    bindFriends(b, friends.get());                  // 9
    bindHosting(b, hosting.get());                  // 10
    bindPartner(b, partner.get());                  // 11
    bindP2P(b, p2p.get());                          // 12
    bindProfile(b, profile.get());                  // 13
    bindPayments(b, payments.get());                // 14
    bindAds(b, ads.get());                          // 15
    bindSupport(b, support.get());                  // 16
    bindFilesync(b, filesync.get());                // 17
    bindUIMemory(b, uimemory.get());                // 18
    bindReqCache(b, reqcache.get());                // 19
    bindSecureRuntime(b, secureruntime.get());      // 20
    bindLauncherConfig(b, launcherconfig.get());    // 21
    bindMessenger(b, messenger.get());              // 22
    bindCalls(b, calls.get());                      // 23
    bindChildWindowApp(b, childWindow.get());       // 24
    bindOverlayApp(b, overlay.get());               // 25
    bindStream(b, stream.get());                    // 26
    bindRtcBridge(b, bridge.get());                 // 27
  }

  // Places 2 to 23, in bind order, with the window context.
  void StartAll(const Context& ctx) {
    auth->Startup(ctx);
    connectivity->Startup(ctx);
    system->Startup(ctx);
    relay->Startup(ctx);
    modpacks->Startup(ctx);
    mods->Startup(ctx);
    downloads->Startup(ctx);
    friends->Startup(ctx);
    hosting->Startup(ctx);
    partner->Startup(ctx);
    p2p->Startup(ctx);
    profile->Startup(ctx);
    payments->Startup(ctx);
    ads->Startup(ctx);
    support->Startup(ctx);
    filesync->Startup(ctx);
    uimemory->Startup(ctx);
    reqcache->Startup(ctx);
    secureruntime->Startup(ctx);
    launcherconfig->Startup(ctx);
    messenger->Startup(ctx);
    calls->Startup(ctx);
  }
};

std::unique_ptr<MainServices> makeServices() {
  velkapi::relay::InstallLANHostProviders();
  velkapi::relay::InstallRelayJoin();
  mine::modload::importer::SetCurseForgeImporter(mine::modload::importer::CatalogCurseForgeImporter());
  velkapi::state::InstallLaunchPresence();
  p2p::session::InstallLanHostRoom();
  auto s = std::make_unique<MainServices>();
  s->app = NewApp();
  s->auth = server::auth::New();
  s->auth->SetEmitter(s->emitter());
  s->connectivity = std::make_unique<server::connectivity::Service>(s->emitter());
  s->system = server::system::New(s->emitter());
  {
    std::lock_guard lk(g_gameMu);
    g_isMinecraftRunning = [sys = s->system.get()] { return sys->MinecraftStatus().Running; };
  }
  s->relay = server::relay::New(s->emitter());
  s->modpacks = server::modpacks::New();
  s->modpacks->SetEmitter(s->emitter());
  s->modpacks->SetPicker(modpackPicker(s->windowGetter()));
  s->mods = mine::modload::mods::New();
  s->downloads = std::make_unique<server::downloads::Service>(downloader::Default());
  s->downloads->SetEmitter(s->emitter());
  s->friends = server::friends::New(s->emitter());
  s->hosting = server::hosting::New();
  s->hosting->SetEmitter(s->emitter());
  s->hosting->SetDialogs(server::hosting::WindowDialogs(s->windowGetter()));
  s->partner = server::partner::New();
  s->p2p = server::p2p::New(s->emitter());
  s->profile = server::profile::New();
  s->payments = server::payments::New();
  s->ads = server::ads::New();
  s->support = server::support::New(s->windowGetter());
  s->filesync = server::filesync::New(s->emitter());
  s->uimemory = std::make_unique<server::uimemory::Service>();
  s->reqcache = std::make_unique<server::reqcache::Service>();
  s->secureruntime = server::secureruntime::New();
  s->launcherconfig = server::launcherconfig::New();
  return s;
}

// The messenger and calls, which the QA harness needs before the window.
void addMessaging(MainServices& s) {
  s.messenger = server::messenger::New(s.emitter(), server::messenger::WindowDialogs(s.windowGetter()));
  s.calls = server::calls::New("main", s.emitter());
}

// Bound here for the page, started only in a window of their own.
void addChildWindowObjects(MainServices& s) {
  s.childWindow = std::make_shared<app::windows::ChildWindowApp>("", 0, "", "");
  s.overlay = std::make_shared<app::windows::OverlayApp>();
  auto webviewDir = config::WebviewDataDir();
  s.stream = stream::New(::getpid(), webviewDir ? *webviewDir : "");
  s.bridge = rtcbridge::New();
}

}  // namespace

std::shared_ptr<const webview::Bindings> MainWindowBindings() {
  // The registry points into the services: they live as long as it does.
  struct Held {
    std::unique_ptr<MainServices> services;
    webview::Bindings bindings;
  };
  auto held = std::make_shared<Held>();
  held->services = makeServices();
  addMessaging(*held->services);
  addChildWindowObjects(*held->services);
  held->services->Bind(held->bindings);
  return std::shared_ptr<const webview::Bindings>(held, &held->bindings);
}

bool isMinecraftRunning() {
  std::function<bool()> f;
  {
    std::lock_guard lk(g_gameMu);
    f = g_isMinecraftRunning;
  }
  return f && f();
}

bool argsRequestFriendsModal(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return equalsFlag(a, "--show-friends"); });
}

bool argsRequestFriendsModalConnect(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return equalsFlag(a, "--connect-friends"); });
}

std::string argsGetFriendsConnectInfo(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i)
    if (equalsFlag(args[i], "--connect-friends")) return i + 1 < args.size() ? args[i + 1] : "";
  return "";
}

void handOverSecondStart(const webview::SecondInstance& second) {
  const auto& args = second.args;
  if (argsRequestFriendsModal(args)) requestOpenFriendsWindow();
  else if (argsRequestFriendsModalConnect(args)) requestConnectFriends(args, argsGetFriendsConnectInfo(args));
  else showLauncherWindow();
  auto win = getLauncherCtx();
  app::deeplink::HandleArgs(win ? &win->events() : nullptr, args);
}

std::shared_ptr<webview::AssetServer> mainAssetServer(webview::AssetHandler media,
                                                      std::shared_ptr<const webview::AssetSource> files) {
  auto srv = std::make_shared<webview::AssetServer>(files);
  srv->SetPagePolicy(std::string(webview::kAppPagePolicy));
  srv->Use([media = std::move(media), files](const webview::AssetRequest& req, const webview::AssetHandler& next) {
    if (media && req.path.starts_with(server::messenger::kMediaRoute)) return media(req);
    return next(spaFallback(req, *files));
  });
  return srv;
}

Status runUIMode(const CommandLine& cl) {
  // 1-2. Settings and the game root's folders.
  std::string gameRoot;
  if (auto st = config::Init(); !st) {
    // The window still opens; the game-root folders wait for a later start.
    log::Printf("config init: %v", st.error());
  } else {
    if (auto path = config::Path()) {
      if (config::WasCreated()) log::Printf("Конфиг создан: %s", *path);
      else log::Printf("Конфиг: %s", *path);
    }
    gameRoot = ensureLauncherLayout();
  }
  velkapi::auth::SetSessionStoreRoot(gameRoot);
  // 3. Every request of the process reports to the connectivity monitor.
  connectivity::WrapDefaultTransport();

  // 4-6. The services.
  auto s = makeServices();
  server::launcherconfig::SetVersion(buildVersion);
  velkapi::profile::SetClientVersion(buildVersion);
  addMessaging(*s);

  // 7. The hub and the window manager (a hub that fails is logged there).
  // A sign-in or sign-out in a chat or call window is this window's too.
  auto windows = startWindowManager(
      {.accountChangedIn = [auth = s->auth.get()](const std::string& window) { auth->AccountChangedIn(window); }});

  // 8. The QA control server, so its control file exists before the window.
  startQAHarness({.app = s->app.get(),
                  .auth = s->auth.get(),
                  .profile = s->profile.get(),
                  .settings = s->launcherconfig.get(),
                  .modpacks = s->modpacks.get(),
                  .game = s->system.get(),
                  .p2p = s->p2p.get(),
                  .messenger = s->messenger.get(),
                  .calls = s->calls.get(),
                  .window = s->windowGetter()});

  // 9. The single-instance lock id.
  const std::string lockID = app::qaharness::qaSingleInstanceID();

  // 10. Bound here for the page, started only in a window of their own.
  addChildWindowObjects(*s);
  auto webviewDir = config::WebviewDataDir();

  // 11. The window and its bind list.
  auto bindings = std::make_shared<webview::Bindings>();
  s->Bind(*bindings);
  const bool dev = explicitDevModeEnabled();
  const bool showFriends = cl.showFriends;
  const std::vector<std::string> allArgs = cl.argv;
  TaskGroup tasks;

  webview::WindowOptions opts;
  opts.title = "Kestrova";
  opts.width = 1360;
  opts.height = 888;
  // The pages' narrow layout holds from here up; below it they would not.
  opts.minWidth = 960;
  opts.minHeight = 600;
  opts.frameless = true;
  opts.fileDrop = true;
  opts.gpu = webview::GpuPolicy::Never;
  // A QA bench reads what the page writes to its console.
  opts.captureConsole = config::QAEnabled() && app::qaharness::Enabled();
  opts.bindings = bindings;
  opts.assets = mainAssetServer(s->messenger->MediaHandler(), FrontendFiles());
  opts.onBeforeClose = handleLauncherBeforeClose;
  opts.onStartup = [&](const std::shared_ptr<webview::Window>& win) {
    {
      std::lock_guard lk(s->window->mu);
      s->window->win = win;
    }
    const Context ctx = win->ctx();
    app::qaharness::SubscribePageEvents(&win->events(), kQAPageEvents);
    // Heard before anything slow: the page loads meanwhile, and a check of a
    // downloaded update takes seconds, after which its "deeplink:ready" had
    // gone by and a link from the command line waited for ever.
    app::deeplink::RegisterReadyEvent(&win->events());
    if (applyPendingLauncherUpdateIfReady(ctx)) {
      log::Printf("launcher: pending update applied on startup, exiting to let installer run");
      closeLogFile();
      std::_Exit(0);
    }
    registerTray(win);
    startUIGuard(win);
    app::windows::EnableWebViewMedia();
    app::deeplink::HandleArgs(&win->events(), allArgs);
    if (showFriends) requestOpenFriendsWindow();
    s->app->startup(win, dev);
    downloader::Default().Start();
    if (!dev) tasks.Go([app = s->app.get()](const Context& loopCtx) { runBackgroundLauncherAutoUpdate(*app, loopCtx); });
    if (auto sel = config::AutoSelectEndpoint(Context::Background()); !sel.selected.empty())
      log::Printf("API endpoint: %s", sel.selected);
    tasks.Go([auth = s->auth.get()](const Context&) {
      auto st = auth->AuthStatus();
      if (!st) return;
      log::Printf("Auth warmup: official=%v user=%q velkapi=%v user=%q", st->OfficialAuthorized,
                  st->OfficialUsername, st->Authorized, st->Username);
    });
    // The agent jar is brought up to date off the start-up path, once the
    // window has settled, unless the window is gone by then.
    tasks.Go([ctx, gameRoot](const Context& taskCtx) {
      auto [either, cancel] = WithCancel(taskCtx);
      auto windowGone = ctx.OnDone([cancel] { cancel(); });
      if (either.WaitFor(kAuthlibWarmupDelay)) return;
      mine::WarmAuthlibInjector(ctx, {.GameRoot = gameRoot});
    });
    mine::modload::Init(gameRoot);
    mine::modload::InstallLaunchPackLookup();
    mine::InstallVersionLaunch({.manager = &downloader::Default()});
    server::filesync::InstallPublishedBuildInstaller({.downloads = &downloader::Default()});
    s->filesync->SetSyncEnv(
        std::make_shared<server::filesync::SyncEnv>(server::filesync::SyncEnv{.downloads = &downloader::Default()}));
    s->StartAll(ctx);
  };
  opts.onDomReady = [](const std::shared_ptr<webview::Window>&) { app::qaharness::MarkDomReady(); };
  opts.onShutdown = [&](const std::shared_ptr<webview::Window>&) {
    app::qaharness::Stop();
    velkapi::friends::StopShared();
    app::tray::Shutdown();
    downloader::Default().Stop();
    closeLogFile();
  };

  // 12. Media switches for every web view built from here on.
  app::windows::kx_install_media_hook();

  // 13. The lock first: a second start hands over and ends here. (A
  // launcher the self-update started in its own place has waited for it
  // to end at its start, or it would hand over to the process that is
  // about to quit.)
  webview::App app(webview::AppOptions{.id = lockID,
                                       .args = allArgs,
                                       .onSecondInstance = handOverSecondStart,
                                       .dataDir = webviewDir ? *webviewDir : "",
                                       .buildType = dev ? "dev" : "production"});
  app.NewWindow(std::move(opts));
  Status st = app.Run();
  if (app.HandedOver())
    log::Printf("Лаунчер уже запущен (%s): аргументы переданы ему, этот процесс завершается", lockID);
  else if (st)
    log::Printf("Окно лаунчера закрыто: процесс завершается");
  tasks.Stop();
  // The hub and the watchers go with the window, not at the process's
  // exit when what they use may already be gone; the windows keep running.
  server::calls::SetWindowManager(nullptr);
  windows.reset();
  return st;
}

}  // namespace kx::launcher
