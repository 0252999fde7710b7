#pragma once
// A verified package not yet installed is remembered in "pending.json" in
// the update folder, so the update methods can reuse it and the next start
// can install a silently downloaded update before anything else runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "update_check.h"
#include "update_install.h"

namespace kx::launcher {

struct pendingLauncherUpdate {
  std::string version, path, sha256, kind;
  std::vector<std::string> installerArgs;
  bool mandatory = false;
  std::string arch;
  // The artifact's release signature, when it had one, whatever its kind.
  std::string signature;
  std::string setupPath;
  static constexpr auto json_fields() {
    using namespace json;
    using R = pendingLauncherUpdate;
    return fields(field("version", &R::version), field("path", &R::path), field("sha256", &R::sha256),
                  field("kind", &R::kind), field("installerArgs", &R::installerArgs, omitempty),
                  field("mandatory", &R::mandatory, omitempty), field("arch", &R::arch, omitempty),
                  field("signature", &R::signature, omitempty), field("setupPath", &R::setupPath, omitempty));
  }
};

struct launcherArchMigration {
  std::string version, arch;
  static constexpr auto json_fields() {
    using namespace json;
    using R = launcherArchMigration;
    return fields(field("version", &R::version), field("arch", &R::arch));
  }
};

std::string pendingUpdateMarkerPath(const UpdateEnv& env);
std::string launcherArchMigrationMarkerPath(const UpdateEnv& env);

// The marker's bytes: two-space indent, one key per line, no final line
// feed.
std::string encodePendingLauncherUpdate(const pendingLauncherUpdate& p);

pendingLauncherUpdate prepareDownloadedUpdate(const Context& ctx, const std::string& path,
                                              const launcherArtifactRecord& artifact,
                                              const latestLauncherReleaseResponse& latest);
void writePendingLauncherUpdate(const UpdateEnv& env, const pendingLauncherUpdate& p);
std::optional<pendingLauncherUpdate> readPendingLauncherUpdate(const UpdateEnv& env);
void clearPendingLauncherUpdate(const UpdateEnv& env);
// The marker names a package that may be installed now: another version
// than the running one, the file there, its digest and (when signed) its
// signature good. A marker that cannot be installed is deleted.
std::optional<pendingLauncherUpdate> pendingLauncherUpdateReady(const UpdateEnv& env);

bool isLauncherArchMigration(const UpdateEnv& env, std::string_view version, std::string_view arch);
bool launcherArchMigrationAttempted(const UpdateEnv& env, std::string_view version, std::string_view arch);

// What the marker claims of its package, for the check right before start.
packageClaim pendingPackageClaim(const pendingLauncherUpdate& p);
Status runDownloadedLauncherInstaller(const Context& ctx, const UpdateEnv& env, const pendingLauncherUpdate& p);
// No arguments, its own folder, a session of its own; not waited for.
Status runStandaloneInstaller(const UpdateEnv& env, const std::string& path, const packageClaim& claim);

// Called once at the main window's start: true when an installer was
// started and the process should exit.
bool applyPendingLauncherUpdateIfReady(const Context& ctx, const UpdateEnv& env = DefaultUpdateEnv());

}  // namespace kx::launcher
