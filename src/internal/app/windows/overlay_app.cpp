/*
 * Runs two small windows, each with an event loop of its own: a notification card whose clicks
 * start the program again with arguments, and a window that shows the text of a log file. The run
 * functions build the options and page assets, tie the window's startup and page-ready hooks to
 * OverlayApp or CrashApp, and block until the loop ends. Each page gets its data as one event, a
 * short delay after its document is ready. The card quits only once the program it started is
 * running.
 */
#include "internal/app/windows/overlay_app.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "internal/app/deeplink/deeplink.h"
#include "internal/app/windows/media.h"
#include "internal/app/windows/spawn.h"

namespace kx::app::windows {

namespace {
// The crash window reads at most this much of one line.
constexpr size_t kMaxLine = 1024 * 1024;
}  // namespace

// ---------------------------------------------------------------- overlay

std::optional<webview::Point> overlayPosition(const std::vector<webview::Screen>& screens, int currentX) {
  // On a 1920x1080 primary screen a window at x 100 goes to (1540, 984), and one at x 2000 to
  // (3460, 984), as if a second screen of the same width stood to the right. With the card's
  // 360x80 size this leaves 20 px at the right edge and 16 px at the bottom.
  if (screens.empty()) return std::nullopt;
  // Without a screen marked primary the first one is used.
  const webview::Screen* s = &screens.front();
  for (const auto& sc : screens)
    if (sc.isPrimary) {
      s = &sc;
      break;
    }
  const int W = s->width, H = s->height;
  return webview::Point{currentX < W ? W - 380 : 2 * W - 380, H - 96};
}

OverlayApp::OverlayApp(OverlayInfo info, OverlayOptions opts) : info_(std::move(info)), opts_(std::move(opts)) {
  // Filled in here, so the click handlers can call opts_.executable without testing it.
  if (!opts_.executable) opts_.executable = Executable;
}

OverlayApp::~OverlayApp() { tasks_.Stop(); }

std::shared_ptr<webview::Window> OverlayApp::window() const {
  std::lock_guard lk(mu_);
  // Null once the window is gone, so callers test the result.
  return win_.lock();
}

void OverlayApp::Startup(const std::shared_ptr<webview::Window>& win) {
  {
    std::lock_guard lk(mu_);
    win_ = win;
  }
  log::Printf("Вызов окна");
  // The wait runs in a task, but the showing is posted back to the GUI loop, since
  // disable_focus_on_map may be called only there. Without a postGui the window is shown directly
  // and the focus switch is left out.
  auto post = opts_.postGui;
  Duration delay = opts_.showDelay;
  tasks_.Go([win, post, delay](const Context& ctx) {
    if (!ctx.Sleep(delay)) return;
    // Shown only once it no longer takes the focus, so the toast never
    // steals the keyboard from the game or the page the user is in.
    if (post) post([win] {
        disable_focus_on_map();
        win->Show();
      });
    else win->Show();
  });

  // The card is placed without waiting for the delayed show. If the screens can't be read it stays
  // where the window system puts it.
  auto screens = win->Screens();
  if (!screens || screens->empty()) return;
  auto pos = win->GetPosition();
  // An unreadable position counts as 0, which selects the primary screen's corner.
  int x = pos ? pos->x : 0, y = pos ? pos->y : 0;
  log::Printf("Window pos: %d %d", x, y);
  auto at = overlayPosition(*screens, x);
  if (!at) return;
  log::Printf("Setting position: %d %d", at->x, at->y);
  win->SetPosition(at->x, at->y);
}

void OverlayApp::DomReady(const std::shared_ptr<webview::Window>& win) {
  // Copied, so the task doesn't reach back into this object after the delay.
  OverlayInfo info = info_;
  Duration delay = opts_.initDelay;
  tasks_.Go([win, info, delay](const Context& ctx) {
    if (!ctx.Sleep(delay)) return;
    win->Emit("init-data", json::Marshal(info));
    log::Printf("overlay: карточка показана (%s)", info.kind);
  });
}

// Starts the program with args and quits the card only on success. On a failure the reason is
// logged after the given text and the card stays open, so it can be clicked again.
bool OverlayApp::startAndQuit(const std::vector<std::string>& args, const char* failure) {
  auto exe = opts_.executable();
  if (!exe) {
    log::Printf("overlay: cannot resolve executable: %v", exe.error());
    return false;
  }
  auto p = ChildProcess::Start(*exe, args);
  if (!p) {
    log::Printf("%s %v", failure, p.error());
    return false;
  }
  // The started program outlives the overlay: it hands its arguments to
  // the running launcher, or becomes the launcher.
  if (auto w = window()) w->Quit();
  return true;
}

void OverlayApp::OpenChat(bool separate) {
  // For conversation "42" the link ends in chat/window/42 when separate is set, else in
  // chat/open/42. A blank conversation has nothing to link to and opens the friends list instead.
  std::string conv = strings::TrimSpace(info_.conversation);
  if (conv.empty()) {
    OpenFriends();
    return;
  }
  std::string link = (separate ? "kestrova://chat/window/" : "kestrova://chat/open/") + conv;
  log::Printf("overlay: карточка нажата, открываем %s", link);
  startAndQuit({std::string(deeplink::kFromCardFlag), link}, "overlay: cannot open chat:");
}

void OverlayApp::OpenFriends() { startAndQuit({"--show-friends"}, "overlay: cannot request friends modal:"); }

void OverlayApp::ConnectToFriend(const json::Raw& info) {
  auto exe = opts_.executable();
  if (!exe) {
    log::Printf("overlay: cannot resolve executable: %v", exe.error());
    return;
  }
  // Compact, in the codec's own form (sorted keys, Go's number format).
  json::Value v;
  // Empty input is parsed as null, so the flag below still gets its argument. Text that isn't JSON
  // ends here, with nothing started and the card still open.
  if (auto st = json::Unmarshal(info.empty() ? "null" : info.bytes, v); !st) {
    log::Printf("overlay: cannot marshal info: %v", st.error());
    return;
  }
  startAndQuit({"--connect-friends", json::Marshal(v)}, "overlay: cannot request friends modal:");
}

// ---------------------------------------------------------------- crash

std::string crashText(const std::string& rawPath) {
  // The result is what the window displays in either case: the log's text with its line ends made
  // uniform, or a message saying why there is none.
  std::string path = strings::TrimSpace(rawPath);
  if (path.empty()) return "Путь к файлу лога не указан.";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = PathError("open", path, errno);
    log::Printf("crash window: open log: %v", err);
    return Sprintf("Не удалось открыть файл %q: %v", path, err);
  }
  std::string out, line;
  std::string buf(64 * 1024, '\0');
  std::optional<Error> failed;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has not failed; it is simply repeated.
      if (errno == EINTR) continue;
      failed = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    for (std::string_view chunk(buf.data(), static_cast<size_t>(n)); !chunk.empty();) {
      auto nl = chunk.find('\n');
      // Without a newline the rest of the chunk is taken, and line carries it over to the next
      // read: "ab" at the end of one buffer and "c\n" at the start of the next give "abc".
      line.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) {
        chunk = {};
      } else {
        // The newline counts towards the limit, so a line may hold at most 1048575 bytes before
        // it. This break leaves just the inner loop; the size test after it then records the
        // failure.
        if (line.size() + 1 > kMaxLine) break;
        // Done after the length test, so the carriage return counts too. "a\r\n" becomes "a\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line;
        out += '\n';
        line.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    // A line that fills the whole read buffer without its end is too long.
    if (line.size() >= kMaxLine) {
      failed = Error("bufio.Scanner: token too long");
      break;
    }
  }
  ::close(fd);
  // A last line without a newline still counts and gets one: "a\nb" gives "a\nb\n". An empty file
  // gives an empty text.
  if (!failed && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    out += line;
    out += '\n';
  }
  // Lines collected before a failure are dropped; the message takes their place.
  if (failed) {
    log::Printf("crash window: read log: %v", *failed);
    return Sprintf("Ошибка чтения файла %q: %v", path, *failed);
  }
  return out;
}

CrashApp::CrashApp(std::string path, Duration initDelay) : Path(std::move(path)), initDelay_(initDelay) {}

CrashApp::~CrashApp() { tasks_.Stop(); }

void CrashApp::StartUp(const std::shared_ptr<webview::Window>& win) {
  std::lock_guard lk(mu_);
  win_ = win;
}

void CrashApp::DomReady(const std::shared_ptr<webview::Window>& win) {
  std::string path = strings::TrimSpace(Path);
  log::Printf("Log path: %q", path);
  Duration delay = initDelay_;
  // The file is opened in the task, after the delay, so a long log doesn't hold up the hook's
  // caller.
  tasks_.Go([win, path, delay](const Context& ctx) {
    if (!ctx.Sleep(delay)) return;
    win->Emit("crash-data", json::Marshal(CrashData{crashText(path)}));
  });
}

// ---------------------------------------------------------------- windows

std::shared_ptr<webview::AssetServer> pageAssets(std::shared_ptr<const webview::AssetSource> files, std::string page) {
  // Both windows build their assets here, so they share one page policy and differ in the page
  // passed in.
  auto srv = std::make_shared<webview::AssetServer>(std::move(files));
  srv->SetPagePolicy(std::string(webview::kAppPagePolicy));
  srv->Use(webview::PageAsIndex(std::move(page)));
  return srv;
}

webview::WindowOptions overlayWindowOptions() {
  webview::WindowOptions o;
  o.title = "Уведомление — Kestrova";
  o.width = 360;
  o.height = 80;
  o.minWidth = 20;
  o.minHeight = 20;
  // Startup shows the window later, once it has been told not to take the focus.
  o.startHidden = true;
  o.alwaysOnTop = true;
  o.frameless = true;
  o.background = webview::Color{0, 0, 0, 0};
  o.translucent = true;
  o.gpu = webview::GpuPolicy::Always;
  return o;
}

webview::WindowOptions crashWindowOptions(const std::string& path) {
  webview::WindowOptions o;
  std::string title = strings::TrimSpace(path);
  o.title = title.empty() ? "Crash report" : title;
  o.alwaysOnTop = true;
  o.background = webview::Color{255, 255, 255, 1};
  o.gpu = webview::GpuPolicy::Never;
  return o;
}

// The bindings work on the plain pointer s, so the OverlayApp must live for as long as the page
// can call it. In runOverlayWindow the hooks share its ownership.
void bindOverlayMethods(webview::Bindings& b, OverlayApp* s) {
  b.Bind("appwindows", "OverlayApp", "OpenChat", &OverlayApp::OpenChat, s);
  b.Bind("appwindows", "OverlayApp", "OpenFriends", &OverlayApp::OpenFriends, s);
  b.Bind("appwindows", "OverlayApp", "ConnectToFriend", &OverlayApp::ConnectToFriend, s);
}

Status runOverlayWindow(const OverlayInfo& info, std::shared_ptr<const webview::AssetSource> files) {
  webview::App app;
  // postGui refers to the local app, which stays valid because Run below doesn't return before the
  // loop ends.
  auto overlay = std::make_shared<OverlayApp>(
      info, OverlayOptions{.postGui = [&app](std::function<void()> fn) { app.Post(std::move(fn)); }});
  auto bindings = std::make_shared<webview::Bindings>();
  bindOverlayMethods(*bindings, overlay.get());
  auto opts = overlayWindowOptions();
  opts.bindings = bindings;
  opts.assets = pageAssets(std::move(files), "overlay.html");
  opts.onStartup = [overlay](const std::shared_ptr<webview::Window>& w) { overlay->Startup(w); };
  opts.onDomReady = [overlay](const std::shared_ptr<webview::Window>& w) { overlay->DomReady(w); };
  app.NewWindow(std::move(opts));
  return app.Run();
}

Status runCrashWindow(const std::string& path, std::shared_ptr<const webview::AssetSource> files) {
  webview::App app;
  auto crash = std::make_shared<CrashApp>(path);
  auto opts = crashWindowOptions(path);
  // Left empty: the crash page has no methods to call and just receives its text.
  opts.bindings = std::make_shared<webview::Bindings>();
  opts.assets = pageAssets(std::move(files), "crash.html");
  opts.onStartup = [crash](const std::shared_ptr<webview::Window>& w) { crash->StartUp(w); };
  opts.onDomReady = [crash](const std::shared_ptr<webview::Window>& w) { crash->DomReady(w); };
  app.NewWindow(std::move(opts));
  return app.Run();
}

}  // namespace kx::app::windows
