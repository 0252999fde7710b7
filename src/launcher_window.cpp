#include "launcher_window.h"

#include <atomic>
#include <shared_mutex>

#include "core/log.h"
#include "internal/app/tray/tray.h"

namespace kx::launcher {

namespace {

std::shared_mutex ctxMu;
std::shared_ptr<webview::Window> launcherCtx;
std::atomic<bool> quitting{false};

}  // namespace

void setLauncherCtx(std::shared_ptr<webview::Window> ctx) {
  std::unique_lock lk(ctxMu);
  launcherCtx = std::move(ctx);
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
  auto w = getLauncherCtx();
  if (!w) return;
  quitting.store(true);
  app::tray::Shutdown();
  w->Quit();
}

bool launcherQuitting() { return quitting.load(); }

namespace detail {
void resetLauncherWindow() {
  setLauncherCtx(nullptr);
  quitting.store(false);
}
}  // namespace detail

}  // namespace kx::launcher
