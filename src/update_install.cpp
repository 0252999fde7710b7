#include "update_install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "internal/releasesig/releasesig.h"
#include "launcher_main.h"
#include "platform/proc/process.h"
#include "update_download.h"
#include "update_signature.h"

extern char** environ;

namespace kx::launcher {

// ------------------------------------------------------------ environment

unsigned UpdateEnv::EffectiveUID() const { return euid ? euid() : ::geteuid(); }

Result<std::string> UpdateEnv::LookPath(std::string_view name) const {
  return lookPath ? lookPath(name) : proc::LookPath(name);
}

std::vector<std::string> UpdateEnv::ProcessArgs() const {
  return processArgs ? processArgs() : processCommandLine().argv;
}

bool UpdateEnv::PathExists(const std::string& path) const {
  if (pathExists) return pathExists(path);
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Status UpdateEnv::Start(const DetachedStart& how) const { return start ? start(how) : startDetachedProcess(how); }

bool UpdateEnv::PackageToolsAllowed() const {
  if (packageTools) return packageTools();
  return !config::QAEnabled() || strings::TrimSpace(Getenv("KESTROVA_QA_PACKAGE_INSTALL")) == "1";
}

bool UpdateEnv::DevMode() const { return devMode ? devMode() : explicitDevModeEnabled(); }

std::optional<bool> UpdateEnv::AutoUpdate() const { return autoUpdate ? autoUpdate() : config::Cfg().AutoUpdate; }

Status startDetachedProcess(const DetachedStart& how) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};
  // Only the standard streams go along: a descriptor the window left open
  // (the single-instance lock among them) must not outlive us in the new
  // launcher.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!how.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (how.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(how.path.c_str()));
  for (const auto& a : how.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Without the mark the new launcher finds our lock still held, hands its
  // arguments over to us and exits, and we quit a moment later: no
  // launcher would be left running.
  const std::string replacesPrefix = std::string(kReplacesPidVar) + "=";
  const std::string replaces = replacesPrefix + std::to_string(::getpid());
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(replacesPrefix)) envp.push_back(*e);
  if (how.replacesUs) envp.push_back(const_cast<char*>(replaces.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, how.path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (err != 0) return Fail(Sprintf("fork/exec %s: %s", how.path, ErrnoText(err)));
  return Ok();
}

// ------------------------------------------------------------ checks

namespace {

std::string lowerKind(std::string_view kind) { return strings::ToLower(strings::TrimSpaceView(kind)); }

std::int64_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

Status packageDigestMatches(const std::string& path, const packageClaim& claim) {
  const std::string want = strings::TrimSpace(claim.sha256);
  if (want.empty()) return Fail("package rejected: no sha256 to check it against");
  const std::int64_t size = sizeOf(path);
  if (size < 0) return Fail(PathError("stat", path, errno));
  if (claim.size > 0 && size != claim.size)
    return Fail(Sprintf("package size mismatch: got=%d want=%d", size, claim.size));
  const std::string got = KX_TRY(fileSHA256(path));
  if (!strings::ASCIIEqualFold(got, want)) return Fail(Sprintf("package sha256 mismatch: got=%s want=%s", got, want));
  return Ok();
}

Status packageSignatureHolds(const UpdateEnv&, const std::string& path, const packageClaim& claim) {
  const std::int64_t size = sizeOf(path);
  if (size < 0) return Fail(PathError("stat", path, errno));
  return releasesig::Verify(claim.version, kLauncherPlatform, lowerKind(claim.kind), strings::TrimSpace(claim.sha256),
                            size, claim.signature, launcherReleaseExtraKeys());
}

Status checkPackageBeforeStart(const UpdateEnv& env, const std::string& path, const packageClaim& claim) {
  KX_CHECK(packageDigestMatches(path, claim));
  return packageSignatureHolds(env, path, claim);
}

// ------------------------------------------------------------ direct install

Result<bool> startNativeLauncherUpdate(const Context& ctx, const UpdateEnv& env, LauncherUpdateStatus* status,
                                       const launcherArtifactRecord& artifact,
                                       const latestLauncherReleaseResponse& latest) {
  return startLinuxLauncherUpdate(ctx, env, status, artifact, latest);
}

Result<bool> startLinuxLauncherUpdate(const Context& ctx, const UpdateEnv& env, LauncherUpdateStatus* status,
                                      const launcherArtifactRecord& artifact,
                                      const latestLauncherReleaseResponse& latest) {
  const std::string kind = artifactKind(artifact);
  status->updateMode = "native";
  status->artifactKind = kind;
  status->artifactUrl = artifactURL(artifact);
  status->artifactSha256 = strings::TrimSpace(artifact.sha256);
  const packageClaim claim{.version = latest.version,
                           .kind = kind,
                           .sha256 = artifact.sha256,
                           .signature = artifact.signature,
                           .size = artifact.size};
  if (kind == "deb" || kind == "rpm") {
    const std::string path = KX_TRY(downloadLauncherArtifact(ctx, env, latest.version, "." + kind, artifact));
    status->packagePath = path;
    if (auto st = installLinuxPackage(ctx, env, path, kind, claim); !st) {
      log::Printf("launcher update: automatic package install failed: %v", st.error());
      status->requiresManualInstall = true;
      status->message = manualInstallHint(kind, path);
      // Ready to install, and the player is told why it stopped there.
      if (st.error().message() == kPackageToolsOff) status->message += " (" + std::string(kPackageToolsOff) + ")";
      return false;
    }
    status->message = Sprintf("%s package installed", kind);
    return true;
  }
  if (kind == "appimage") {
    const std::string path = KX_TRY(downloadLauncherArtifact(ctx, env, latest.version, ".AppImage", artifact));
    status->packagePath = path;
    KX_CHECK(installLinuxAppImage(env, path, claim));
    status->message = "AppImage updated";
    return true;
  }
  return Fail(Sprintf("unsupported Linux update artifact: %s", kind));
}

// ------------------------------------------------------------ AppImage

namespace {

// The new file copied beside the target and renamed onto it: the way in
// when the update folder lies on another file system than the AppImage.
Status copyOntoAcrossFileSystems(const std::string& src, const std::string& target) {
  const std::string beside = target + ".new";
  bool done = false;
  struct Cleanup {
    const std::string& p;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(p.c_str());
    }
  } cleanup{beside, done};
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(PathError("open", src, errno));
  UniqueFd out(::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out) return Fail(PathError("open", beside, errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", src, errno));
    }
    if (n == 0) break;
    KX_CHECK(WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), beside));
  }
  // The mode is set on the descriptor: the umask shaped the one open gave.
  if (::fchmod(out.get(), 0755) != 0) return Fail(PathError("chmod", beside, errno));
  if (::fsync(out.get()) != 0) return Fail(PathError("sync", beside, errno));
  if (int err = out.Close(); err != 0) return Fail(PathError("close", beside, err));
  if (::rename(beside.c_str(), target.c_str()) != 0) return Fail(LinkError("rename", beside, target, errno));
  done = true;
  ::unlink(src.c_str());
  return Ok();
}

}  // namespace

Status installLinuxAppImage(const UpdateEnv& env, const std::string& newPath, const packageClaim& claim) {
  std::string target = currentAppImagePath(env);
  if (target.empty()) {
    target = env.Executable();
    if (target.empty()) return Fail("executable path is unknown");
  }
  if (::chmod(newPath.c_str(), 0755) != 0) return Fail(PathError("chmod", newPath, errno));
  KX_CHECK(checkPackageBeforeStart(env, newPath, claim));
  const std::string backup = target + ".old";
  ::unlink(backup.c_str());
  if (::rename(target.c_str(), backup.c_str()) != 0)
    return Fail(Errorf("prepare current AppImage replacement: %w", LinkError("rename", target, backup, errno)));
  Status moved = Ok();
  if (::rename(newPath.c_str(), target.c_str()) != 0) {
    const int err = errno;
    moved = err == EXDEV ? copyOntoAcrossFileSystems(newPath, target)
                         : Status(Fail(LinkError("rename", newPath, target, err)));
  }
  if (!moved) {
    ::rename(backup.c_str(), target.c_str());
    return Fail(Errorf("replace AppImage: %w", moved.error()));
  }
  return env.Start(
      {.path = target, .args = env.ProcessArgs(), .dir = std::string(DirName(target)), .replacesUs = true});
}

// ------------------------------------------------------------ packages

std::vector<linuxInstallCommand> linuxPackageInstallCommands(std::string_view kind, const std::string& path) {
  const std::string k = lowerKind(kind);
  if (k == "deb")
    return {{"apt-get", {"install", "-y", "--allow-downgrades", path}}, {"dpkg", {"-i", path}}};
  if (k == "rpm")
    // No --allow-unsigned-rpm for zypper: our own signature vouches for the
    // package, and a zypper that refuses it hands over to the next tool.
    return {{"dnf", {"install", "-y", path}},
            {"zypper", {"--non-interactive", "install", path}},
            {"yum", {"install", "-y", path}},
            {"rpm", {"-Uvh", "--replacepkgs", "--oldpackage", path}}};
  return {};
}

std::optional<elevatedCommand> elevateLinuxCommand(const UpdateEnv& env, const std::vector<std::string>& argv) {
  if (env.EffectiveUID() == 0) return elevatedCommand{argv, "root"};
  if (auto pkexec = env.LookPath("pkexec")) {
    std::vector<std::string> out{*pkexec};
    out.insert(out.end(), argv.begin(), argv.end());
    return elevatedCommand{std::move(out), "pkexec"};
  }
  if (auto sudo = env.LookPath("sudo")) {
    std::vector<std::string> out{*sudo, "-n"};
    out.insert(out.end(), argv.begin(), argv.end());
    return elevatedCommand{std::move(out), "sudo"};
  }
  return std::nullopt;
}

bool pkexecAuthDeclined(const Error& err) {
  const auto* exit = As<proc::ExitError>(err);
  return exit && exit->status.signal == 0 && (exit->status.code == 126 || exit->status.code == 127);
}

std::string installOutputTail(std::string_view output) {
  std::string_view out = strings::TrimSpaceView(output);
  if (out.size() <= kInstallOutputTail) return std::string(out);
  return "…" + std::string(out.substr(out.size() - kInstallOutputTail));
}

Status installLinuxPackage(const Context& ctx, const UpdateEnv& env, const std::string& path, std::string_view kind,
                           const packageClaim& claim) {
  const auto candidates = linuxPackageInstallCommands(kind, path);
  if (candidates.empty()) return Fail(Sprintf("unsupported Linux package kind: %s", kind));
  if (!env.PackageToolsAllowed()) return Fail(Error(std::string(kPackageToolsOff)));
  (void)::chmod(path.c_str(), 0644);
  std::optional<Error> last;
  for (const auto& c : candidates) {
    auto program = env.LookPath(c.program);
    if (!program) continue;
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto elevated = elevateLinuxCommand(env, argv);
    if (!elevated) return Fail("нет прав на установку пакета: не найдены ни pkexec, ни sudo");
    // Checked again for every tool: each one reads the file anew.
    KX_CHECK(checkPackageBeforeStart(env, path, claim));

    std::mutex mu;
    std::string combined;
    const auto collect = [&](std::string_view chunk) {
      std::lock_guard lk(mu);
      combined.append(chunk);
    };
    proc::Command cmd;
    cmd.path = elevated->argv.front();
    cmd.args.assign(elevated->argv.begin() + 1, elevated->argv.end());
    cmd.dir = std::string(DirName(path));
    cmd.stdoutMode = proc::Output::Chunks;
    cmd.stderrMode = proc::Output::Chunks;
    cmd.onStdoutChunk = collect;
    cmd.onStderrChunk = collect;
    auto run = proc::Run(ctx, cmd);
    if (run) {
      log::Printf("launcher update: %s package installed via %s", kind, c.program);
      return restartInstalledLauncher(env);
    }
    if (elevated->method == "pkexec" && pkexecAuthDeclined(run.error()))
      return Fail("установка пакета отменена: нужны права администратора");
    std::string output;
    {
      std::lock_guard lk(mu);
      output = installOutputTail(combined);
    }
    last = Errorf("%s: %w: %s", c.program, run.error(), output);
    log::Printf("launcher update: %v", *last);
  }
  if (last) return Fail(*last);
  return Fail(Sprintf("в системе не нашёлся пакетный менеджер для %s", kind));
}

Status restartInstalledLauncher(const UpdateEnv& env) {
  std::string exe = strings::TrimSpace(env.Executable());
  if (exe.empty() || !env.PathExists(exe)) exe = kInstalledLauncherPath;
  if (!env.PathExists(exe))
    return Fail(Sprintf("пакет установлен, но исполняемый файл не найден: %s", kInstalledLauncherPath));
  return env.Start({.path = exe, .args = env.ProcessArgs(), .dir = std::string(DirName(exe)), .replacesUs = true});
}

bool waitForReplacedLauncher(Duration limit) {
  const char* v = std::getenv(kReplacesPidVar);
  if (!v) return true;
  const std::string text = v;
  ::unsetenv(kReplacesPidVar);
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || pid <= 1 || pid == ::getpid()) return true;
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!fd) return true;  // already gone (ESRCH), or no pidfd: nothing to wait on
  pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) return true;
    log::Printf("launcher update: the launcher we replace (pid %d) is still running", pid);
    return false;
  }
}

std::string manualInstallHint(std::string_view kind, const std::string& path) {
  const std::string k = lowerKind(kind);
  if (k == "deb") return Sprintf("Пакет скачан: %s. Установите вручную: sudo apt install %q", path, path);
  if (k == "rpm") return Sprintf("Пакет скачан: %s. Установите вручную: sudo dnf install %q", path, path);
  return Sprintf("Пакет скачан: %s — установите его вручную", path);
}

}  // namespace kx::launcher
