/*
 * Decides when a started game counts as shown and prepares its environment. gameWindowMarker scans
 * output and ends its seen context on a marker; gameShownWatch runs waitGameShown on its own
 * thread, which takes that context, the window check and the time-out and reports the reason
 * through the callback. Stopping the watch cancels its context, which ends the wait.
 */
#include "backend/mine/game_window.h"

#include <algorithm>
#include <condition_variable>

extern char** environ;

namespace kx::mine {

const std::vector<std::string_view>& gameWindowMarker::markers() {
  static const std::vector<std::string_view> m = {"Backend library: LWJGL version", "LWJGL Version: ", "GL info: "};
  return m;
}

// A marker split across writes leaves at most its length less one byte in the earlier part. The
// longest marker has 30 bytes, so 29 are kept; a shorter tail could miss a split one.
size_t gameWindowMarker::tailSize() {
  static const size_t n = [] {
    size_t longest = 0;
    for (auto m : markers()) longest = std::max(longest, m.size());
    return longest - 1;
  }();
  return n;
}

gameWindowMarker::gameWindowMarker() {
  auto [c, cancel] = WithCancel(Context::Background());
  seen_ = c;
  close_ = cancel;
}

size_t gameWindowMarker::Write(std::string_view data) {
  if (seen_.Done()) return data.size();
  std::lock_guard lk(mu_);
  std::string buf = tail_;
  buf.append(data);
  for (auto m : markers()) {
    if (buf.find(m) != std::string::npos) {
      close_();
      tail_.clear();
      return data.size();
    }
  }
  size_t keep = tailSize();
  tail_ = buf.size() <= keep ? std::move(buf) : buf.substr(buf.size() - keep);
  return data.size();
}

std::pair<std::string, bool> waitGameShown(const Context& ctx,
                                           const std::function<std::vector<std::int64_t>()>& pids,
                                           const Context& seen, const WindowCheck& windowVisible,
                                           std::chrono::nanoseconds poll, std::chrono::nanoseconds timeout) {
  std::mutex mu;
  std::condition_variable cv;
  // Taking mu before notifying keeps a wake-up from falling between the waiter's check of its
  // condition and its sleep, where it would be lost until the next tick.
  auto wake = [&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  };
  auto r1 = ctx.OnDone(wake);
  auto r2 = seen.OnDone(wake);
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto list = pids ? pids() : std::vector<std::int64_t>{};
    if (!list.empty() && windowVisible && windowVisible(list)) return {"window", true};
    auto nextTick = SteadyClock::now() + poll;
    std::unique_lock lk(mu);
    // The predicate leaves out the poll tick: at nextTick the wait returns with nothing done, and
    // the loop goes round to ask the window check again.
    cv.wait_until(lk, std::min(nextTick, deadline),
                  [&] { return ctx.Done() || seen.Done() || SteadyClock::now() >= deadline; });
    if (ctx.Done()) return {"", false};
    if (seen.Done()) return {"log", true};
    if (SteadyClock::now() >= deadline) return {"timeout", true};
  }
}

gameShownWatch::gameShownWatch(const Context& ctx, GameShownTimings t, WindowCheck check)
    : timings_(t), check_(std::move(check)) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

gameShownWatch::~gameShownWatch() {
  // The thread uses this object's members, so it must end before they go. It also runs onShown,
  // which therefore must not destroy the watch: the thread would join itself.
  stop();
  if (task_.joinable()) task_.join();
}

void gameShownWatch::start(std::int64_t pid, const Context& seen,
                           std::function<void(const std::string& reason)> onShown) {
  {
    std::lock_guard lk(mu_);
    if (pid > 0) pids_.push_back(pid);
    // A later call just adds its pid, which the running task picks up at its next snapshot; its
    // seen and onShown are ignored.
    if (started_) return;
    started_ = true;
  }
  task_ = std::thread([this, seen, onShown = std::move(onShown)] {
    auto [reason, shown] = waitGameShown(ctx_, [this] { return snapshot(); }, seen, check_, timings_.poll,
                                         timings_.timeout);
    if (shown && onShown) onShown(reason);
  });
}

void gameShownWatch::stop() { cancel_(); }

std::vector<std::int64_t> gameShownWatch::snapshot() const {
  std::lock_guard lk(mu_);
  return pids_;
}

std::vector<std::string> stripDisplayEnv(std::string_view, std::vector<std::string> env) { return env; }

std::vector<std::string> minecraftProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return stripDisplayEnv("linux", std::move(env));
}

}  // namespace kx::mine
