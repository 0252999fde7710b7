#pragma once
// The fallbacks for a release without a native package: the standalone
// installer the maker's server lists at "/launcher/installer", and the
// legacy updater listed at "/launcher/updater", kept beside the executable
// as "updater". Both are outside programs: found, fetched, verified against
// their list entry and started here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "update_check.h"
#include "update_download.h"

namespace kx::launcher {

struct updaterListResponse {
  bool status = false;
  std::string appId;
  std::int64_t count = 0;
  std::vector<updaterFileRecord> files;
  static constexpr auto json_fields() {
    using namespace json;
    using R = updaterListResponse;
    return fields(field("status", &R::status), field("appId", &R::appId), field("count", &R::count),
                  field("files", &R::files));
  }
};

// "no update package for this platform": the server has nothing for this
// system. Callers tell it apart with Is().
const Error& ErrNoUpdatePackage();

// An entry that may be downloaded and started: an https url (plain HTTP
// only where QA mode allows it), a digest, and, when it is signed, a
// signature that holds over its version, "linux", kind, sha256 and size.
Status updaterEntryTrusted(const UpdateEnv& env, const updaterFileRecord& rec, std::string_view kind);

Result<launcherArtifactRecord> fetchStandaloneInstallerArtifact(const Context& ctx, const UpdateEnv& env);
Result<updaterFileRecord> fetchUpdaterRecord(const Context& ctx, const UpdateEnv& env);

// Whether the entry's url (else its downloadPath) names a zip archive.
bool updaterEntryIsZip(const updaterFileRecord& rec);
// The installed updater is this entry's: its digest is computed every
// time. For a zip entry the digest file, written when the archive was
// verified, pairs the archive's digest with the program's.
bool updaterMatchesRecord(const std::string& path, const updaterFileRecord& rec);
Status downloadAndInstallUpdater(const Context& ctx, const UpdateEnv& env, const std::string& path,
                                 const updaterFileRecord& rec);

struct availableUpdater {
  std::string path;
  updaterFileRecord record;
};
// The updater's folder: the running executable's (env.Executable()).
Result<availableUpdater> ensureUpdaterAvailable(const Context& ctx, const UpdateEnv& env);
// Hashes the updater against its entry, then starts it with
// --current-pid, --launcher-path, --target-version and --manifest-url.
Status startUpdater(const UpdateEnv& env, const availableUpdater& updater,
                    const latestLauncherReleaseResponse& latest);

}  // namespace kx::launcher
