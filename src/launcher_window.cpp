#include "launcher_window.h"

#include <atomic>
#include <shared_mutex>
#include <utility>

#include "core/log.h"
#include "internal/app/tray/tray.h"

namespace kx::launcher {

namespace {

std::shared_mutex ctxMu;
std::shared_ptr<webview::Window> launcherCtx;
std::atomic<bool> quitting{false};
// A quit asked for before the window's start-up had stored it (guarded by
// ctxMu): the page can be up, and the control server answering, while the
// start-up task still runs.
bool quitAsked = false;

}  // namespace

void setLauncherCtx(std::shared_ptr<webview::Window> ctx) {
  bool pending = false;
  {
    std::unique_lock lk(ctxMu);
    launcherCtx = std::move(ctx);
    pending = launcherCtx && std::exchange(quitAsked, false);
  }
  if (pending) quitLauncher();
}

std::shared_ptr<webview::Window> getLauncherCtx() {
  std::shared_lock lk(ctxMu);
  return launcherCtx;
}

void showLauncherWindow() {
  auto w = getLauncherCtx();
  if (!w) return;
  w->Show();
  w->Unminimise();
}

void requestShowLauncherWindow() {
  if (auto w = getLauncherCtx()) w->Emit(kTrayShowEvent);
}

void requestOpenFriendsWindow() {
  auto w = getLauncherCtx();
  if (!w) return;
  showLauncherWindow();
  w->Emit(kFriendsOpenEvent);
}

void requestConnectFriends(const std::vector<std::string>& args, const std::string& info) {
  auto w = getLauncherCtx();
  if (!w) return;
  log::Printf("Args: %v, Info: %s", args, info);
  FriendConnectInfo rec;
  (void)json::Unmarshal(info, rec);  // a bad hand-over still opens the window
  showLauncherWindow();
  w->Emit(kFriendsConnectEvent, json::Marshal(rec));
}

bool handleLauncherBeforeClose(const std::shared_ptr<webview::Window>& ctx) {
  if (quitting.load()) return false;
  // The process lives on in the tray.
  if (ctx) ctx->Hide();
  return true;
}

void quitLauncher() {
  std::shared_ptr<webview::Window> w;
  {
    std::unique_lock lk(ctxMu);
    w = launcherCtx;
    if (!w) {
      quitAsked = true;
      return;
    }
  }
  quitting.store(true);
  app::tray::Shutdown();
  w->Quit();
}

bool launcherQuitting() { return quitting.load(); }

namespace detail {
void resetLauncherWindow() {
  setLauncherCtx(nullptr);
  {
    std::unique_lock lk(ctxMu);
    quitAsked = false;
  }
  quitting.store(false);
}
}  // namespace detail

}  // namespace kx::launcher
