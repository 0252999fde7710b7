/*
 * Remembers a downloaded package in a JSON marker and decides whether that package may still be
 * installed. A marker is built from the release and its artifact, written to the update folder,
 * and later read back through pendingLauncherUpdateReady, which checks version, file, digest and
 * signature and deletes a marker that fails. The installer step then picks a method by package
 * kind. At startup the marker is removed before the installer runs, so callers work from the copy
 * they have read.
 */
#include "update_pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "update_download.h"
#include "update_folder.h"

namespace kx::launcher {

namespace {

constexpr const char* kPendingMarkerName = "pending.json";
constexpr const char* kArchMigrationMarkerName = "arch-migration.json";

// Follows symbolic links, so a link to a regular file passes; a missing path or a directory does
// not.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void discard(const UpdateEnv& env, const char* why) {
  log::Printf("%s", why);
  clearPendingLauncherUpdate(env);
}

}  // namespace

std::string pendingUpdateMarkerPath(const UpdateEnv& env) { return JoinPath({env.UpdateDir(), kPendingMarkerName}); }

std::string launcherArchMigrationMarkerPath(const UpdateEnv& env) {
  return JoinPath({env.UpdateDir(), kArchMigrationMarkerName});
}

std::string encodePendingLauncherUpdate(const pendingLauncherUpdate& p) { return json::MarshalIndent(p, "", "  "); }

pendingLauncherUpdate prepareDownloadedUpdate(const Context&, const std::string& path,
                                              const launcherArtifactRecord& artifact,
                                              const latestLauncherReleaseResponse& latest) {
  pendingLauncherUpdate p;
  // Stored as the release spells it; readers normalize both sides before comparing versions.
  p.version = latest.version;
  p.path = path;
  p.sha256 = strings::TrimSpace(artifact.sha256);
  p.kind = artifactKind(artifact);
  p.installerArgs = artifact.installerArgs;
  p.mandatory = latest.mandatory;
  p.arch = normalizeArtifactArch(artifact.architecture);
  // Kept for every kind, so the start checks the package again with it.
  p.signature = strings::TrimSpace(artifact.signature);
  return p;
}

// Failures are only logged. The caller's record stays usable in this process, but without the
// marker neither a later pass nor the next start will find the package.
void writePendingLauncherUpdate(const UpdateEnv& env, const pendingLauncherUpdate& p) {
  const std::string data = encodePendingLauncherUpdate(p);
  const std::string dir = env.UpdateDir();
  if (auto st = ensureLauncherUpdateDir(dir); !st) {
    log::Printf("launcher update: prepare pending marker dir failed: %v", st.error());
    return;
  }
  if (auto st = WriteFile(pendingUpdateMarkerPath(env), data, 0644); !st)
    log::Printf("launcher update: write pending marker failed: %v", st.error());
}

std::optional<pendingLauncherUpdate> readPendingLauncherUpdate(const UpdateEnv& env) {
  // The marker decides which file gets run, so it is not even read unless the folder passes the
  // privacy check.
  if (!launcherUpdateDirPrivate(env.UpdateDir())) return std::nullopt;
  auto data = ReadFile(pendingUpdateMarkerPath(env));
  if (!data) return std::nullopt;
  pendingLauncherUpdate p;
  // Broken JSON, or a blank path or version, reads as no marker at all. Nothing is deleted here;
  // the file stays until it is cleared or overwritten.
  if (!json::Unmarshal(*data, p)) return std::nullopt;
  if (strings::TrimSpaceView(p.path).empty() || strings::TrimSpaceView(p.version).empty()) return std::nullopt;
  return p;
}

// Removes the marker and leaves the package file alone. The result is ignored, so clearing twice
// does no harm.
void clearPendingLauncherUpdate(const UpdateEnv& env) { ::unlink(pendingUpdateMarkerPath(env).c_str()); }

packageClaim pendingPackageClaim(const pendingLauncherUpdate& p) {
  // Size stays 0, so the signature is checked against the file's own size and the digest check has
  // no expected size to compare.
  return {.version = p.version, .kind = p.kind, .sha256 = p.sha256, .signature = p.signature};
}

// The cheap tests on version and file come first, the hashing of the whole package and the
// signature last. What comes back was good at the time of the call; the standalone path checks the
// file again just before starting it.
std::optional<pendingLauncherUpdate> pendingLauncherUpdateReady(const UpdateEnv& env) {
  auto p = readPendingLauncherUpdate(env);
  if (!p) return std::nullopt;
  // Only a newer version is installed: a validly signed older package
  // left waiting would otherwise take the launcher back to a release with
  // the faults its successors mended. The one exception is the running
  // version again for another architecture, tried once.
  const bool migration = normalizeLauncherVersion(p->version) == normalizeLauncherVersion(env.RunningVersion()) &&
                         isLauncherArchMigration(env, p->version, p->arch) &&
                         !launcherArchMigrationAttempted(env, p->version, p->arch);
  // With 2.1.0 running, a marker for 2.2.0 passes and one for 2.0.0 is deleted; one for 2.1.0
  // passes only as an untried move to another architecture.
  if (!migration && !launcherVersionIsNewer(p->version, env.RunningVersion())) {
    clearPendingLauncherUpdate(env);
    return std::nullopt;
  }
  if (struct stat st{}; ::stat(p->path.c_str(), &st) != 0) {
    clearPendingLauncherUpdate(env);
    return std::nullopt;
  }
  // This kind needs a second file beside the package, and a path that exists but is not a regular
  // file is refused too.
  if (strings::EqualFold(p->kind, "payload") && (p->setupPath.empty() || !isRegularFile(p->setupPath))) {
    clearPendingLauncherUpdate(env);
    return std::nullopt;
  }
  // A package is installed only against a digest: a marker without one
  // could name any file at all.
  if (strings::TrimSpaceView(p->sha256).empty()) {
    discard(env, "launcher update: pending package has no sha256, discarding");
    return std::nullopt;
  }
  const packageClaim claim = pendingPackageClaim(*p);
  if (!packageDigestMatches(p->path, claim)) {
    discard(env, "launcher update: pending package failed sha256 check, discarding");
    return std::nullopt;
  }
  if (!packageSignatureHolds(env, p->path, claim)) {
    discard(env, "launcher update: pending package failed signature check, discarding");
    return std::nullopt;
  }
  return p;
}

bool isLauncherArchMigration(const UpdateEnv& env, std::string_view version, std::string_view arch) {
  const std::string a = normalizeArtifactArch(arch);
  // An artifact that names no architecture cannot prove a change, so it counts as no migration, as
  // does one built for the running architecture.
  if (a.empty() || a == normalizeArtifactArch(kLauncherArch)) return false;
  return normalizeLauncherVersion(version) == normalizeLauncherVersion(env.RunningVersion());
}

bool launcherArchMigrationAttempted(const UpdateEnv& env, std::string_view version, std::string_view arch) {
  auto data = ReadFile(launcherArchMigrationMarkerPath(env));
  // A missing or unreadable record means not attempted. One record is kept, so only the last noted
  // pair of version and architecture can match.
  if (!data) return false;
  launcherArchMigration m;
  if (!json::Unmarshal(*data, m)) return false;
  return normalizeLauncherVersion(m.version) == normalizeLauncherVersion(version) &&
         normalizeArtifactArch(m.arch) == normalizeArtifactArch(arch);
}

Status runDownloadedLauncherInstaller(const Context& ctx, const UpdateEnv& env, const pendingLauncherUpdate& p) {
  struct stat st{};
  // Checked first so that a vanished file gives a clear error carrying the system's reason,
  // whatever the kind.
  if (::stat(p.path.c_str(), &st) != 0)
    return Fail(Errorf("downloaded package missing: %w", PathError("stat", p.path, errno)));
  const packageClaim claim = pendingPackageClaim(p);
  // Lower case and trimmed, so " DEB" takes the same branch as "deb". A kind that matches no
  // branch starts nothing and ends in the manual-install error.
  const std::string kind = strings::ToLower(strings::TrimSpaceView(p.kind));
  if (kind == "standalone") return runStandaloneInstaller(env, p.path, claim);
  if (kind == "appimage") return installLinuxAppImage(env, p.path, claim);
  if (kind == "deb" || kind == "rpm") {
    // The hint goes in front of the cause, so the error text itself tells the user how to finish
    // by hand.
    if (auto st = installLinuxPackage(ctx, env, p.path, kind, claim); !st)
      return Fail(Errorf("%s: %w", manualInstallHint(kind, p.path), st.error()));
    return Ok();
  }
  return Fail(Sprintf("manual install required for %s package", p.kind));
}

Status runStandaloneInstaller(const UpdateEnv& env, const std::string& path, const packageClaim& claim) {
  (void)::chmod(path.c_str(), 0755);
  // Stands directly before the start because the file may have changed since the marker was
  // checked. Moving it earlier would widen the gap between the bytes checked and the bytes run.
  KX_CHECK(checkPackageBeforeStart(env, path, claim));
  return env.Start({.path = path, .args = {}, .dir = std::string(DirName(path)), .newSession = true});
}

bool applyPendingLauncherUpdateIfReady(const Context& ctx, const UpdateEnv& env) {
  // Tested before the marker is read, because the readiness check can delete it; development runs
  // leave it untouched.
  if (env.DevMode()) return false;
  auto p = pendingLauncherUpdateReady(env);
  if (!p) return false;
  // Only an explicit false holds back an optional release, and its marker stays for a later click.
  // An unset setting installs, and a mandatory release installs whatever the setting.
  if (auto autoUpdate = env.AutoUpdate(); autoUpdate && !*autoUpdate && !p->mandatory) return false;
  log::Printf("launcher update: applying previously downloaded update version=%s path=%s", p->version, p->path);
  // Gone before anything starts: an installer that fails is not retried
  // at every start.
  clearPendingLauncherUpdate(env);
  // On failure the launcher carries on starting as usual. The marker is already gone, so a new one
  // has to be written before this package is tried again.
  if (auto st = runDownloadedLauncherInstaller(ctx, env, *p); !st) {
    log::Printf("launcher update: silent apply failed: %v", st.error());
    return false;
  }
  return true;
}

}  // namespace kx::launcher
