#include "platform/webview/app.h"

#include <unistd.h>

#include "core/goformat.h"
#include "core/log.h"
#include "platform/webview/internal.h"
#include "platform/webview/webkit_load.h"

namespace kx::webview {

namespace {

gboolean drainCb(gpointer data) {
  auto weak = static_cast<std::weak_ptr<AppState>*>(data);
  if (auto s = weak->lock()) s->drain();
  return G_SOURCE_REMOVE;
}

void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<AppState>*>(data); }

std::string programName() {
  if (const char* p = g_get_prgname()) return p;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return "kestrova";
}

// The loop starts: the first (local) command line of the primary instance.
void startLoop(AppState& s) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lk(s.mu);
    s.gtkThread = std::this_thread::get_id();
    s.loopRunning = true;
    s.scheduleLocked();
    windows = s.windows;
  }
  // The app lives until Quit or until its last window is destroyed, not
  // merely while a window is mapped; an app without windows ends at once.
  if (!windows.empty()) s.hold();
  if (s.quitting.load()) {
    g_application_quit(G_APPLICATION(s.gapp.get()));
    return;
  }
  for (auto& w : windows) s.realize(w);
}

gint onCommandLine(GApplication*, GApplicationCommandLine* cmd, gpointer data) {
  auto& s = *static_cast<AppState*>(data);
  if (!g_application_command_line_get_is_remote(cmd)) {
    startLoop(s);
    return 0;
  }
  SecondInstance second;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  for (int i = 1; i < argc; ++i) second.args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (const gchar* cwd = g_application_command_line_get_cwd(cmd)) second.workingDirectory = cwd;
  if (s.opts.onSecondInstance) {
    auto fn = s.opts.onSecondInstance;
    s.tasks.Go([fn, second = std::move(second)](const Context&) { fn(second); });
  }
  return 0;
}

}  // namespace

AppState::AppState(AppOptions o) : opts(std::move(o)) {
  auto [c, f] = WithCancel(Context::Background());
  ctx = c;
  cancel = f;
}

bool AppState::onGtkThread() {
  std::lock_guard lk(mu);
  return loopRunning && gtkThread == std::this_thread::get_id();
}

void AppState::scheduleLocked() {
  if (!loopRunning || idleId != 0 || queue.empty()) return;
  idleId = g_idle_add_full(G_PRIORITY_DEFAULT, drainCb, new std::weak_ptr<AppState>(weak_from_this()), freeWeak);
}

bool AppState::post(std::function<void()> fn) {
  std::lock_guard lk(mu);
  if (!accepting) return false;
  queue.push_back(std::move(fn));
  scheduleLocked();
  return true;
}

void AppState::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(mu);
    idleId = 0;
    if (!loopRunning) return;
    batch.swap(queue);
  }
  for (auto& fn : batch) fn();
}

void AppState::hold() {
  if (held || !gapp) return;
  held = true;
  g_application_hold(G_APPLICATION(gapp.get()));
}

void AppState::quit() {
  quitting.store(true);
  if (gapp) g_application_quit(G_APPLICATION(gapp.get()));
}

void AppState::destroyed(Window* w) {
  bool last = false;
  {
    std::lock_guard lk(mu);
    std::erase_if(windows, [w](const std::shared_ptr<Window>& x) { return x.get() == w; });
    last = windows.empty() && loopRunning;
  }
  if (last) quit();
}

App::App(AppOptions opts) : state_(std::make_shared<AppState>(std::move(opts))) {}

App::~App() {
  Quit();
  state_->tasks.Stop();
  // Each window holds the state; windows that never ran (or outlived the
  // loop) are let go here, or the two would keep each other.
  // So is work queued for a loop that will not run: it may hold either.
  std::vector<std::shared_ptr<Window>> windows, started;
  std::deque<std::function<void()>> queued;
  std::lock_guard lk(state_->mu);
  state_->accepting = false;
  windows.swap(state_->windows);
  started.swap(state_->started);
  queued.swap(state_->queue);
}

std::shared_ptr<Window> App::NewWindow(WindowOptions opts) {
  std::shared_ptr<Window> w(new Window(state_, std::move(opts)));
  w->init();
  bool running = false;
  {
    std::lock_guard lk(state_->mu);
    state_->windows.push_back(w);
    running = state_->loopRunning;
  }
  if (running) {
    auto s = state_;
    s->post([s, w] { s->realize(w); });
  }
  return w;
}

Status App::Run() {
  auto& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.ran) return Fail("web view app already ran");
    s.ran = true;
  }

  std::string id = s.opts.id;
  if (!id.empty() && !g_application_id_is_valid(id.c_str()))
    return Fail(Errorf("invalid application id %q", id));

  auto makeApp = [](const std::string& appId) {
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (appId.empty() ? G_APPLICATION_NON_UNIQUE : 0));
    return gtk_application_new(appId.empty() ? nullptr : appId.c_str(), flags);
  };
  s.gapp.reset(makeApp(id));
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(s.gapp.get()), nullptr, &err)) {
    // Without a session bus there is no lock to take; running unlocked
    // beats not running at all.
    log::Printf("webview: single-instance lock %q unavailable: %s", id, err ? err->message : "unknown error");
    g_clear_error(&err);
    s.gapp.reset(makeApp(""));
    if (!g_application_register(G_APPLICATION(s.gapp.get()), nullptr, &err)) {
      Error e(Errorf("web view application: %s", err ? err->message : "cannot register"));
      g_clear_error(&err);
      s.gapp.reset();
      return Fail(e);
    }
  }
  g_signal_connect(s.gapp.get(), "command-line", G_CALLBACK(onCommandLine), &s);

  std::vector<std::string> args{programName()};
  args.insert(args.end(), s.opts.args.begin(), s.opts.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  bool remote = g_application_get_is_remote(G_APPLICATION(s.gapp.get()));
  if (!remote && !gtk_init_check(nullptr, nullptr)) {
    s.gapp.reset();
    return Fail("web view: cannot open the display");
  }
  if (!remote) {
    if (auto st = LoadWebKit(); !st) {
      s.gapp.reset();
      return st;
    }
  }

  // Hands the command line to the primary instance when remote.
  g_application_run(G_APPLICATION(s.gapp.get()), static_cast<int>(args.size()), argv.data());

  if (remote) {
    s.handedOver.store(true);
    {
      std::lock_guard lk(s.mu);
      s.accepting = false;
      s.queue.clear();
    }
    s.gapp.reset();
    s.cancel();
    return Ok();
  }

  // The loop has ended: nothing more runs on this thread as GTK callbacks
  // except what we do here.
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<Window>> open, started;
  {
    std::lock_guard lk(s.mu);
    s.loopRunning = false;
    s.accepting = false;
    dropped.swap(s.queue);
    if (s.idleId) g_source_remove(s.idleId);
    s.idleId = 0;
    open = s.windows;
    started.swap(s.started);
  }
  dropped.clear();
  for (auto& w : open) {
    if (w->native_ && w->native_->window) gtk_widget_destroy(w->native_->window);
  }
  // Every window that ran, closed ones included, gets its shutdown.
  for (auto& w : started) {
    if (w->opts_.onShutdown) w->opts_.onShutdown(w);
  }
  s.cancel();
  s.tasks.Stop();
  for (auto& w : started) w->bus_->Close();
  s.gapp.reset();
  return Ok();
}

bool App::HandedOver() const { return state_->handedOver.load(); }

void App::Quit() {
  state_->quitting.store(true);
  auto s = state_;
  s->post([s] { s->quit(); });
}

bool App::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->loopRunning;
}

bool App::OnGtkThread() const { return state_->onGtkThread(); }

bool App::Post(std::function<void()> fn) { return state_->post(std::move(fn)); }

Result<std::vector<Screen>> App::Screens() {
  return state_->invoke<std::vector<Screen>>([]() -> Result<std::vector<Screen>> { return screensOf(nullptr); });
}

const Context& App::ctx() const { return state_->ctx; }
const AppOptions& App::options() const { return state_->opts; }

std::vector<Screen> screensOf(GtkWidget* window) {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* current = nullptr;
  if (window && gtk_widget_get_window(window))
    current = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    Screen sc;
    sc.x = g.x;
    sc.y = g.y;
    sc.width = g.width;
    sc.height = g.height;
    sc.scale = gdk_monitor_get_scale_factor(m);
    sc.isPrimary = gdk_monitor_is_primary(m);
    sc.isCurrent = current == m;
    out.push_back(sc);
  }
  return out;
}

Status OpenURL(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    Error e(Errorf("open %q: %s", uri, err ? err->message : "no handler"));
    g_clear_error(&err);
    return Fail(e);
  }
  return Ok();
}

}  // namespace kx::webview
