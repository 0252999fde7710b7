/*
 * Starts an installed or installable game version and stays with it until the process exits. A
 * launch first makes the files complete (version JSON, libraries, Java, natives, classpath), then
 * resolves the player's identity, starts the side services (play recorder, presence, LAN hosting),
 * builds the command and runs it with its output going to diagnostics and the log. The side
 * services hang on one context of the launch, and scope guards cancel it and join the hosting
 * thread on every return. Replaceable parts, such as the diagnostics factory and the pack
 * launcher, sit in process-wide slots read at the time of use.
 */
#include "backend/mine/launch.h"

#include <unistd.h>

#include <thread>

#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/mine/arguments.h"
#include "backend/mine/classpath.h"
#include "backend/mine/commandline.h"
#include "backend/mine/game_window.h"
#include "backend/mine/install/java/runtime.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/install/vanilla/vanilla.h"
#include "backend/mine/lan_autohost.h"
#include "backend/mine/launch_crash.h"
#include "backend/mine/lifecycle.h"
#include "backend/mine/options/defaults.h"
#include "backend/mine/playtargets/recorder.h"
#include "backend/mine/slot.h"
#include "backend/mine/versionutil/versionutil.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine {
namespace {

using strings::TrimSpace;

// The crash-diagnostics service of the run behind the launch's interface.
class crashServiceDiagnostics final : public LaunchDiagnostics {
 public:
  crashServiceDiagnostics(const Context& ctx, const DiagnosticsRequest& r)
      : svc_(newCrashDiagnosticsService(ctx, r.versionID, r.javaPath, r.jvmArgs, r.gameDir,
                                        crashDiagnosticsRun{r.gameArgs, r.instanceRoot, r.workDir, r.logsDir, r.pack,
                                                            r.secrets})) {}
  Status StartCapture() override { return svc_->StartCapture(); }
  void appendLine(std::string_view stream, std::string_view line) override {
    // Any stream name other than "stderr" is recorded as standard output.
    if (stream == "stderr") {
      svc_->AppendStderr(line);
    } else {
      svc_->AppendStdout(line);
    }
  }
  // The exit code and the cancelled flag are not used here; the outcome rests on endErr and what
  // the service makes of it.
  Status finish(const Context& ctx, const std::optional<Error>& endErr, int, bool) override {
    if (auto err = finishCrashDiagnostics(ctx, svc_, endErr)) return Fail(*err);
    return Ok();
  }

 private:
  std::shared_ptr<crashdiagnostics::Service> svc_;
};

installedSlot<DiagnosticsFactory>& diagnosticsFactory() {
  static installedSlot<DiagnosticsFactory> slot;
  return slot;
}

installedSlot<PackLaunchFunc>& packLaunch() {
  static installedSlot<PackLaunchFunc> slot;
  return slot;
}

// The one call site of the crash diagnostics.
std::unique_ptr<LaunchDiagnostics> newLaunchDiagnostics(const Context& ctx, const DiagnosticsRequest& req) {
  if (auto f = diagnosticsFactory().get())
    if (auto d = f(req)) return d;
  // Reached both when no factory is installed and when the installed one returns null, so the
  // caller can use the result without a check.
  return std::make_unique<crashServiceDiagnostics>(ctx, req);
}

Result<vmeta::VersionMeta> readVersionFile(const std::string& path) {
  std::string data = KX_TRY(ReadFile(path));
  vmeta::VersionMeta m;
  if (auto st = json::Unmarshal(data, m); !st) return Fail(Errorf("decode meta json: %w", st.error()));
  return m;
}

std::optional<velkapi::PlayInModpack> presencePack(const std::optional<model::Modpack>& pack) {
  if (!pack) return std::nullopt;
  velkapi::PlayInModpack p;
  p.name = pack->Name;
  // A pack without its own version is shown under its Minecraft version.
  p.version = pack->PackVersion.empty() ? pack->MinecraftVersion : pack->PackVersion;
  p.author = pack->Author;
  p.uuid = pack->PackID;
  p.fingerprint = pack->PackFingerprint;
  p.published = pack->Published;
  // A pack with none of these texts has nothing to show and counts as no pack, whatever its
  // published flag says.
  if (p.name.empty() && p.version.empty() && p.author.empty() && p.uuid.empty() && p.fingerprint.empty())
    return std::nullopt;
  return p;
}

// The launch's secrets beyond the flags of its arguments: the game's token
// in whatever form the version's arguments carry it (an old version takes
// it as a bare word), the account's other tokens, those the process held
// before (a renewal on the way, in the launch's own identity check or
// elsewhere in the launcher, replaces them while they stay valid), and the
// values of the secret-named variables the game inherits. Blank and short
// values are dropped where they are used.
std::vector<std::string> launchSecrets(const LaunchIdentity& identity, const velkapi::auth::Session* s,
                                       const std::vector<std::string>& env) {
  std::vector<std::string> out{identity.AccessToken};
  if (s)
    for (auto& t : velkapi::auth::TokenValues(*s)) out.push_back(std::move(t));
  for (auto& t : velkapi::auth::HeldTokens()) out.push_back(std::move(t));
  for (const auto& kv : env) {
    // Splits at the first equals sign, so a value that contains one stays whole: "MY_TOKEN=ab=cd"
    // yields "ab=cd".
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = strings::ASCIIToUpper(std::string_view(kv).substr(0, eq));
    for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD"})
      if (strings::Contains(name, word)) {
        out.push_back(kv.substr(eq + 1));
        // One match is enough; a name holding two of the words would otherwise add its value
        // twice.
        break;
      }
  }
  return out;
}

// Runs fn when the scope ends, unless released.
struct onExit {
  std::function<void()> fn;
  ~onExit() {
    if (fn) fn();
  }
};

}  // namespace

DiagnosticsFactory SetLaunchDiagnostics(DiagnosticsFactory f) { return diagnosticsFactory().swap(std::move(f)); }

// Any other kind, the empty one included, is played offline. The LAN hosting loop runs only for
// the two named kinds.
std::string launchModeName(std::string_view profileKind) {
  if (profileKind == "official") return "online";
  if (profileKind == "velkapi") return "velkapi";
  return "offline";
}

Status StartVanillaWithOptions(const Context& ctx, std::string_view rawVersionID, const LaunchOptions& opts,
                               const VersionLaunchEnv& env) {
  if (strings::TrimSpaceView(rawVersionID).empty()) return Fail("empty version");
  std::string gameRoot = TrimSpace(config::Cfg().MinecraftDirectory);
  // Without a configured folder the platform default is used and stored in the global
  // configuration, so later readers see the same root as this launch.
  if (gameRoot.empty()) {
    auto def = config::DefaultMinecraftDir();
    if (!def || TrimSpace(*def).empty()) return Fail("config.Cfg.MinecraftDirectory is empty (call config.Init first)");
    gameRoot = TrimSpace(*def);
    config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = gameRoot; });
  }
  return StartVanillaAtRoot(ctx, gameRoot, rawVersionID, opts, env);
}

Status StartVanillaAtRoot(const Context& ctx, std::string_view rawGameRoot, std::string_view rawVersionID,
                          const LaunchOptions& opts, const VersionLaunchEnv& env) {
  std::string versionID = TrimSpace(rawVersionID);
  if (versionID.empty()) return Fail("empty version");
  // The id becomes both a folder name and a file name below, so it is checked before any path is
  // built from it.
  KX_CHECK(checkVersionID(versionID));
  if (!env.manager) return Fail(downloader::ErrNoManager());
  const std::string gameRoot = TrimSpace(rawGameRoot);
  if (gameRoot.empty()) return Fail("empty game root");

  // The settings still give the player's preferences; the root is this
  // launch's own and never read from them again.
  const config::Config cfg = config::Cfg();
  // The root has to exist before the next step, which looks at its subfolders to decide where the
  // versions live.
  KX_CHECK(EnsureDir(gameRoot));
  const std::string versionRoot = KX_TRY(install::vanilla::ResolveVanillaRoot(gameRoot));
  const std::string versionDir = JoinPath({versionRoot, "versions", versionID});
  const std::string versionFile = JoinPath({versionDir, versionID + ".json"});
  const std::string nativesDir = JoinPath({versionDir, "natives"});

  // Shared by both branches below. It carries the game root rather than versionRoot, because the
  // check resolves the versions folder itself.
  install::vanilla::Options check;
  check.hosts = env.hosts;
  check.manager = env.manager;
  check.gameDirectory = gameRoot;
  check.java = env.java;
  auto present = FileExists(versionFile);
  // A failed lookup is handled like a missing file and leads to an installation. An existing
  // version JSON skips the installer and is only checked and repaired.
  if (!present || !*present) {
    auto client = env.installer ? env.installer() : [&] {
      install::metainstaller::Options o;
      o.manager = env.manager;
      o.java = env.java;
      o.java.gameDirectory = gameRoot;
      return install::metainstaller::New(o);
    }();
    // An installer supplied by the environment may leave these unset; they are filled in here so
    // that it downloads through the same manager and places Java under the same root.
    if (!client.Opts.manager) client.Opts.manager = env.manager;
    if (TrimSpace(client.Opts.java.gameDirectory).empty()) client.Opts.java.gameDirectory = gameRoot;
    install::metainstaller::MetaInstallRequest req;
    req.Dir = versionRoot;
    req.MinecraftVersion = versionID;
    req.IncludeAssets = true;
    KX_TRY(install::metainstaller::Install(client, ctx, req));
    // The installer's success is not taken as proof: the files are checked once more, and false
    // here means the version JSON is still absent or names another version.
    if (!KX_TRY(install::vanilla::CheckInstalled(versionID, check)))
      return Fail(Errorf("version meta is invalid or missing after install: %s", versionID));
  } else if (!KX_TRY(install::vanilla::CheckInstalled(versionID, check))) {
    return Fail(Errorf("version meta is invalid or missing: %s", versionID));
  }

  vmeta::VersionMeta meta = KX_TRY(readVersionFile(versionFile));
  // A loader version usually holds only its differences and names the game version it builds on.
  // The parent is the base of the merge and the child is laid over it. Just one level is read
  // here.
  if (std::string parentID = TrimSpace(meta.inheritsFrom); !parentID.empty() && checkVersionID(parentID)) {
    // A parent that is missing or unreadable leaves the child alone.
    if (auto parent = readVersionFile(JoinPath({versionRoot, "versions", parentID, parentID + ".json"})))
      meta = mergeVersionMeta(*parent, meta);
  }

  // Runs after the merge so that the parent's libraries are covered too, and before the natives
  // and the classpath, which depend on them.
  KX_CHECK(ensureLaunchLibraries(ctx, *env.manager, &meta, versionRoot));

  std::string gameVersion = install::vanilla::ParentID(meta);
  if (gameVersion.empty()) gameVersion = versionID;
  // The Java version is settled in steps: the version JSON, else a guess from the game version,
  // else 17, and a choice in the launch options overrides them all. With 17 in the JSON and 21 in
  // the options, 21 is used.
  int javaMajor = meta.javaVersion && meta.javaVersion->majorVersion >= 1
                      ? static_cast<int>(meta.javaVersion->majorVersion)
                      : versionutil::InferJavaMajor(gameVersion);
  if (javaMajor < 1) javaMajor = 17;
  if (opts.JavaMajor >= 1) javaMajor = opts.JavaMajor;
  install::java::Options javaOpts = env.java;
  javaOpts.manager = env.manager;
  javaOpts.gameDirectory = gameRoot;
  std::string javaPath = preferJavaExe(KX_TRY(install::java::EnsureBundledJava(javaMajor, javaOpts)));

  KX_CHECK(extractNatives(&meta, versionRoot, nativesDir));
  std::string classpath = KX_TRY(buildClasspath(&meta, versionRoot, versionDir, versionID));
  // Stops here with the names of the missing jars, instead of leaving the game to fail later on a
  // class it cannot find.
  if (auto missing = missingClasspathEntries(classpath); !missing.empty())
    return Fail(Errorf("classpath contains missing jar(s): %s", strings::Join(missing, ", ")));

  std::optional<velkapi::auth::Session> session;
  // A session that cannot be loaded is no error at this point; the identity step gets a null
  // pointer and decides by the launch mode.
  if (auto s = velkapi::auth::microsoft::LoadSession()) session = std::move(*s);
  LaunchIdentity identity =
      KX_TRY(resolveLaunchIdentity(ctx, opts.Mode, opts.Nickname, session ? &*session : nullptr, {.GameRoot = gameRoot}));

  // Everything that lives as long as the game: cancelled on every way out.
  auto [launchCtx, cancelLaunch] = WithCancel(Context::Background());
  std::unique_ptr<gameShownWatch> watch;
  std::unique_ptr<argFileCleanup> cleanup;
  std::unique_ptr<playtargets::Recorder> recorder;
  // The three pointers are declared before this guard and so are still alive when it runs. Each
  // may be null, since a return can come before it is filled.
  onExit wayOut{[&] {
    if (watch) watch->stop();
    removeNow(cleanup.get());
    if (recorder) recorder->Finish();
    cancelLaunch();
  }};
  // Started after the guard is in place, so any later failure still finishes the record.
  recorder = playtargets::StartRecorder(launchCtx, versionRoot);

  const std::string mode = launchModeName(opts.Mode);
  const std::string canConnect = config::NormalizeCanConnect(cfg.CanConnect);
  std::string displayName = opts.Modpack && !opts.Modpack->Name.empty() ? opts.Modpack->Name : "Minecraft";
  auto playInPack = presencePack(opts.Modpack);

  auto providers = CurrentLanHostProviders();
  std::shared_ptr<PlayInTracker> tracker;
  const bool publish = shouldPublishPlayInForLaunch(opts);
  if (publish) {
    // Presence is optional: without a provider, or when it fails to start, the launch goes on with
    // a null tracker, which later uses check for.
    if (!providers.startPlayIn) {
      log::Printf("playin tracker start failed: %v", Error("presence is not available in this build"));
    } else if (auto t = providers.startPlayIn(
                   launchCtx, PlayInStart{mode, gameVersion, versionRoot, displayName, canConnect, playInPack,
                                          playInPack ? playInPack->author : ""});
               !t) {
      log::Printf("playin tracker start failed: %v", t.error());
    } else {
      tracker = *t;
    }
  } else {
    log::Printf("playin tracker skipped for local proxy join target=%s:%d", TrimSpace(opts.Host), opts.Port);
  }
  // The hosting thread holds a reference to this slot, so the slot is declared before the thread
  // and before the guard that joins it.
  HostStopSlot stopSlot;
  std::thread hostLoop;
  if (publish && (mode == "online" || mode == "velkapi")) {
    LanHostLoopInput in{{versionRoot, gameVersion, playInPack ? playInPack->fingerprint : "", mode, canConnect,
                         identity.Name},
                        displayName, session, tracker};
    // The context and the input are copied into the thread; only the slot is shared with this
    // function.
    hostLoop = std::thread([ctx = launchCtx, in, &stopSlot] { runLanHostLoop(ctx, in, stopSlot); });
  }
  // Guards run in reverse order of declaration, so this one comes before wayOut. It cancels first,
  // because the loop runs until its context is done and the join would otherwise not return.
  // Leaving without the join would destroy a joinable thread and terminate the launcher.
  onExit joinHostLoop{[&] {
    cancelLaunch();
    if (hostLoop.joinable()) hostLoop.join();
  }};

  LaunchArgsInput argsIn;
  argsIn.meta = &meta;
  argsIn.versionRoot = versionRoot;
  argsIn.versionID = versionID;
  argsIn.nativesDir = nativesDir;
  argsIn.classpath = classpath;
  argsIn.identity = identity;
  // Zero stands for no recommendation, as there is no pack to give one.
  argsIn.packMemoryMB = opts.Modpack ? opts.Modpack->RecommendedRam : 0;
  argsIn.defaultMemoryMB = cfg.MinecraftDefaultSettings.Memory;
  argsIn.extraJVMArgs = opts.JavaArgs;
  argsIn.host = opts.Host;
  argsIn.port = opts.Port;
  argsIn.worldName = opts.WorldName;
  LaunchArgs args = KX_TRY(assembleLaunchArgs(argsIn));

  auto built = KX_TRY(buildJavaLaunchCommand(&ctx, javaPath, versionDir, args.all(), javaMajor, args.mainClass));
  cleanup = std::make_unique<argFileCleanup>();
  // Registered as soon as the command is built, so a failure before the start still removes the
  // argument file through wayOut.
  cleanup->track({built.argFile});
  proc::Command& cmd = built.command.cmd;
  cmd.dir = versionRoot;
  // Set before the diagnostics request is put together, which searches this environment for secret
  // values.
  cmd.env = minecraftProcessEnv();
  cmd.replaceEnv = true;

  // Neither options step is essential to the game, so a failure is logged and the launch
  // continues. Clearing the skins folders below, by contrast, stops the launch when it fails.
  if (auto st = options::EnsureDefaultOptions(versionRoot, cfg.MinecraftDefaultSettings, cfg.Language); !st)
    log::Printf("default minecraft options skipped: %v", st.error());
  if (auto st = options::EnsureRawMouseInputEnabled(versionRoot); !st)
    log::Printf("mouse capture option update skipped: %v", st.error());
  KX_CHECK(clearAssetsSkinsDirsForLaunch(versionRoot, opts.Modpack ? &*opts.Modpack : nullptr, gameRoot));
  const std::string logsDir = JoinPath({versionRoot, "logs"});
  (void)MkdirAll(logsDir, 0755);

  DiagnosticsRequest dreq{versionID,
                          javaPath,
                          args.jvm,
                          versionRoot,
                          args.game,
                          instanceRootForLaunch(versionRoot, opts.Modpack, gameRoot),
                          cmd.dir,
                          logsDir,
                          opts.Modpack,
                          launchSecrets(identity, session ? &*session : nullptr, cmd.env)};
  // The launcher's log gets the game's lines masked as its console log.
  auto masks = std::make_shared<const std::vector<std::string>>(crashdiagnostics::LaunchSecrets(
      {.JVMArgs = dreq.jvmArgs, .GameArgs = dreq.gameArgs, .Secrets = dreq.secrets}));
  // Created before the process, so the first lines of output already have somewhere to go.
  auto diagnostics = newLaunchDiagnostics(ctx, dreq);
  if (auto st = diagnostics->StartCapture(); !st) log::Printf("crash diagnostics: %v", st.error());

  if (opts.SecureBoot && opts.SecureBoot->Enabled) {
    auto [handled, st] = launchMinecraftSecure(nullptr);
    if (handled) return st ? Fail("secure_boot is available only on Windows") : st;
  }

  auto marker = std::make_shared<gameWindowMarker>();
  // The callbacks borrow this raw pointer. It stays valid because diagnostics is declared before
  // process and is destroyed after it.
  LaunchDiagnostics* diag = diagnostics.get();
  cmd.stdoutMode = proc::Output::Lines;
  cmd.stderrMode = proc::Output::Lines;
  // Each line goes three ways: to the diagnostics as it is, to the marker that looks for signs of
  // the game window, and masked to the launcher's log.
  cmd.onStdoutLine = [marker, diag, masks](std::string_view line) {
    diag->appendLine("stdout", line);
    (void)marker->Write(std::string(line) + "\n");
    log::Printf("[minecraft] %s", crashdiagnostics::MaskLaunchLine(line, *masks));
  };
  cmd.onStderrLine = [marker, diag, masks](std::string_view line) {
    diag->appendLine("stderr", line);
    (void)marker->Write(std::string(line) + "\n");
    log::Printf("[minecraft:err] %s", crashdiagnostics::MaskLaunchLine(line, *masks));
  };
  log::Printf("Starting Minecraft: %s", built.description);
  auto process = proc::Start(cmd);
  if (!process) {
    diagnostics->appendLine("stderr", process.error().message());
    // There is no exit code without a process, so -1 is passed. If the diagnostics return an error
    // of their own, that one is reported instead of the start failure.
    KX_CHECK(diagnostics->finish(ctx, process.error(), -1, false));
    return Fail(Errorf("minecraft failed to start: %w", process.error()));
  }
  auto& game = **process;
  // Cancelling the context the command was built with kills the game. The callback refers to the
  // object owned by process and does not keep it alive.
  auto killOnCancel = built.command.ctx.OnDone([&game] { (void)game.Kill(); });
  // The starting Java process still has to read the argument file, so its removal is put off here,
  // while wayOut removes it at once.
  removeLater(cleanup.get());

  const std::int64_t pid = game.Pid();
  std::string packID = opts.Modpack ? TrimSpace(opts.Modpack->PackID) : "";
  // The first of two state events: "running" as soon as the process exists, "window" when the
  // watch below sees the game on screen.
  ProcessStateEvent running{.Phase = "running", .PID = pid, .Version = versionID, .PackID = packID};
  if (opts.Modpack) running.Data["packFingerprint"] = json::Value(TrimSpace(opts.Modpack->PackFingerprint));
  emitProcessState(running);

  std::string presenceTarget;
  // Stays empty when no server is joined or there is no tracker, and the window callback then
  // leaves presence alone. A port below 1 gives the bare host; host h with port 25565 gives
  // "h:25565".
  if (tracker && !TrimSpace(opts.Host).empty())
    presenceTarget = opts.Port < 1 ? TrimSpace(opts.Host) : Sprintf("%s:%d", TrimSpace(opts.Host), opts.Port);
  watch = std::make_unique<gameShownWatch>(launchCtx, GameShownTimings{.timeout = env.windowTimeout});
  // The server is announced only once the window shows, so a game that dies while loading is not
  // presented as playing there. The callback copies what it needs, the shared tracker included.
  watch->start(pid, marker->Seen(), [pid, versionID, tracker, presenceTarget](const std::string& source) {
    log::Printf("minecraft: окно игры на экране (%s), pid=%d", source, pid);
    emitProcessState({.Phase = "window", .PID = pid, .Version = versionID, .Step = source});
    if (tracker && !presenceTarget.empty()) tracker->SetMultiplayer(presenceTarget, presenceTarget);
  });

  auto status = game.Wait();
  // Stopped as soon as the game has ended, before the diagnostics finish. wayOut calls stop again,
  // so a second call must do no harm.
  watch->stop();
  std::optional<Error> endErr;
  if (auto e = game.Err(); !e) endErr = e.error();
  // An error from here becomes the result of the whole launch. The return then passes through the
  // guards, which cancel the services and join the hosting loop.
  KX_CHECK(diagnostics->finish(ctx, endErr, status.code, ctx.Done()));

  // Cancelled before the slot is emptied, so the hosting loop sees the end and does not open
  // another session once its room is stopped.
  cancelLaunch();
  stopSlot.stop();
  if (tracker) tracker->Stop();
  return Ok();
}

PackLaunchFunc SetPackLaunch(PackLaunchFunc f) { return packLaunch().swap(std::move(f)); }

// Takes the current set of operations out, replaces the vanilla and pack entries and puts the set
// back, so the other operations stay as they were. Both functions keep their own copy of env.
void InstallVersionLaunch(VersionLaunchEnv env) {
  StartOperations ops = SetStartOperations({});
  ops.vanilla = [env](const Context& ctx, std::string_view id, const LaunchOptions& o) {
    return StartVanillaWithOptions(ctx, id, o, env);
  };
  ops.pack = [env](const Context& ctx, std::string_view id, const LaunchOptions& o) -> Status {
    // Looked up at each launch, so the pack launcher may be installed after this function has run.
    auto f = packLaunch().get();
    if (!f) return Fail("game launch is not available in this build");
    return f(ctx, id, o, env);
  };
  (void)SetStartOperations(std::move(ops));
}

}  // namespace kx::mine
