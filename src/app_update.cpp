// The update methods of the main bound object.
#include "app.h"
#include "core/log.h"
#include "core/strings.h"
#include "internal/app/qaharness/events.h"
#include "backend/addons/config/dirs.h"
#include "update_download.h"
#include "update_install.h"
#include "update_loop.h"
#include "update_pending.h"
#include "update_setup.h"

namespace kx::launcher {

namespace {

// Trimmed here so that a status never carries stray whitespace around the running version;
// pendingStatus and offeredRelease both rely on this.
std::string running(const UpdateEnv& env) { return strings::TrimSpace(env.RunningVersion()); }

// What a ready pending package tells the page about itself.
LauncherUpdateStatus pendingStatus(const UpdateEnv& env, const pendingLauncherUpdate& p) {
  // Filled from the stored record alone, with no network request. message is left for the caller
  // to set, since the same status serves both "update downloaded" and "installer started".
  LauncherUpdateStatus st;
  st.status = true;
  st.updateAvailable = true;
  st.updateMode = "native";
  st.currentVersion = running(env);
  st.latestVersion = strings::TrimSpace(p.version);
  st.artifactKind = p.kind;
  st.packagePath = p.path;
  return st;
}

// Takes st by value so a caller can move its own in and assign the result back: versions, mode and
// paths filled in earlier survive, and only status and message are overwritten.
LauncherUpdateStatus failed(LauncherUpdateStatus st, const Error& err) {
  st.status = false;
  st.message = err.message();
  return st;
}

}  // namespace

// The payload sent to the page. emitLauncherUpdateEvent, which builds it, sets phase to
// "launcher_update", and step tells the outcomes apart.
struct updateEvent {
  std::string phase, step;
  LauncherUpdateStatus status;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("phase", &updateEvent::phase), field("step", &updateEvent::step),
                  field("status", &updateEvent::status));
  }
};

// The same news for the QA harness, without the phase.
struct updateRecord {
  std::string step;
  LauncherUpdateStatus status;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("step", &updateRecord::step), field("status", &updateRecord::status));
  }
};

// Records for the harness first, so a step is recorded even when app is null or no page is
// listening. The emitter is fetched under the lock but called after pageEvents has released it, so
// a slow emitter does not hold up other users of mu_.
void emitLauncherUpdateEvent(const App* app, std::string_view step, const LauncherUpdateStatus& status) {
  app::qaharness::Record(kLauncherUpdateEvent, updateRecord{std::string(step), status});
  if (!app) return;
  if (auto emit = app->pageEvents())
    emit(kLauncherUpdateEvent, json::Marshal(updateEvent{"launcher_update", std::string(step), status}));
}

// An attached emitter wins over the window's own. With neither the result is null, which callers
// must test before calling it.
EmitFn App::pageEvents() const {
  std::lock_guard lk(mu_);
  if (pageEvents_) return pageEvents_;
  if (win_) return win_->Emitter();
  return nullptr;
}

// Attaching an empty emit undoes an earlier attachment: pageEvents then falls back to the window.
void App::attachPageEvents(EmitFn emit) {
  std::lock_guard lk(mu_);
  pageEvents_ = std::move(emit);
}

// Returns at once; the wait runs on reapers_. The calling page method can therefore still return
// its status while the delay runs. If the context ends first, Sleep reports false and no quit
// follows.
void App::quitAfter(Duration d) {
  reapers_.Go([this, d](const Context& ctx) {
    if (updateEnv().Time().Sleep(ctx, d)) deps_.quit();
  });
}

namespace {

// The latest release for a page method that acts on it; nothing when it
// cannot be had, is not publish-ready or is not newer, with st saying so and
// the page told (failStep names a failure to fetch it).
std::optional<latestLauncherReleaseResponse> offeredRelease(App* app, const Context& ctx, const UpdateEnv& env,
                                                            LauncherUpdateStatus& st, const char* logPrefix,
                                                            const char* failStep) {
  // Set before the fetch so that a failure status also names the running version.
  st.currentVersion = running(env);
  auto latest = selectAndFetchLatest(ctx, env, logPrefix);
  if (!latest) {
    st = failed(std::move(st), latest.error());
    emitLauncherUpdateEvent(app, failStep, st);
    return std::nullopt;
  }
  // Replaces st as a whole, so anything that must survive a successful fetch has to be set after
  // this line.
  st = launcherStatusFromLatest(env, *latest);
  // Tested before the version comparison, because a release without a usable version cannot be
  // compared. This case and "up to date" share the step "not_required" and differ only in message.
  if (!latest->status || st.latestVersion.empty()) {
    st.message = "latest release is not publish-ready";
    emitLauncherUpdateEvent(app, "not_required", st);
    return std::nullopt;
  }
  st.updateAvailable = launcherUpdateOffered(env, *latest);
  if (!st.updateAvailable) {
    st.message = "launcher is up to date";
    emitLauncherUpdateEvent(app, "not_required", st);
    return std::nullopt;
  }
  return std::move(*latest);
}

}  // namespace

// Only asks and reports. It does not take launcherUpdateMutex, so a check can answer while a
// download or start is running.
LauncherUpdateStatus App::CheckLauncherUpdate() {
  const UpdateEnv& env = updateEnv();
  ScopedContext ctx(Context::Background(), env.timings.checkTimeout);
  auto [st, err] = checkLauncherUpdateAvailability(ctx, env);
  // err tests true on success, as a Status does, so this is the failing branch.
  if (!err) {
    st = failed(std::move(st), err.error());
    emitLauncherUpdateEvent(this, "check_failed", st);
  } else {
    emitLauncherUpdateEvent(this, "checked", st);
  }
  return st;
}

// Leaves at most one package ready for StartLauncherUpdate. The first look for a ready package
// happens without the lock, so a finished download is reported at once even while another method
// holds the mutex. Neither of these shortcuts emits an event.
LauncherUpdateStatus App::DownloadLauncherUpdate() {
  const UpdateEnv& env = updateEnv();
  auto downloaded = [&](const pendingLauncherUpdate& p) {
    LauncherUpdateStatus st = pendingStatus(env, p);
    st.message = "update downloaded";
    return st;
  };
  if (auto p = pendingLauncherUpdateReady(env)) return downloaded(*p);
  std::lock_guard serial(launcherUpdateMutex());
  // Another download may have finished while this one waited.
  if (auto p = pendingLauncherUpdateReady(env)) return downloaded(*p);

  // Created after the lock is taken, so time spent waiting for another download does not use up
  // this one's timeout.
  ScopedContext ctx(Context::Background(), env.timings.methodTimeout);
  LauncherUpdateStatus st;
  auto latest = offeredRelease(this, ctx, env, st, "launcher update download: API endpoint:", "check_failed");
  if (!latest) return st;
  auto artifact = selectLauncherArtifact(env, *latest);
  // No artifact in the release suits this platform, so the standalone installer is tried as a
  // substitute. From line to line below, artifact then stands for either kind.
  if (!artifact) {
    log::Printf("launcher update download: нет нативного пакета — используем автономный установщик");
    auto installer = fetchStandaloneInstallerArtifact(ctx, env);
    if (!installer) {
      st.status = false;
      // Having no package for the platform is a final answer, so it gets its own message. Other
      // errors may pass, so the user is told to try again and the cause goes to the log.
      if (Is(installer.error(), ErrNoUpdatePackage())) {
        st.message = "нет пакета обновления под эту платформу";
      } else {
        st.message = "не удалось получить данные обновления — проверьте соединение и попробуйте ещё раз";
        log::Printf("launcher update download: метаданные не получены: %v", installer.error());
      }
      emitLauncherUpdateEvent(this, "start_failed", st);
      return st;
    }
    artifact = *installer;
  }
  auto path = downloadLauncherArtifact(ctx, env, latest->version, artifactDownloadSuffix(*artifact), *artifact);
  if (!path) {
    st = failed(std::move(st), path.error());
    emitLauncherUpdateEvent(this, "check_failed", st);
    return st;
  }
  const pendingLauncherUpdate pending = prepareDownloadedUpdate(ctx, *path, *artifact, *latest);
  setDownloaded(st, *artifact, *path);
  // Stored before the event goes out, so a start triggered by "downloaded" finds the record.
  writePendingLauncherUpdate(env, pending);
  emitLauncherUpdateEvent(this, "downloaded", st);
  return st;
}

// Tries up to four routes in order: the package already downloaded, a native artifact, the
// standalone installer, then the separate updater. The mutex is held throughout, so no download
// can replace the package while it is being launched.
LauncherUpdateStatus App::StartLauncherUpdate() {
  const UpdateEnv& env = updateEnv();
  std::lock_guard serial(launcherUpdateMutex());
  if (auto p = pendingLauncherUpdateReady(env)) {
    LauncherUpdateStatus st = pendingStatus(env, *p);
    // Runs without methodTimeout, which only covers the routes that use the network. A failure
    // ends the method here: the record is not cleared and no other route is tried.
    if (auto run = runDownloadedLauncherInstaller(Context::Background(), env, *p); !run) {
      st = failed(std::move(st), run.error());
      emitLauncherUpdateEvent(this, "start_failed", st);
      return st;
    }
    clearPendingLauncherUpdate(env);
    st.message = "installer started";
    emitLauncherUpdateEvent(this, "started", st);
    quitAfter(env.timings.quitAfterInstaller);
    return st;
  }

  ScopedContext ctx(Context::Background(), env.timings.methodTimeout);
  LauncherUpdateStatus st;
  auto latest = offeredRelease(this, ctx, env, st, "launcher update start: API endpoint:", "start_failed");
  if (!latest) return st;

  if (auto artifact = selectLauncherArtifact(env, *latest)) {
    // st is passed by pointer so that the call can fill it in. The result is either an error or a
    // flag saying whether this process has to quit for the update to proceed.
    auto quit = startNativeLauncherUpdate(ctx, env, &st, *artifact, *latest);
    if (!quit) {
      st = failed(std::move(st), quit.error());
      emitLauncherUpdateEvent(this, "start_failed", st);
      return st;
    }
    emitLauncherUpdateEvent(this, "started", st);
    // When no quit is needed the launcher keeps running and the pending record stays as it is.
    if (*quit) {
      clearPendingLauncherUpdate(env);
      quitAfter(env.timings.quitAfterPackage);
    }
    return st;
  }

  // Unlike the native route, a failure in this one is only logged, and control falls through to
  // the updater below.
  if (auto installer = fetchStandaloneInstallerArtifact(ctx, env)) {
    auto path = downloadLauncherArtifact(ctx, env, latest->version, artifactDownloadSuffix(*installer), *installer);
    if (!path) {
      log::Printf("launcher update: скачивание автономного установщика не удалось: %v", path.error());
    } else {
      st.updateMode = "standalone";
      st.artifactKind = "standalone";
      st.artifactUrl = artifactURL(*installer);
      st.artifactSha256 = strings::TrimSpace(installer->sha256);
      st.packagePath = *path;
      // Built only to hand the installer to runDownloadedLauncherInstaller; it is not written as
      // the pending record.
      const pendingLauncherUpdate inMemory{
          .version = latest->version, .path = *path, .sha256 = st.artifactSha256, .kind = "standalone"};
      if (auto run = runDownloadedLauncherInstaller(ctx, env, inMemory); !run) {
        log::Printf("launcher update: автономный установщик не запустился: %v", run.error());
      } else {
        clearPendingLauncherUpdate(env);
        st.message = "standalone installer started";
        emitLauncherUpdateEvent(this, "started", st);
        quitAfter(env.timings.quitAfterInstaller);
        return st;
      }
    }
  }

  auto updater = ensureUpdaterAvailable(ctx, env);
  // Folds a missing updater and a failed launch into one Status, so the branch below reports both.
  Status started = updater ? startUpdater(env, *updater, *latest) : Status(Fail(updater.error()));
  if (!started) {
    st = failed(std::move(st), started.error());
    emitLauncherUpdateEvent(this, "start_failed", st);
    return st;
  }
  st.message = "updater started";
  st.updateMode = "legacy";
  emitLauncherUpdateEvent(this, "started", st);
  clearPendingLauncherUpdate(env);
  quitAfter(env.timings.quitAfterPackage);
  return st;
}

// Works only on a package that DownloadLauncherUpdate has already stored: it never fetches a
// release and has no fallback route.
LauncherUpdateStatus App::StartLauncherUpdateSilent() {
  const UpdateEnv& env = updateEnv();
  LauncherUpdateStatus st;
  st.status = true;
  st.currentVersion = running(env);
  st.updateMode = "native";
  // Refused before the mutex is taken, and without an event, so outside QA mode the call has no
  // effect beyond its answer.
  if (!config::QAEnabled()) {
    st.status = false;
    st.message = "silent install доступен только в QA-режиме";
    return st;
  }
  std::lock_guard serial(launcherUpdateMutex());
  auto p = pendingLauncherUpdateReady(env);
  if (!p) {
    st.status = false;
    st.message = "нет скачанного пакета обновления (сначала DownloadLauncherUpdate)";
    emitLauncherUpdateEvent(this, "start_failed", st);
    return st;
  }
  st.updateAvailable = true;
  st.latestVersion = strings::TrimSpace(p->version);
  st.artifactKind = p->kind;
  st.artifactSha256 = p->sha256;
  st.packagePath = p->path;
  if (auto run = runDownloadedLauncherInstaller(Context::Background(), env, *p); !run) {
    st = failed(std::move(st), run.error());
    emitLauncherUpdateEvent(this, "start_failed", st);
    return st;
  }
  clearPendingLauncherUpdate(env);
  st.message = "silent installer started";
  emitLauncherUpdateEvent(this, "started", st);
  quitAfter(env.timings.quitAfterInstaller);
  return st;
}

// The page reaches the methods through these strings, so renaming one here breaks its callers
// there. The bindings hold this, so the object has to outlive them.
void App::bindUpdate(webview::Bindings& b) {
  b.Bind("main", "App", "CheckLauncherUpdate", &App::CheckLauncherUpdate, this);
  b.Bind("main", "App", "DownloadLauncherUpdate", &App::DownloadLauncherUpdate, this);
  b.Bind("main", "App", "StartLauncherUpdate", &App::StartLauncherUpdate, this);
  b.Bind("main", "App", "StartLauncherUpdateSilent", &App::StartLauncherUpdateSilent, this);
}

}  // namespace kx::launcher
