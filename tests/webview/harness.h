#pragma once
// Runs a web-view app on the test's thread (which becomes the GTK thread)
// while a driver thread acts on it, then quits. Waits are bounded by
// conditions with time limits, never by fixed sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/webview/app.h"

namespace kx::webview::testing {

// A bound on waiting for a window, not a measure of it: a web view's first
// start took over 30 s on a machine loaded to three times its cores.
inline constexpr auto kLimit = std::chrono::seconds(90);

// Counts page loads (DOM ready) of one window.
class ReadyCounter {
 public:
  WindowHook Hook() {
    return [this](const std::shared_ptr<Window>&) {
      std::lock_guard lk(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The process's log lines while it lives, for a test that waits on what
// the shell says it did.
class LogCapture {
 public:
  LogCapture() { log::SetCaptureSink(&LogCapture::sink, this); }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lk(c->mu_);
    c->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls pred (every 10 ms) until it holds or the limit passes.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Runs app until drive returns (then quits it) and answers Run's status.
inline Status RunDriven(App& app, const std::function<void()>& drive) {
  std::thread driver([&] {
    drive();
    app.Quit();
  });
  Status st = app.Run();
  driver.join();
  return st;
}

// Evaluates an async function body in the page with a time limit.
inline Result<std::string> Eval(Window& w, const std::string& body) {
  ScopedContext ctx(Context::Background(), std::chrono::seconds(20));
  return w.Eval(ctx, body);
}

}  // namespace kx::webview::testing
