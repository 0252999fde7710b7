#pragma once
// Installing CurseForge content into a pack: what one install-meta reply of
// the proxy means for a pack (plan item, target, recorded entries), the
// whole-tree plan that refuses before any download, the install walk, and
// the content that is more than one file (maps, modpacks and their
// manifests).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/mods/core/records.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "backend/model/modpack.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::modload::mods::curseforge {

// ---- one reply

std::string chooseTitle(const InstallMetaResponse& m);
std::string sideFromGameVersions(const Strings& gameVersions);
// The hint's type, falling back to the map and modpack flags.
std::string contentKind(const InstallMetaResponse& m);
std::string ResolveTargetPath(std::string_view packDir, const InstallMetaResponse* m, std::string_view world);
Result<InstallPlanItem> BuildInstallPlanFromInstallMeta(std::string_view packDir, const InstalledIndex& index,
                                                        const model::Modpack* pack, const InstallMetaResponse* m,
                                                        std::string_view relation, std::string_view world);
model::File ToModelFile(std::string_view packDir, const InstallMetaResponse& m, std::string_view target,
                        std::string_view sha256, std::string_view relation, std::optional<bool> required);
model::World ToModelWorld(std::string_view packDir, const InstallMetaResponse& m, std::string_view targetDir,
                          std::string_view sha256, std::string_view relation);

// ---- plan and install

struct installRequest {
  std::string packID, projectID, versionID, depsMode, world;
};
struct resolvedEntry {
  std::optional<InstallMetaResponse> meta;
  std::string relation;
  InstallPlanItem item;
};
std::string visitedKey(const InstallMetaResponse& m);
bool followsDependency(std::string_view depsMode, std::string_view relation);
std::vector<resolvedEntry> dedupeResolved(std::vector<resolvedEntry> in);
struct planPart {
  std::vector<resolvedEntry> entries;
  Strings warnings, conflicts;
};
struct planWalk {
  Client* client = nullptr;
  std::string packDir;
  const InstalledIndex* index = nullptr;
  const model::Modpack* pack = nullptr;
  std::set<std::string>* visited = nullptr;
};
Result<planPart> collectPlan(const Context& ctx, const planWalk& w, const installRequest& req,
                             std::string_view relation);
Result<InstallPlan> BuildInstallPlan(const Context& ctx, std::string_view packID, std::string_view projectID,
                                     std::string_view versionID, std::string_view depsMode, std::string_view world);
std::string refusalMessage(const InstallPlan& plan, const model::Modpack& pack);

// Everything an install writes into: the pack's folder and working record,
// and the warnings it hands back (manifest entries passed over).
struct installSink {
  downloader::Manager& dl;
  Client* client;
  const std::string& packDir;
  model::Modpack& pack;
  Strings* warnings;
};
Status installRecursive(const Context& ctx, const installSink& s, std::set<std::string>& visited,
                        const installRequest& req, std::string_view relation);
Status applyInstallMeta(const Context& ctx, const installSink& s, InstallMetaResponse m, std::string_view relation,
                        std::string_view world);
Status installFileMeta(const Context& ctx, const installSink& s, const InstallMetaResponse& m,
                       std::string_view relation, std::string_view world);
// Holds the pack's install lock; the warnings are the manifest entries
// passed over on the way.
Result<Strings> Install(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                        std::string_view projectID, std::string_view versionID, std::string_view depsMode,
                        std::string_view world);
// The same without the lock, for callers that hold it already.
Result<Strings> installUnlocked(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                std::string_view projectID, std::string_view versionID, std::string_view depsMode,
                                std::string_view world);

// ---- maps, modpacks and manifests

Status installMapMeta(const Context& ctx, const installSink& s, const InstallMetaResponse& m,
                      std::string_view relation, std::string_view world);
Status installExtractedMapArchive(const std::string& archive, const std::string& extractDir,
                                  const std::string& target);
Result<std::string> findExtractedWorldRoot(const std::string& dir);
int worldRootScore(const std::string& dir, const std::string& candidate);
// Moves whatever stands at path to a free backup name beside it.
Status moveAsideExisting(const std::string& path);
Status installModpackMeta(const Context& ctx, const installSink& s, const InstallMetaResponse& m,
                          std::string_view relation, std::string_view world);
Result<std::string> locateManifestRoot(const std::string& dir);
Status installManifestFromDir(const Context& ctx, const installSink& s, const std::string& manifestDir,
                              std::string_view world);
// The overrides folder a manifest names, or "" when there is none inside
// the manifest folder.
std::string overridesDir(const std::string& manifestDir, std::string_view overrides);
Status copyDirContents(const std::string& src, const std::string& dst);
// copyDirContents into the pack folder, leaving the pack's own record and
// cache alone.
Status copyOverrides(const std::string& src, const std::string& packDir);
Status copyFile(const std::string& src, const std::string& dst);

struct ManifestFile {
  std::int64_t projectID = 0;
  std::int64_t fileID = 0;
  bool required = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("projectID", &ManifestFile::projectID), field("fileID", &ManifestFile::fileID),
                  field("required", &ManifestFile::required));
  }
};
struct Manifest {
  std::string overrides;
  std::vector<ManifestFile> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("overrides", &Manifest::overrides), field("files", &Manifest::files));
  }
};

}  // namespace kx::mine::modload::mods::curseforge
