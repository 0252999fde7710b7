#include "windows_child.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "app_qa.h"
#include "assets.h"
#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/rtcbridge/service.h"
#include "backend/server/auth/service.h"
#include "backend/server/calls/service.h"
#include "backend/server/friends/service.h"
#include "backend/server/messenger/service.h"
#include "backend/server/profile/service.h"
#include "backend/server/uimemory/service.h"
#include "backend/stream/service.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/profile/client_version.h"
#include "backend/watchsearch/watchsearch.h"
#include "core/log.h"
#include "internal/app/windows/child_app.h"
#include "internal/app/qaharness/events.h"
#include "internal/app/qaharness/server.h"
#include "internal/app/windows/media.h"
#include "platform/webview/app.h"
#include "process.h"
#include "service_bindings.h"

namespace kx::launcher {

// The order matters: config::Init fills the settings that GameRoot reads on the next line. No step
// here aborts the start. A failed Init is logged, a missing game root becomes an empty one, and an
// empty selection just leaves out the log line.
void prepareChildWindow() {
  if (auto st = config::Init(); !st) log::Printf("config init: %v", st.error());
  velkapi::auth::SetSessionStoreRoot(config::GameRoot().value_or(""));
  velkapi::profile::SetClientVersion(buildVersion);
  // Wrapped ahead of the endpoint selection, so whatever the selection sends over the default
  // transport already passes through the wrapper.
  connectivity::WrapDefaultTransport();
  auto sel = config::AutoSelectEndpoint(Context::Background());
  if (!sel.selected.empty()) log::Printf("API endpoint: %s", sel.selected);
}

// The results are filled by position, following the field order of ChildWindowKind. The three
// booleans in a row are fullscreen, alwaysOnTop and startHidden, so reordering those fields would
// swap their meaning without a compile error. The viewer sets all three.
ChildWindowKind childWindowKind(std::string_view kind) {
  const webview::Color dark{31, 33, 32, 255};
  if (kind == "call") return {"Звонок — Kestrova", "call.html", 360, 570, 760, 480, false, false, false, dark};
  if (kind == "viewer")
    return {"Просмотр — Kestrova", "viewer.html", 460, 640, 760, 420, true, true, true, webview::Color{0, 0, 0, 255}};
  return {"Сообщения — Kestrova", "chat.html", 460, 640, 760, 420, false, false, false, dark};
}

webview::WindowOptions childWindowOptions(std::string_view kind) {
  ChildWindowKind k = childWindowKind(kind);
  webview::WindowOptions o;
  o.title = k.title;
  o.width = k.width;
  o.height = k.height;
  o.minWidth = k.minWidth;
  o.minHeight = k.minHeight;
  o.fullscreen = k.fullscreen;
  o.alwaysOnTop = k.alwaysOnTop;
  o.startHidden = k.startHidden;
  o.background = k.background;
  // From here on the values do not depend on the kind.
  o.frameless = true;
  o.fileDrop = true;
  o.gpu = webview::GpuPolicy::Never;
  return o;
}

// The returned function owns both the media handler and the page rewriter, so it stays usable
// after the arguments are gone.
webview::Middleware childAssetMiddleware(webview::AssetHandler mediaHandler, std::string page) {
  return [media = std::move(mediaHandler), index = webview::PageAsIndex(std::move(page))](
             const webview::AssetRequest& req, const webview::AssetHandler& next) {
    // Testing media first keeps an empty handler from being called; a media path then goes on to
    // index like any other path.
    if (media && req.path.starts_with(server::messenger::kMediaRoute)) return media(req);
    return index(req, next);
  };
}

std::shared_ptr<webview::AssetServer> childAssetServer(webview::AssetHandler mediaHandler, std::string page,
                                                       std::shared_ptr<const webview::AssetSource> files) {
  auto srv = std::make_shared<webview::AssetServer>(std::move(files));
  srv->SetPagePolicy(std::string(webview::kAppPagePolicy));
  srv->Use(childAssetMiddleware(std::move(mediaHandler), std::move(page)));
  return srv;
}

namespace {

// Building a std::string from a null pointer is undefined, hence the test. Callers cannot tell an
// unset variable from an empty one.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Under QA control a child window answers a control server of its own (the
// main window's control file with the window kind appended), so page tests
// drive and picture it as they do the main window. The world's fakes of the
// video sites and WebKit's mock microphone stand in for the real ones there.
bool childQA() { return config::QAEnabled() && app::qaharness::Enabled(); }

// Runs before runChildWindow creates its services, so the replaced options are in place when they
// start.
void prepareChildQA() {
  if (!childQA()) return;
  watchsearch::Options o;
  o.youtubeBase = envText("KESTROVA_QA_YOUTUBE_BASE");
  o.rutubeBase = envText("KESTROVA_QA_RUTUBE_BASE");
  // With neither base set, the current options stay untouched. With just one set, the whole
  // Options value is still replaced and the other base is empty in it.
  if (!o.youtubeBase.empty() || !o.rutubeBase.empty()) watchsearch::SetOptions(std::move(o));
  if (envText("KESTROVA_QA_MOCK_MEDIA") == "1") app::windows::UseMockCaptureDevices();
}

// Both callbacks hold weak pointers, so the control server does not keep the window or childApp
// alive. Once they are gone, the window lookup gives nullptr and Quit does nothing. A server that
// fails to start is logged and the window goes on without it.
void startChildQA(const std::string& kind, const std::shared_ptr<webview::Window>& w,
                  const std::shared_ptr<app::windows::ChildWindowApp>& childApp) {
  if (!childQA()) return;
  auto opts = app::qaharness::OptionsFromEnv(buildVersion, qaInfo);
  opts.ControlFile += "." + kind;
  app::qaharness::Bindings b;
  addPageOps(b, [weak = std::weak_ptr<webview::Window>(w)] { return weak.lock(); });
  b.Quit = [weak = std::weak_ptr<app::windows::ChildWindowApp>(childApp)] {
    if (auto c = weak.lock()) c->Close();
  };
  if (auto st = app::qaharness::Start(opts, b); !st) log::Printf("qa: харнесс окна не запущен: %v", st.error());
}

}  // namespace

// The services are locals of this function and the bindings get raw pointers to them, so they have
// to live until app.Run() returns. The hooks capture the same locals by reference and rely on this
// too.
void runChildWindow(const std::string& kind, std::uint64_t conversationID, const std::string& callID,
                    const std::string& callMode) {
  prepareChildQA();
  auto childApp = std::make_shared<app::windows::ChildWindowApp>(kind, conversationID, callID, callMode);
  // The window, for the messenger's file dialogs; set at its start-up.
  struct WindowSlot {
    // Guards win between the start-up hook, which sets it, and the dialogs callback, which may ask
    // for it from elsewhere. Until start-up the callback gets nullptr.
    std::mutex mu;
    std::shared_ptr<webview::Window> win;
  };
  auto slot = std::make_shared<WindowSlot>();
  auto messenger = server::messenger::New({}, server::messenger::WindowDialogs([slot] {
                                            std::lock_guard lk(slot->mu);
                                            return slot->win;
                                          }));
  auto calls = server::calls::New(kind);
  auto friends = server::friends::New();
  auto auth = server::auth::New();
  auto profile = server::profile::New();
  auto uimemory = std::make_unique<server::uimemory::Service>();
  auto settings = server::launcherconfig::New();
  auto webviewDir = config::WebviewDataDir();
  // getppid gives the process that started this window, read once here. When the webview data
  // folder is unknown, an empty path is passed.
  auto stream = stream::New(::getppid(), webviewDir ? *webviewDir : "");
  auto bridge = rtcbridge::New();

  server::launcherconfig::SetVersion(buildVersion);

  auto bindings = std::make_shared<webview::Bindings>();
  bindChildWindowApp(*bindings, childApp.get());
  bindAuth(*bindings, auth.get());
  bindProfile(*bindings, profile.get());
  bindUIMemory(*bindings, uimemory.get());
  bindLauncherConfig(*bindings, settings.get());
  bindMessenger(*bindings, messenger.get());
  bindCalls(*bindings, calls.get());
  bindFriends(*bindings, friends.get());
  bindStream(*bindings, stream.get());
  bindRtcBridge(*bindings, bridge.get());

  webview::WindowOptions opts = childWindowOptions(kind);
  opts.assets = childAssetServer(messenger->MediaHandler(), childWindowKind(kind).page, FrontendFiles());
  opts.bindings = bindings;
  opts.captureConsole = childQA();
  opts.onStartup = [&](const std::shared_ptr<webview::Window>& w) {
    app::windows::EnableWebViewMedia();
    const Context& ctx = w->ctx();
    childApp->Startup(w);
    startChildQA(kind, w, childApp);
    {
      // The lock covers just the assignment. The dialogs callback takes the same non-recursive
      // mutex, so holding it through messenger->Startup could deadlock if start-up asked for the
      // window.
      std::lock_guard lk(slot->mu);
      slot->win = w;
    }
    // Here and below, a service that has an emitter gets it before its Startup, so an event sent
    // during start-up already has somewhere to go.
    messenger->SetEmitter(w->Emitter());
    messenger->Startup(ctx);
    calls->SetEmitter(w->Emitter());
    calls->Startup(ctx);
    friends->SetEmitter(w->Emitter());
    friends->Startup(ctx);
    auth->SetEmitter(w->Emitter());
    auth->Startup(ctx);
    profile->Startup(ctx);
    uimemory->Startup(ctx);
    settings->Startup(ctx);
    stream->SetEmitter(w->Emitter());
    stream->Startup(ctx);
    bridge->SetEmitter(w->Emitter());
    bridge->Startup(ctx);
  };
  opts.onDomReady = [&](const std::shared_ptr<webview::Window>& w) {
    childApp->DomReady(w);
    // Marked after childApp has handled the event, so a test waiting for this mark finds that work
    // done.
    if (childQA()) app::qaharness::MarkDomReady();
  };
  opts.onBeforeClose = [&](const std::shared_ptr<webview::Window>& w) { return childApp->OnBeforeClose(w); };
  opts.onShutdown = [&](const std::shared_ptr<webview::Window>&) {
    // Its control server answers from the settings, which the process's
    // exit destroys: it ends before the window does, as the launcher's.
    app::qaharness::Stop();
    velkapi::friends::StopShared();
    stream::StopForExit(stream.get(), std::chrono::seconds(4));
    rtcbridge::StopForExit(bridge.get(), std::chrono::seconds(3));
  };

  app::windows::kx_install_media_hook();
  // Declared after the services and bindings, so it is destroyed before them when the function
  // returns.
  webview::App app;
  // opts is moved away here, so hooks and options have to be complete by this line.
  app.NewWindow(std::move(opts));
  if (auto st = app.Run(); !st) log::Printf("child window error: %v", st.error());
  else log::Printf("Окно %s закрыто: процесс завершается", kind);
}

}  // namespace kx::launcher
