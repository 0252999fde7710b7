/*
 * Supplies the defaults behind UpdateEnv's hooks, answers update checks, and keeps a background
 * loop looking for new launcher releases. A pass fetches the latest release, reports its steps as
 * events, and either reuses a package already waiting on disk or queues for a download slot,
 * downloads the package and records it in the marker. WebSocket frames do no update work
 * themselves: they post to the loop's wake queue or to the slots' one. A pass that downloads takes
 * the slot first and launcherUpdateMutex second, then looks for a waiting package again under the
 * mutex.
 */
#include "update_loop.h"

#include <openssl/rand.h>

#include <random>

#include "app.h"
#include "backend/addons/config/endpoint.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "main_ui.h"
#include "update_download.h"
#include "update_folder.h"
#include "update_setup.h"

namespace kx::launcher {

// ------------------------------------------------------ process defaults

std::string UpdateEnv::SelectEndpoint(const Context& ctx) const {
  return selectEndpoint ? selectEndpoint(ctx) : config::AutoSelectEndpoint(ctx).selected;
}

bool UpdateEnv::GameSessionActive() const { return gameSessionActive ? gameSessionActive() : isMinecraftRunning(); }

Status UpdateEnv::RandomBytes(std::span<std::uint8_t> out) const {
  if (randomBytes) return randomBytes(out);
  // RAND_bytes reports success as 1 and takes an int length, so any other result becomes an error
  // and the buffer must not be used then.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail("crypto/rand: RAND_bytes failed");
  return Ok();
}

std::int64_t UpdateEnv::RandomInt(std::int64_t n) const {
  // A bound of zero or less gives 0 before the hook or the generator is asked; the distribution
  // below needs its lower bound not to exceed n.
  if (n <= 0) return 0;
  if (randomInt) return randomInt(n);
  // One generator serves the whole process, and drawing from it changes its state, so callers on
  // different threads take turns under the mutex.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  // Both ends are included: n = 5 can give 0, 1, 2, 3, 4 or 5.
  return std::uniform_int_distribution<std::int64_t>(0, n)(gen);
}

// ---------------------------------------------------------- the check

void setDownloaded(LauncherUpdateStatus& st, const launcherArtifactRecord& artifact, const std::string& path) {
  st.updateMode = "native";
  st.artifactKind = artifactKind(artifact);
  st.artifactUrl = artifactURL(artifact);
  st.artifactSha256 = strings::TrimSpace(artifact.sha256);
  st.packagePath = path;
  st.message = "update downloaded";
}

Result<latestLauncherReleaseResponse> selectAndFetchLatest(const Context& ctx, const UpdateEnv& env,
                                                           std::string_view logPrefix) {
  // An empty base only leaves out the log line; the fetch follows either way and alone decides the
  // result.
  if (std::string base = env.SelectEndpoint(ctx); !base.empty()) log::Printf("%s %s", logPrefix, base);
  return fetchLatestLauncherRelease(ctx, env);
}

std::pair<LauncherUpdateStatus, Status> checkLauncherUpdateAvailability(const Context& ctx, const UpdateEnv& env) {
  LauncherUpdateStatus st;
  st.status = true;
  st.currentVersion = strings::TrimSpace(env.RunningVersion());
  auto latest = selectAndFetchLatest(ctx, env, "launcher update check: API endpoint:");
  if (!latest) return {st, Fail(latest.error())};
  // Replaces the whole status, so the two fields filled in above matter only on the failed-fetch
  // return.
  st = launcherStatusFromLatest(env, *latest);
  // An offer needs both a release marked ready and a version; otherwise updateAvailable stays as
  // launcherStatusFromLatest left it and the message tells why.
  if (latest->status && !st.latestVersion.empty()) {
    st.updateAvailable = launcherUpdateOffered(env, *latest);
    st.message = st.updateAvailable ? "update available" : "launcher is up to date";
  } else {
    st.message = "latest release is not publish-ready";
  }
  return {st, Ok()};
}

// The mutex is not recursive. A background pass still holds it while finish calls
// enforceMandatoryLauncherUpdate, so nothing on that path may lock it again.
std::mutex& launcherUpdateMutex() {
  static std::mutex mu;
  return mu;
}

// ------------------------------------------------------------ the loop

namespace {

// Picks one value out of a frame shaped like {"data":{"client_id":"abc"}}.
struct slotReadyFrame {
  struct Data {
    std::string client_id;
    static constexpr auto json_fields() { return json::fields(json::field("client_id", &Data::client_id)); }
  };
  Data data;
  static constexpr auto json_fields() { return json::fields(json::field("data", &slotReadyFrame::data)); }
};

constexpr const char* kLog = "launcher background update:";

}  // namespace

// Called from the WebSocket callback, so it only posts and returns; the fetching is left to the
// loop. The type is compared trimmed and in lower case, so " Launcher_Update_Available" still
// counts.
void handleLauncherUpdateFrame(const velkapi::friends::WSMessage& msg, WakeQueue& nudges, DownloadSlots& slots) {
  const std::string type = strings::ToLower(strings::TrimSpace(msg.Type));
  if (type == "launcher_update_available") {
    log::Printf("%s сервер объявил новый релиз по WS", kLog);
    nudges.Post();
    return;
  }
  if (type != "launcher_dl_slot_ready") return;
  slotReadyFrame f;
  if (!json::Unmarshal(msg.Raw, f)) return;
  // A slot announced for another client must not wake this one. The comparison is exact, with
  // neither trimming nor case folding.
  if (f.data.client_id != slots.clientID) return;
  log::Printf("%s очередь скачивания дошла до нас (WS)", kLog);
  slots.wake.Post();
}

void runBackgroundLauncherAutoUpdate(App& app, const Context& ctx, BackgroundUpdateDeps deps) {
  const UpdateEnv& env = app.updateEnv();
  if (env.DevMode()) {
    log::Printf("%s dev mode, skipped", kLog);
    return;
  }
  DownloadSlots& slots = deps.slots ? *deps.slots : processDownloadSlots();
  if (!deps.registerShared) deps.registerShared = velkapi::friends::RegisterSharedCallbacks;
  // Nothing is registered yet, so a context that ends during the start delay needs no cleanup.
  if (!env.Time().Sleep(ctx, env.timings.loopStartDelay)) return;
  // Lives as long as the loop; the process's loop never ends, and a test's
  // ends only after its registration is gone.
  auto nudges = std::make_shared<WakeQueue>();
  velkapi::friends::WSCallbacks cb;
  // Both callbacks share ownership of the queue, while slots is held by reference and must outlive
  // the registration. A connect counts as a nudge because a release announced while the socket was
  // down would have been missed.
  cb.OnConnect = [nudges] { nudges->Post(); };
  cb.OnEvent = [nudges, &slots](const velkapi::friends::WSMessage& m) { handleLauncherUpdateFrame(m, *nudges, slots); };
  auto unregister = deps.registerShared({}, std::move(cb));
  for (;;) {
    // The first pass runs without waiting for a nudge, right after the start delay.
    backgroundLauncherUpdatePass(app, ctx, slots);
    if (deps.afterPass) deps.afterPass();
    auto woke = nudges->Wait(ctx, env.Time(),
                             env.timings.loopPeriod + env.Uniform<std::chrono::milliseconds>(env.timings.loopPeriodJitter));
    // No value ends the loop. True means a nudge and adds a random delay, so launchers told of a
    // release together do not all ask for it at once; false goes straight into the next pass.
    if (!woke) break;
    if (*woke && !env.Time().Sleep(ctx, env.Uniform<std::chrono::milliseconds>(env.timings.nudgeJitter))) break;
  }
  // Only a test's loop gets here.
  if (unregister) unregister();
}

void backgroundLauncherUpdatePass(App& app, const Context& parent, DownloadSlots& slots) {
  const UpdateEnv& env = app.updateEnv();
  // One deadline covers the whole pass: endpoint choice, fetch, wait for a slot and download. A
  // mandatory install is outside it, because it runs with a background context.
  ScopedContext ctx(parent, env.timings.passTimeout);
  log::Printf("%s current version=%s", kLog, env.RunningVersion());
  if (std::string base = env.SelectEndpoint(ctx); !base.empty()) log::Printf("%s API endpoint: %s", kLog, base);
  auto latest = fetchLatestLauncherRelease(ctx, env);
  if (!latest) {
    log::Printf("%s latest request failed: %v", kLog, latest.error());
    return;
  }
  const std::string version = strings::TrimSpace(latest->version);
  if (!latest->status || version.empty()) {
    log::Printf("%s latest response is not publish-ready: status=%v version=%q", kLog, latest->status,
                latest->version);
    return;
  }
  LauncherUpdateStatus st = launcherStatusFromLatest(env, *latest);
  log::Printf("%s latest version=%s manifest=%s", kLog, latest->version, latest->manifestUrl);
  if (!launcherUpdateOffered(env, *latest)) {
    log::Printf("%s launcher is up to date", kLog);
    emitLauncherUpdateEvent(&app, "not_required", st);
    return;
  }
  st.updateAvailable = true;
  st.message = "update available";
  log::Printf("%s update available current=%s latest=%s mandatory=%v rollback=%v", kLog, env.RunningVersion(),
              latest->version, latest->mandatory, latest->rollback);
  emitLauncherUpdateEvent(&app, "checked", st);

  // Goes through the full readiness check, which hashes the package and may delete the marker, so
  // each call has a cost and a side effect. A good package of another version does not count, and
  // the pass goes on to download.
  auto samePending = [&]() -> std::optional<pendingLauncherUpdate> {
    auto p = pendingLauncherUpdateReady(env);
    if (p && normalizeLauncherVersion(p->version) == normalizeLauncherVersion(latest->version)) return p;
    return std::nullopt;
  };
  auto takePending = [&](const pendingLauncherUpdate& p) {
    st.updateMode = "native";
    st.artifactKind = p.kind;
    st.artifactSha256 = p.sha256;
    st.packagePath = p.path;
    st.message = "update downloaded";
  };
  // Expects st to describe the package already, since the event carries it. The mandatory install
  // comes after the event, so the page hears "downloaded" before "started".
  auto finish = [&](const pendingLauncherUpdate& p) {
    emitLauncherUpdateEvent(&app, "downloaded", st);
    if (latest->mandatory) enforceMandatoryLauncherUpdate(app, p, st);
  };

  // This first look is made without the lock and only chooses the branch; the package used is the
  // one found again under the lock. If it has gone by then, the pass ends without downloading a
  // second copy.
  if (samePending()) {
    // A mandatory release runs the installer: only under the lock a
    // page-started install holds, and only if that install has not taken
    // the package meanwhile.
    std::lock_guard serial(launcherUpdateMutex());
    if (auto p = samePending()) {
      takePending(*p);
      finish(*p);
    }
    return;
  }
  // The setting is optional, and an unset one does not equal false: unset or true downloads, false
  // stops here unless the release is mandatory.
  if (env.AutoUpdate() == false && !latest->mandatory) {
    log::Printf("%s auto_update=false, релиз не обязательный — качаем только по клику", kLog);
    return;
  }
  auto artifact = selectLauncherArtifact(env, *latest);
  if (!artifact && latest->mandatory) {
    log::Printf("%s нет нативного пакета для обязательного релиза — пробуем автономный установщик", kLog);
    auto installer = fetchStandaloneInstallerArtifact(ctx, env);
    if (installer) {
      artifact = *installer;
    } else if (!Is(installer.error(), ErrNoUpdatePackage())) {
      // A failure other than "no package" may pass, so the offer stands and a later pass tries
      // again. "No package" falls through to the branch below, which withdraws the offer.
      log::Printf("%s установщик не получен: %v", kLog, installer.error());
      emitLauncherUpdateEvent(&app, "checked", st);
      return;
    }
  }
  if (!artifact) {
    log::Printf("%s в релизе нет пакета для этой платформы — пропускаем", kLog);
    st.updateAvailable = false;
    st.message = "no package for this platform yet";
    emitLauncherUpdateEvent(&app, "not_required", st);
    return;
  }
  // Waited for before the mutex is taken, so a long queue does not block the page's own download.
  auto release = waitDownloadSlot(ctx, env, slots, latest->version);
  if (!release) {
    log::Printf("%s слот скачивания не получен: %v", kLog, release.error());
    emitLauncherUpdateEvent(&app, "checked", st);
    return;
  }
  // The slot goes back when the pass ends, whatever happens before.
  struct giveBack {
    SlotRelease fn;
    // Locals are destroyed in reverse order, so the mutex declared below is released first and the
    // slot is given back after it.
    ~giveBack() { fn(); }
  } slotHeld{*release};

  std::lock_guard serial(launcherUpdateMutex());
  // A page download may have finished while this pass waited.
  if (auto p = samePending()) {
    takePending(*p);
    finish(*p);
    return;
  }
  emitLauncherUpdateEvent(&app, "downloading", st);
  auto path = downloadLauncherArtifact(ctx, env, latest->version, artifactDownloadSuffix(*artifact), *artifact);
  if (!path) {
    // No marker has been written at this point, so the next pass finds nothing pending and starts
    // the download step again.
    st.status = false;
    st.message = path.error().message();
    log::Printf("%s silent download failed: %v", kLog, path.error());
    emitLauncherUpdateEvent(&app, "check_failed", st);
    return;
  }
  const pendingLauncherUpdate pending = prepareDownloadedUpdate(ctx, *path, *artifact, *latest);
  setDownloaded(st, *artifact, *path);
  // Written before finish, because a successful mandatory install deletes the marker; in the other
  // order a marker would be left for an installer already running.
  writePendingLauncherUpdate(env, pending);
  log::Printf("%s update downloaded silently to %s, waiting for user action", kLog, *path);
  finish(pending);
}

// Status is a copy, so the message set here reaches the event but not the caller's status. Each
// false return leaves the marker in place, and a later pass or the next start can try the same
// package again.
bool enforceMandatoryLauncherUpdate(App& app, const pendingLauncherUpdate& pending, LauncherUpdateStatus status) {
  const UpdateEnv& env = app.updateEnv();
  if (env.GameSessionActive()) {
    log::Printf("launcher mandatory update: идёт игровая сессия — установка отложена до следующего запуска");
    return false;
  }
  // Uses a background context so that the pass's deadline cannot cut off an installation halfway.
  if (auto run = runDownloadedLauncherInstaller(Context::Background(), env, pending); !run) {
    log::Printf("launcher mandatory update: тихая установка не запустилась: %v", run.error());
    return false;
  }
  clearPendingLauncherUpdate(env);
  status.message = "mandatory update installing";
  emitLauncherUpdateEvent(&app, "started", status);
  log::Printf("launcher mandatory update: установка %s запущена, лаунчер закрывается", pending.version);
  // Quitting is delayed by a set time rather than done at once, and the function returns true
  // before the process ends.
  app.quitAfter(env.timings.quitAfterInstaller);
  return true;
}

}  // namespace kx::launcher
