#pragma once
// Shared between the app and its windows; includes GTK, so only the
// shell's own sources include it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/task.h"
#include "platform/gobject.h"
#include "platform/webview/app.h"

namespace kx::webview {

struct Window::Native {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

struct AppState : std::enable_shared_from_this<AppState> {
  explicit AppState(AppOptions o);

  AppOptions opts;
  Context ctx;
  CancelFunc cancel;
  // Bridge calls, asset handlers and hooks; joined when Run ends.
  TaskGroup tasks;

  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool accepting = true;
  bool loopRunning = false;
  bool ran = false;
  guint idleId = 0;
  std::thread::id gtkThread;
  // Windows not yet destroyed, in order of creation.
  std::vector<std::shared_ptr<Window>> windows;
  // Windows that were put on screen, closed ones included.
  std::vector<std::shared_ptr<Window>> started;
  std::atomic<bool> quitting{false};
  std::atomic<bool> handedOver{false};

  // GTK thread only.
  glib::Object<GtkApplication> gapp;

  bool post(std::function<void()> fn);
  bool onGtkThread();
  void drain();
  void scheduleLocked();
  // Runs fn on the GTK thread and waits for its answer.
  template <class T>
  Result<T> invoke(std::function<Result<T>()> fn) {
    {
      std::lock_guard lk(mu);
      if (!loopRunning) return Fail("web view is not running");
    }
    if (onGtkThread()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return Fail("web view is not running");
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The loop ended with the request still queued.
      return Fail("web view is not running");
    }
  }
  void quit();  // GTK thread
  void hold();  // GTK thread: keeps the loop running without a mapped window
  bool held = false;

  // Window life (GTK thread).
  void realize(const std::shared_ptr<Window>& w);
  void destroyed(Window* w);
};

// Waits for an answer the GTK thread gives, at most until ctx ends or the
// loop stops. Not for the GTK thread.
Result<std::string> awaitGtkAnswer(AppState& app, const Context& ctx, std::future<Result<std::string>>& answer);

// Screens of the default display; current marks the monitor of window
// (may be null). GTK thread.
std::vector<Screen> screensOf(GtkWidget* window);

}  // namespace kx::webview
