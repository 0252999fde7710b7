/*
 * Pings the main window's page on a timer, reloads it when answers stop, and sends page routes
 * that name no file to the entry page. The run loop calls tick, which calls the ping step; a pong
 * arrives through onPong and ends that step's wait early. The pong fields are shared under pongMu_
 * and booted_ is atomic, while the miss and reload counters belong to the loop alone.
 */
#include "ui_guard.h"

#include "core/goformat.h"
#include "core/log.h"
#include "core/task.h"

namespace kx::launcher {

uiGuard::uiGuard(std::function<bool(const Context&)> ping, std::function<void()> reload, Clock& clock,
                 UIGuardTimings t)
    : ping_(std::move(ping)), reload_(std::move(reload)), clock_(clock), t_(t) {}

uiGuard::uiGuard(std::shared_ptr<webview::Window> win, Clock& clock, UIGuardTimings t) : clock_(clock), t_(t) {
  // The steps hold the window weakly, so the guard does not keep it alive; once it is gone, ping
  // and reload do nothing.
  std::weak_ptr<webview::Window> weak = win;
  ping_ = [this, weak](const Context& ctx) {
    return pingStep(ctx, [weak] {
      if (auto w = weak.lock()) w->Emit(kUIPingEvent);
    });
  };
  reload_ = [weak] {
    if (auto w = weak.lock()) w->Reload();
  };
}

void uiGuard::onPong() {
  booted_.store(true);
  CancelFunc wake;
  {
    std::lock_guard lk(pongMu_);
    pong_ = true;
    // With no ping waiting, the pong still marks the page as booted, and the next pingStep clears
    // pong_.
    if (!hasWaiter_) return;
    wake = waiting_;
  }
  wake();
}

bool uiGuard::pingStep(const Context& ctx, const std::function<void()>& emitPing) {
  auto [wait, cancel] = WithCancel(ctx);
  {
    std::lock_guard lk(pongMu_);
    pong_ = false;  // an answer to an earlier ping does not count
    waiting_ = cancel;
    hasWaiter_ = true;
  }
  emitPing();
  // Ends early on a pong (which cancels wait) or the window's end.
  Status slept = clock_.Sleep(wait, t_.pongWait);
  std::lock_guard lk(pongMu_);
  hasWaiter_ = false;
  cancel();
  // A sleep cut short counts as answered; pong_ catches a pong that came just as the full wait ran
  // out.
  return !slept || pong_;
}

// With the default timings and a page dead from the start of the loop but booted before, pings at
// 20, 40 and 60 s fail and the third miss reloads. A page still silent is reloaded at 160 and 260
// s, the first ticks past 90 s. At 360 s the limit of three holds until 660 s, when the first
// reload leaves the span.
void uiGuard::tick(const Context& ctx, WallTime now) {
  if (booted_.load()) {
    if (ping_(ctx)) {
      misses_ = 0;
      reloadedAt_.reset();
      limitLogged_ = false;
      return;
    }
    if (++misses_ < t_.missesToReload) return;
  } else {
    // A page that never answered since start is never reloaded.
    if (!reloadedAt_) return;
    if (now - *reloadedAt_ < t_.afterReload) return;
  }
  while (!reloads_.empty() && now - reloads_.front() >= t_.reloadSpan) reloads_.pop_front();
  if (static_cast<int>(reloads_.size()) < t_.maxReloads) {
    log::Printf("ui-guard: интерфейс главного окна не отвечает — перезапускаю страницу (падение WebView от нехватки памяти?)");
    misses_ = 0;
    reloads_.push_back(now);
    reloadedAt_ = now;
    limitLogged_ = false;
    booted_.store(false);
    reload_();
    return;
  }
  if (!limitLogged_) {
    log::Printf("ui-guard: интерфейс не отвечает, перезапусков уже %d за %s — следующая попытка позже",
                static_cast<int>(reloads_.size()), FormatDuration(t_.reloadSpan));
    limitLogged_ = true;
  }
}

void uiGuard::run(const Context& ctx) {
  auto next = clock_.Now() + t_.tick;
  for (;;) {
    auto wait = next - clock_.Now();
    if (wait > Duration::zero() && !clock_.Sleep(ctx, std::chrono::duration_cast<Duration>(wait))) return;
    if (ctx.Done()) return;
    WallTime now = clock_.Now();
    // Like a ticker: a late tick is not made up for.
    while (next <= now) next += t_.tick;
    tick(ctx, now);
  }
}

namespace {

TaskGroup& guardTasks() {
  static TaskGroup tasks;
  return tasks;
}

}  // namespace

void startUIGuard(const std::shared_ptr<webview::Window>& win, Clock& clock, UIGuardTimings t) {
  auto guard = std::make_shared<uiGuard>(win, clock, t);
  // Weak, so the window's handler does not keep the guard alive after its task ends.
  win->On(kUIPongEvent, [weak = std::weak_ptr<uiGuard>(guard)](const std::string&) {
    if (auto g = weak.lock()) g->onPong();
  });
  Context ctx = win->ctx();
  guardTasks().Go([guard, ctx](const Context&) { guard->run(ctx); });
}

webview::AssetRequest spaFallback(const webview::AssetRequest& req, const webview::AssetSource& files) {
  if (req.method != "GET" && req.method != "HEAD") return req;
  if (req.Header("Accept").find("text/html") == std::string::npos) return req;
  const std::string clean = webview::CleanPath(req.path);
  std::string_view p = clean;
  if (p.starts_with('/')) p.remove_prefix(1);
  // "/", real files and directories pass unchanged.
  if (p.empty() || files.Find(p) || files.HasDir(p)) return req;
  webview::AssetRequest out = req;
  out.path.assign(1, '/');  // not = "/": g++ 12 warns falsely on that
  out.rawPath.clear();
  return out;
}

}  // namespace kx::launcher
