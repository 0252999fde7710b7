/*
 * Starts the overlay and crash windows as child processes of the launcher's executable and serves
 * the page's calls for picking a file, quitting and cached images. Bind exposes the methods to the
 * page; both launch methods build an argument list and go through start, which also sets a task
 * waiting for the child's end. The newest child of each kind is remembered under mu_, where
 * LaunchOverlayExit finds the overlay to kill. startup has to store the window before OpenFile can
 * show a dialog.
 */
#include "app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "launcher_window.h"
#include "platform/webview/dialogs.h"

namespace kx::launcher {

namespace {

// The configured directory wins, then TMPDIR; a TMPDIR that is set but empty counts as unset and
// gives /tmp.
std::string tempDirOr(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A new file "kestrova-crash-<random>.txt" in dir holding content as it is.
// Each failure is logged with its own text.
std::optional<std::string> writeCrashText(const std::string& dir, const std::string& content) {
  std::string name = JoinPath({dir, "kestrova-crash-XXXXXX.txt"});
  // mkstemps replaces the six X's inside name itself, so name holds the real path afterwards. The
  // 4 is the length of ".txt" and must change with the suffix.
  UniqueFd fd(::mkstemps(name.data(), 4));
  if (!fd) {
    log::Printf("crash: не удалось создать временный файл: %v", PathError("open", name, errno));
    return std::nullopt;
  }
  // write may take only part of the data: if 4096 of 10000 bytes go out, the next round starts at
  // offset 4096. An interrupted call is repeated, and a result of 0, which sets no errno, is
  // reported as EIO.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log::Printf("crash: не удалось записать временный файл: %v", PathError("write", name, n < 0 ? errno : EIO));
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only at close; the path is
  // returned only once that has succeeded.
  if (int e = fd.Close(); e != 0) {
    log::Printf("crash: не удалось закрыть временный файл: %v", PathError("close", name, e));
    return std::nullopt;
  }
  return name;
}

}  // namespace

// Fills the unset hooks once, so the methods call them without a null test. catalogEndpoints and
// update may stay null, as their accessors choose the default at each use. The Bases callback
// holds this, which relies on App being neither copied nor moved.
App::App(AppDeps deps) : deps_(std::move(deps)) {
  if (!deps_.executable) deps_.executable = app::windows::Executable;
  if (!deps_.notificationsEnabled) deps_.notificationsEnabled = [] { return config::NotificationsEnabled(); };
  if (!deps_.quit) deps_.quit = quitLauncher;
  if (!deps_.images) deps_.images = &DefaultImageCache();
  catalog_.BaseURL = config::GetMonitoringEndpoint() + "/";
  catalog_.Bases = [this] { return catalogEndpoints(); };
  catalog_.HTTP.timeout = std::chrono::seconds(25);
}

App::~App() { reapers_.Stop(); }

std::unique_ptr<App> NewApp(AppDeps deps) { return std::make_unique<App>(std::move(deps)); }

void App::startup(const std::shared_ptr<webview::Window>& win, bool devBuild) {
  {
    std::lock_guard lk(mu_);
    win_ = win;
  }
  if (devBuild) {
    std::printf("=== DEVELOPMENT MODE ===\nЛогика обновления Kestrova отключена\n");
    // Standard output is buffered when it is not a terminal; the flush makes the notice appear at
    // once.
    std::fflush(stdout);
  }
}

Result<std::shared_ptr<app::windows::ChildProcess>> App::start(const std::vector<std::string>& args) {
  auto exe = deps_.executable();
  if (!exe) return Fail(exe.error());
  auto p = app::windows::ChildProcess::Start(*exe, args);
  if (!p) return p;
  // The task holds its own reference to the child, so the process is still waited for, and leaves
  // no zombie, after a later launch has replaced it in overlay_ or crash_.
  reapers_.Go([p = *p](const Context& ctx) { p->Wait(ctx); });
  return p;
}

void App::LaunchOverlay(const std::string& login, const std::string& serverName, const std::string& avatar,
                        const std::string& kind, const std::string& conversation) {
  // Asked at every launch, so a changed setting applies to the next card.
  if (!deps_.notificationsEnabled()) return;
  log::Printf("Запускаем второе окно!");
  // start looks the path up again; this earlier lookup gives a path failure its own log line.
  auto exe = deps_.executable();
  if (!exe) {
    log::Printf("overlay: ошибка пути: %v", exe.error());
    return;
  }
  std::vector<std::string> args{"--overlay", "-login",  login, "-serverName", serverName,
                                "-avatar",   avatar,     "-kind", kind};
  // A blank conversation leaves the flag out altogether; any other is passed on untrimmed.
  if (!strings::TrimSpace(conversation).empty()) {
    args.push_back("-conversation");
    args.push_back(conversation);
  }
  auto p = start(args);
  if (!p) {
    log::Printf("overlay: не удалось запустить: %v", p.error());
    return;
  }
  log::Printf("overlay: запущен PID=%d", static_cast<int>((*p)->Pid()));
  // What the card was told, kept here: a card dismissed at once is gone
  // before anyone reads its command line.
  log::Printf("overlay: PID=%d kind=%q login=%q", static_cast<int>((*p)->Pid()), kind, login);
  // Only the newest overlay is kept. Earlier ones go on running, out of LaunchOverlayExit's reach.
  std::lock_guard lk(mu_);
  overlay_ = *p;
}

void App::LaunchOverlayExit() {
  log::Printf("Выходим из модалки");
  std::shared_ptr<app::windows::ChildProcess> p;
  {
    // The pointer is copied under the lock and the kill made after it, so mu_ is not held during
    // the system call. With no overlay started yet, nothing happens.
    std::lock_guard lk(mu_);
    p = overlay_;
  }
  if (p) (void)p->Kill();
}

void App::OpenCrashWindow(const std::string& kind, const std::string& logPath, const std::string& logContent) {
  log::Printf("Запускаем crash окно!");
  // Checked before any crash text is written, so an unknown executable path leaves no temporary
  // file behind.
  if (auto exe = deps_.executable(); !exe) {
    log::Printf("crash: ошибка пути: %v", exe.error());
    return;
  }
  std::string path;
  if (kind == "logPath") {
    path = strings::TrimSpace(logPath);
    if (path.empty()) {
      log::Printf("crash: путь к логу пустой, окно не запускается");
      return;
    }
  } else if (kind == "logContent") {
    // Only truly empty text is refused; the content is not trimmed, unlike the path above.
    if (logContent.empty()) {
      log::Printf("crash: контент пустой");
      return;
    }
    auto written = writeCrashText(tempDirOr(deps_.tempDir), logContent);
    if (!written) return;
    path = *written;
  } else {
    log::Printf("crash: неизвестный тип: %s", kind);
    return;
  }
  auto p = start({"--crash", "-path", path});
  if (!p) {
    log::Printf("crash: не удалось запустить: %v", p.error());
    return;
  }
  log::Printf("crash: запущен PID=%d", static_cast<int>((*p)->Pid()));
  std::lock_guard lk(mu_);
  crash_ = *p;
}

Result<std::string> App::OpenFile() {
  std::shared_ptr<webview::Window> win;
  {
    // The dialog can stay open as long as the user likes, so it runs outside the lock, with a
    // reference of its own to the window.
    std::lock_guard lk(mu_);
    win = win_;
  }
  if (!win) return Fail("no window");
  webview::DialogOptions opts;
  opts.title = "Choose file";
  opts.filters = {{"Images", "*.jpg;*.jpeg;*.png"}};
  opts.canCreateDirectories = true;
  opts.showHiddenFiles = false;
  return webview::OpenFileDialog(*win, opts);
}

void App::Quick() { deps_.quit(); }

void App::SetToken(const std::string& token) { catalog_.SetToken(token); }

Result<std::string> App::GetCachedImage(const Context& ctx, const std::string& url) {
  return deps_.images->Get(ctx, url, kImageCacheTTL);
}

Result<std::string> App::GetCachedImageTTL(const Context& ctx, const std::string& url, int hours) {
  return deps_.images->Get(ctx, url, std::chrono::hours(hours));
}

std::shared_ptr<app::windows::ChildProcess> App::overlayProcess() const {
  std::lock_guard lk(mu_);
  return overlay_;
}

std::shared_ptr<app::windows::ChildProcess> App::crashProcess() const {
  std::lock_guard lk(mu_);
  return crash_;
}

// The names are the ones the page calls, so renaming a method here breaks its callers there. The
// bindings hold this, so App must outlive them.
void App::Bind(webview::Bindings& b) {
  b.Bind("main", "App", "LaunchOverlay", &App::LaunchOverlay, this);
  b.Bind("main", "App", "LaunchOverlayExit", &App::LaunchOverlayExit, this);
  b.Bind("main", "App", "OpenCrashWindow", &App::OpenCrashWindow, this);
  b.Bind("main", "App", "OpenFile", &App::OpenFile, this);
  b.Bind("main", "App", "Quick", &App::Quick, this);
  b.Bind("main", "App", "SetToken", &App::SetToken, this);
  b.Bind("main", "App", "GetCachedImage", &App::GetCachedImage, this);
  b.Bind("main", "App", "GetCachedImageTTL", &App::GetCachedImageTTL, this);
  bindCatalog(b);
  bindUpdate(b);
}

}  // namespace kx::launcher
