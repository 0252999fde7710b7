#pragma once
// One web-view window: a GTK toplevel holding a WebKit web view that shows
// the app's own origin, with its bound services, its event bus and its
// asset server. Every operation may be called from any thread: it is
// carried to the GTK thread. Operations on a window that is not (or no
// longer) on screen do nothing; queries answer an error.
//
// A Window is the window context: services keep a
// std::shared_ptr<Window>, emit events through it and end their work with
// ctx(), which ends when the window is destroyed or the app stops.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/webview/assets.h"
#include "platform/webview/bindings.h"
#include "platform/webview/eventbus.h"
#include "platform/webview/page_probe.h"

namespace kx::webview {

class Window;
struct AppState;

struct Color {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// When the web view may use the GPU for compositing.
enum class GpuPolicy { Default, Always, Never };

struct Size {
  int width = 0;
  int height = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("width", &Size::width), json::field("height", &Size::height));
  }
};

struct Point {
  int x = 0;
  int y = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("x", &Point::x), json::field("y", &Point::y));
  }
};

// A monitor in logical (desktop) pixels.
struct Screen {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
  bool isPrimary = false;
  // The monitor the asking window is on.
  bool isCurrent = false;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("x", &Screen::x), field("y", &Screen::y), field("width", &Screen::width),
                  field("height", &Screen::height), field("scale", &Screen::scale),
                  field("isPrimary", &Screen::isPrimary), field("isCurrent", &Screen::isCurrent));
  }
};

using WindowHook = std::function<void(const std::shared_ptr<Window>&)>;

struct WindowOptions {
  std::string title;
  int width = 1024;
  int height = 768;
  // 0 = no limit.
  int minWidth = 0, minHeight = 0;
  int maxWidth = 0, maxHeight = 0;
  bool resizable = true;
  bool frameless = false;
  // The colour behind the page until it paints; alpha 0 with translucent
  // lets the desktop show through.
  std::optional<Color> background;
  bool translucent = false;
  bool startHidden = false;
  bool alwaysOnTop = false;
  bool fullscreen = false;
  // Closing hides the window instead of destroying it; App::Quit still ends
  // the app.
  bool hideOnClose = false;
  // Files dropped on the page are delivered as paths (event "kx:file-drop"
  // on the page, onFileDrop in the back end) instead of being opened.
  bool fileDrop = false;
  GpuPolicy gpu = GpuPolicy::Default;
  // Web inspector and its context-menu entry.
  bool devTools = false;
  // The page's console messages and uncaught errors are kept for
  // ConsoleMessages (for test benches).
  bool captureConsole = false;
  // The page loaded first, a path on the app's origin.
  std::string entry = "/";

  std::shared_ptr<const Bindings> bindings;
  std::shared_ptr<const AssetServer> assets;

  // Run on tasks of their own (never on the GTK thread), so they may wait.
  WindowHook onStartup;    // the window exists; its page starts loading
  WindowHook onDomReady;   // the page's document is ready (every load)
  WindowHook onShutdown;   // the app's loop has ended (on the thread of App::Run)
  // Runs on the GTK thread when the user or the desktop closes the window;
  // true keeps the window. Must not block.
  std::function<bool(const std::shared_ptr<Window>&)> onBeforeClose;
  std::function<void(int x, int y, const std::vector<std::string>& paths)> onFileDrop;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Ends when the window is destroyed or the app stops.
  const Context& ctx() const { return ctx_; }
  const WindowOptions& options() const { return opts_; }

  // Events of this window (see EventBus).
  void Emit(const std::string& name, std::string payloadJson = "") { bus_->Emit(name, std::move(payloadJson)); }
  EventBus::Id On(const std::string& name, EventHandler fn) { return bus_->On(name, std::move(fn)); }
  EventBus::Id Once(const std::string& name, EventHandler fn) { return bus_->Once(name, std::move(fn)); }
  void Off(EventBus::Id id) { bus_->Off(id); }
  EmitFn Emitter() { return bus_->Emitter(); }
  EventBus& events() { return *bus_; }

  void Show();
  void Hide();
  // Raises the window and gives it the keyboard focus.
  void Focus();
  void Minimise();
  void Unminimise();
  void Maximise();
  void Unmaximise();
  void ToggleMaximise();
  void Fullscreen();
  void Unfullscreen();
  void SetAlwaysOnTop(bool on);
  void SetTitle(std::string title);
  void SetSize(int width, int height);
  void SetMinSize(int width, int height);
  void SetMaxSize(int width, int height);
  // Counted from the top left corner of the monitor the window is on.
  void SetPosition(int x, int y);
  void Center();
  void SetBackgroundColour(Color c);
  void Reload();
  // Destroys the window (no hide, no before-close hook).
  void Close();
  // Ends the app (same as App::Quit).
  void Quit();

  Result<bool> IsVisible();
  Result<bool> IsFullscreen();
  Result<bool> IsMinimised();
  Result<bool> IsMaximised();
  Result<Size> GetSize();
  // Desktop coordinates of the window's top left corner.
  Result<Point> GetPosition();
  Result<std::vector<Screen>> Screens();
  // The URI the web view shows ("" before the first load).
  Result<std::string> URI();

  // Runs script in the page, not waiting for it.
  void ExecJS(std::string script);
  // Runs the body of an async function in the page and answers the JSON of
  // what it returns (awaiting a promise); a thrown error or rejection comes
  // back as an error. Waits at most until ctx ends; not for the GTK thread.
  Result<std::string> Eval(const Context& ctx, const std::string& functionBody);
  // A PNG of the page as it shows now. Not for the GTK thread.
  Result<std::string> Snapshot(const Context& ctx);
  // The page's console messages after since (captureConsole only; else
  // none).
  std::vector<ConsoleMessage> ConsoleMessages(std::int64_t since) const;

  // The GTK window and the WebKit web view, for direct GTK and WebKit
  // calls on the GTK thread only; nullptr when not on screen.
  void* NativeWindow() const;
  void* NativeWebView() const;

  struct Native;

 private:
  friend struct AppState;
  friend class App;
  friend struct Bridge;
  friend struct DialogRunner;
  Window(std::shared_ptr<AppState> app, WindowOptions opts);
  void init();
  // Applies the size limits of opts_ (GTK thread).
  void applyLimits();
  // Adds the console capture to the view's content manager (GTK thread,
  // before the first load).
  void installConsoleCapture(void* contentManager);
  // Runs fn on the GTK thread with the live native parts; dropped when the
  // window is gone.
  void onGtk(std::function<void(Native&)> fn);
  template <class T>
  Result<T> queryGtk(std::function<Result<T>(Native&)> fn);

  std::shared_ptr<AppState> app_;
  WindowOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<EventBus> bus_;
  std::string token_;
  // GTK thread only.
  std::unique_ptr<Native> native_;
  bool started_ = false;
  std::shared_ptr<ConsoleLog> console_;
};

}  // namespace kx::webview
