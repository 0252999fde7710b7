/*
 * Finds and verifies the two outside programs an update can fall back on, and installs and starts
 * the updater. Both lists take the same path: fetch the JSON, keep the entries for this platform
 * and architecture, skip those updaterEntryTrusted refuses, and use the first one left.
 * ensureUpdaterAvailable then compares the installed updater with its entry and downloads only on
 * a mismatch, and startUpdater compares once more before the start. The digest file beside the
 * updater carries what a zip install proved over to later runs.
 */
#include "update_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "internal/releasesig/releasesig.h"
#include "update_signature.h"

namespace kx::launcher {

namespace {

constexpr const char* kInstallerListPath = "/launcher/installer";
constexpr const char* kUpdaterListPath = "/launcher/updater";
constexpr const char* kUpdaterName = "updater";

// Both paths begin with "/", so a base that ends in one is trimmed first; otherwise the URL would
// hold a double slash.
std::string listURL(const UpdateEnv& env, const char* path) {
  return std::string(strings::TrimRight(env.APIBase(), "/")) + path;
}

std::string digestFilePath(const std::string& updater) { return updater + ".sha256"; }

// A missing or unreadable file reads as empty text, which matches no digest, so callers need no
// separate failure case.
std::string readDigestFile(const std::string& updater) {
  auto text = ReadFile(digestFilePath(updater));
  return text ? strings::TrimSpace(*text) : std::string();
}

}  // namespace

const Error& ErrNoUpdatePackage() {
  // Created once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error& e = *new Error(Sentinel("no update package for this platform"));
  return e;
}

// The first check that fails gives the reason. kind goes into the signature check, so a signature
// made for a "standalone" entry does not pass for an "updater" one.
Status updaterEntryTrusted(const UpdateEnv&, const updaterFileRecord& rec, std::string_view kind) {
  if (strings::TrimSpaceView(rec.url).empty()) return Fail("entry has no url");
  if (!isHTTPSURL(rec.url) && !qaAllowsPlainHTTP()) return Fail(Sprintf("entry url must be https: %s", rec.url));
  if (strings::TrimSpaceView(rec.sha256).empty()) return Fail("entry has no sha256");
  return releasesig::Verify(rec.version, kLauncherPlatform, kind, strings::TrimSpace(rec.sha256), rec.size,
                            rec.signature, launcherReleaseExtraKeys());
}

// ------------------------------------------------------------ standalone installer

Result<launcherArtifactRecord> fetchStandaloneInstallerArtifact(const Context& ctx, const UpdateEnv& env) {
  updaterListResponse list;
  const std::string url = listURL(env, kInstallerListPath);
  if (auto st = fetchJSONResilient(ctx, env, url, jsonInto(list), getJSON); !st) {
    log::Printf("launcher update: список установщиков недоступен: %v", st.error());
    return Fail(Errorf("список установщиков недоступен: %w", st.error()));
  }
  if (!list.status) return Fail("список установщиков вернул status=false");
  // Passes are the outer loop: an entry that fits an earlier pass wins over one that fits only a
  // later pass, wherever they stand in the list. A blank or "universal" architecture counts only
  // in a pass with allowUnknown.
  for (const auto& pass : launcherArtifactArchPasses(kLauncherPlatform, kLauncherArch, true)) {
    for (const auto& f : list.files) {
      if (!strings::EqualFold(strings::TrimSpaceView(f.platform), kLauncherPlatform)) continue;
      const std::string arch = normalizeArtifactArch(f.architecture);
      const bool archFits = arch == pass.arch || (pass.allowUnknown && (arch.empty() || arch == "universal"));
      if (!archFits) continue;
      // A refused entry is skipped and the search goes on, so one bad entry does not hide a good
      // one further down.
      if (auto st = updaterEntryTrusted(env, f, "standalone"); !st) {
        log::Printf("launcher update: автономный установщик %s отклонён: %v", f.version, st.error());
        continue;
      }
      // The entry's own signature vouched for it; the release version is
      // not the installer's, so the artifact carries none to check again.
      launcherArtifactRecord a;
      a.kind = "standalone";
      a.platform = kLauncherPlatform;
      // Names this launcher's architecture even when the entry was accepted as blank or
      // "universal".
      a.architecture = kLauncherArch;
      a.url = f.url;
      a.size = f.size;
      a.sha256 = f.sha256;
      return a;
    }
  }
  log::Printf("launcher update: нет автономного установщика для %s/%s", kLauncherPlatform, kLauncherArch);
  // Reached when the list was read but held no usable entry. A list that could not be fetched
  // returns its own error above, so callers can tell the two apart.
  return Fail(ErrNoUpdatePackage());
}

// ------------------------------------------------------------ legacy updater

Result<updaterFileRecord> fetchUpdaterRecord(const Context& ctx, const UpdateEnv& env) {
  updaterListResponse list;
  KX_CHECK(getJSON(ctx, env, listURL(env, kUpdaterListPath), jsonInto(list)));
  if (!list.status) return Fail("updater list status=false");
  for (const auto& f : list.files) {
    // Unlike the installer search, this is a single pass without normalising, so a blank or
    // "universal" architecture does not match.
    if (!strings::EqualFold(strings::TrimSpaceView(f.platform), kLauncherPlatform) ||
        !strings::EqualFold(strings::TrimSpaceView(f.architecture), kLauncherArch))
      continue;
    if (auto st = updaterEntryTrusted(env, f, "updater"); !st) {
      log::Printf("launcher update check: updater entry %s refused: %v", f.version, st.error());
      continue;
    }
    return f;
  }
  return Fail(Sprintf("no updater for platform=%s arch=%s", kLauncherPlatform, kLauncherArch));
}

bool updaterEntryIsZip(const updaterFileRecord& rec) {
  std::string ext = urlExtension(strings::TrimSpaceView(rec.url));
  // downloadPath is asked only when the url shows no extension: a url extension of ".bin" settles
  // the matter even if downloadPath ends in ".zip".
  if (ext.empty()) ext = urlExtension(strings::TrimSpaceView(rec.downloadPath));
  return strings::EqualFold(ext, ".zip");
}

bool updaterMatchesRecord(const std::string& path, const updaterFileRecord& rec) {
  if (!isExecutableFile(path)) return false;
  const std::string want = strings::TrimSpace(rec.sha256);
  // Without a digest nothing can be proved, so the file counts as not matching.
  if (want.empty()) return false;
  auto got = fileSHA256(path);
  if (!got) {
    log::Printf("launcher update check: updater hash read failed: %v", got.error());
    return false;
  }
  if (!updaterEntryIsZip(rec)) {
    if (!strings::ASCIIEqualFold(*got, want)) {
      log::Printf("launcher update check: updater hash mismatch local=%s latest=%s", *got, want);
      return false;
    }
    // The program's own hash has already matched, so the digest file is only brought up to date
    // here and a failed write does not change the answer. The compare is exact: a difference in
    // letter case alone also rewrites it.
    if (readDigestFile(path) != want)
      (void)WriteFile(digestFilePath(path), want, 0644);
    return true;
  }
  // The entry's digest is the archive's: the program's own was recorded
  // beside it when the archive passed its check.
  const auto pair = strings::Fields(readDigestFile(path));
  // For example, a digest file "aa bb" fits an entry with digest "AA" when the program hashes to
  // "bb". A missing file gives no fields and one written for a plain program gives one, so both
  // count as a mismatch and lead to a new download.
  if (pair.size() != 2 || !strings::ASCIIEqualFold(pair[0], want) || !strings::ASCIIEqualFold(pair[1], *got)) {
    log::Printf("launcher update check: updater hash mismatch local=%s latest=%s", *got, want);
    return false;
  }
  return true;
}

Status downloadAndInstallUpdater(const Context& ctx, const UpdateEnv& env, const std::string& path,
                                 const updaterFileRecord& rec) {
  const bool zip = updaterEntryIsZip(rec);
  const std::string tmp = path + (zip ? ".zip.download" : ".download");
  // Removes the download on every way out, failed checks included. It refers to tmp, so it must be
  // declared after it.
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  KX_CHECK(downloadFile(ctx, env, rec.url, tmp));
  // Checked before anything touches path: a download that fails here leaves the installed updater
  // as it was.
  KX_CHECK(verifyDownloadedUpdater(tmp, rec));
  if (zip) KX_CHECK(extractNamedExecutableFromZip(tmp, {kUpdaterName, kUpdaterName, "updater.exe"}, path));
  else KX_CHECK(replaceFile(tmp, path));
  (void)::chmod(path.c_str(), 0755);
  const std::string want = strings::TrimSpace(rec.sha256);
  if (want.empty()) return Ok();
  // A plain updater stores one digest; a zip stores the archive's digest, a space and the
  // program's. It is written after the program is in place: if the run stops before that, the old
  // pair no longer fits and the next check downloads again.
  std::string digest = want;
  if (zip) {
    auto program = fileSHA256(path);
    if (!program) return Fail(program.error());
    digest += " " + *program;
  }
  (void)WriteFile(digestFilePath(path), digest, 0644);
  return Ok();
}

Result<availableUpdater> ensureUpdaterAvailable(const Context& ctx, const UpdateEnv& env) {
  const std::string exe = env.Executable();
  if (exe.empty()) return Fail("executable path is unknown");
  const std::string path = JoinPath({std::string(DirName(exe)), kUpdaterName});
  log::Printf("launcher update check: updater path: %s", path);
  // The list is fetched before the local file is looked at, so an updater already installed is not
  // returned when the list cannot be had.
  updaterFileRecord rec = KX_TRY(fetchUpdaterRecord(ctx, env));
  if (updaterMatchesRecord(path, rec)) {
    log::Printf("launcher update check: updater is current version=%s sha256=%s", rec.version, rec.sha256);
    (void)::chmod(path.c_str(), 0755);
    return availableUpdater{path, std::move(rec)};
  }
  if (strings::TrimSpaceView(rec.url).empty()) return Fail("updater url is empty");
  log::Printf("launcher update check: updater missing or outdated, downloading version=%s sha256=%s", rec.version,
              rec.sha256);
  KX_CHECK(downloadAndInstallUpdater(ctx, env, path, rec));
  // Looks at the result on disk, because the chmod after the install ignores its own failure.
  if (!isExecutableFile(path)) return Fail(Sprintf("updater was downloaded but is not executable: %s", path));
  return availableUpdater{path, std::move(rec)};
}

Status startUpdater(const UpdateEnv& env, const availableUpdater& updater,
                    const latestLauncherReleaseResponse& latest) {
  const std::string exe = env.Executable();
  if (exe.empty()) return Fail(Errorf("resolve launcher executable: %w", Error("executable path is unknown")));
  // Hashed again because the file may have changed since ensureUpdaterAvailable looked at it. A
  // mismatch stops the start; it does not download again.
  if (!updaterMatchesRecord(updater.path, updater.record))
    return Fail(Sprintf("updater %s does not match its list entry", updater.path));
  return env.Start({.path = updater.path,
                    .args = {"--current-pid", std::to_string(::getpid()), "--launcher-path", exe, "--target-version",
                             latest.version, "--manifest-url", latest.manifestUrl},
                    .dir = std::string(DirName(updater.path))});
}

}  // namespace kx::launcher
