#pragma once
// Two guards of the main window's page: the watchdog that reloads a page
// that stopped answering (the web view's content process can die, for
// example from lack of memory), and the page fallback of the asset server
// that lets routes of the page's own router survive a reload.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"
#include "platform/webview/assets.h"
#include "platform/webview/window.h"

namespace kx::launcher {

inline constexpr const char* kUIPingEvent = "launcher:ui:ping";
inline constexpr const char* kUIPongEvent = "launcher:ui:pong";

struct UIGuardTimings {
  Duration tick = std::chrono::seconds(20);
  // How long a ping waits for its pong.
  Duration pongWait = std::chrono::seconds(15);
  // A reloaded page that has not answered is left alone this long.
  Duration afterReload = std::chrono::seconds(90);
  // Reloads are counted over this span...
  Duration reloadSpan = std::chrono::minutes(10);
  // ...and at most this many happen in it.
  int maxReloads = 3;
  // Consecutive unanswered pings before a reload.
  int missesToReload = 3;
};

// The watchdog of one main window. Its state is the watchdog task's,
// except booted and the pong signal, which the page's pong sets.
class uiGuard {
 public:
  // ping: the ping step (answered or not); reload: reloads the page.
  uiGuard(std::function<bool(const Context&)> ping, std::function<void()> reload, Clock& clock = SystemClock(),
          UIGuardTimings t = {});
  // A guard whose steps act on win: emit "launcher:ui:ping" and wait for
  // the pong, reload its page.
  uiGuard(std::shared_ptr<webview::Window> win, Clock& clock = SystemClock(), UIGuardTimings t = {});

  // "launcher:ui:pong" from the page.
  void onPong();
  // The ping step: drops a stale pong, emits the ping through emitPing and
  // waits for a pong, the pong wait, or the end of ctx (counted as
  // answered).
  bool pingStep(const Context& ctx, const std::function<void()>& emitPing);
  // One tick at now.
  void tick(const Context& ctx, WallTime now);
  // Ticks until ctx ends.
  void run(const Context& ctx);

  bool booted() const { return booted_.load(); }
  int misses() const { return misses_; }

 private:
  std::function<bool(const Context&)> ping_;
  std::function<void()> reload_;
  Clock& clock_;
  UIGuardTimings t_;

  std::atomic<bool> booted_{false};
  // The one-slot pong signal and the wait it should end.
  std::mutex pongMu_;
  bool pong_ = false;
  CancelFunc waiting_;
  bool hasWaiter_ = false;

  // Watchdog task only.
  int misses_ = 0;
  std::deque<WallTime> reloads_;
  std::optional<WallTime> reloadedAt_;
  bool limitLogged_ = false;
};

// Subscribes to the page's pong on win and starts the watchdog task, which
// ends with the window's context.
void startUIGuard(const std::shared_ptr<webview::Window>& win, Clock& clock = SystemClock(), UIGuardTimings t = {});

// The page fallback: a GET or HEAD asking for text/html whose cleaned path
// names nothing in files becomes a request for "/" (the entry page);
// every other request passes unchanged.
webview::AssetRequest spaFallback(const webview::AssetRequest& req, const webview::AssetSource& files);

}  // namespace kx::launcher
