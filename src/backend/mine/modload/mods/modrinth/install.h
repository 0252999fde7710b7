/*
 * Declares the steps that turn a Modrinth project into pack content. A version is resolved first,
 * collectInstallPlan gathers it with its dependencies as resolvedInstall entries, and the
 * installers then write files and update the record. The archive installers change the
 * model::Modpack they are given in memory, so their caller has to store it afterwards. Local
 * .mrpack files join the same path at installMrpackArchive. Search, details and version lists are
 * separate read calls.
 */
#pragma once
// Choosing a project's version for a pack, planning an install with its
// dependencies, and installing it (single files, worlds and .mrpack
// archives) into the pack's record in one transaction.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/mods/core/records.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/model/modpack.h"

namespace kx::downloader {
// Enough for the references below; a source file that calls the manager's methods has to include
// its own header.
class Manager;
}

namespace kx::mine::modload::mods::modrinth {

// ---- version choice
int versionRank(std::string_view versionType);
void sortVersionsForInstall(std::vector<Version>& vs);
Result<std::vector<Version>> compatibleVersions(const Context& ctx, std::string_view projectID,
                                                const model::Modpack* pack, std::string_view contentType);
Result<Version> resolveVersion(const Context& ctx, std::string_view projectID, std::string_view versionID,
                               const model::Modpack* pack, std::string_view contentType);
// version and skip both start empty, so test each before reading it.
struct Resolution {
  std::optional<Version> version;
  bool relaxed = false;
  std::optional<SkippedMod> skip;
  Strings warnings;
};
Result<Resolution> ResolveVersionForModrinthInstall(const Context& ctx, std::string_view projectID,
                                                    std::string_view versionID, const model::Modpack* pack,
                                                    std::string_view contentType, bool dependency);
std::string sampleVersionsForErr(const std::vector<Version>& vs, int n);

// ---- shared install rules
std::string parseDepsMode(std::string_view mode);
std::string relationOf(const VersionDependency& d);
std::string inferProjectContentType(const Project* p, const Version* v);
std::string sideFromEnv(std::string_view client, std::string_view server);
std::pair<std::string, std::string> modrinthIDsFromURL(std::string_view url);
Strings dedupeStrings(const Strings& in);
std::vector<SkippedMod> dedupeSkippedMods(const std::vector<SkippedMod>& in);

// ---- plan
struct resolvedInstall {
  Project project;
  Version version;
  std::string typ, relation, target, sha256, state, reason;
};
std::vector<resolvedInstall> dedupeResolved(std::vector<resolvedInstall> in);
// Settings handed down the dependency walk. The two pointers are borrowed: what they point to must
// outlive the walk, and a copy of this struct shares the same visited set.
struct planWalk {
  const InstalledIndex* index = nullptr;
  std::string mode;
  std::string relation;
  std::string world;
  std::set<std::string>* visited = nullptr;
};
// What a walk yields: the entries to install, along with the messages and skipped mods to show
// beside them.
struct planPart {
  std::vector<resolvedInstall> entries;
  Strings warnings, conflicts;
  std::vector<SkippedMod> skipped;
};
Result<planPart> collectInstallPlan(const Context& ctx, std::string_view packDir, const model::Modpack& pack,
                                    std::string_view projectID, std::string_view versionID, const planWalk& walk);
Result<InstallPlan> BuildInstallPlan(const Context& ctx, std::string_view packID, std::string_view projectID,
                                     std::string_view versionID, std::string_view mode, std::string_view world);

// ---- archives and maps
struct mrpackArtifactInfo {
  // ID links the recorded files to their archive through ArtifactID, so it has to be filled. URL
  // stays empty for a local archive, which makes its record "manual".
  std::string ID, Title, Description, IconURL, VersionNumber, ProjectID, VersionID, Source, URL;
  std::int64_t Size = 0;
  // Decides the archive's recorded path in the pack, even when the archive being read lies
  // elsewhere.
  std::string FileName;
  bool Required = false;
};
// world is passed to ComputeInstallTarget to pick the folder. A relation of "optional" makes the
// world's sync optional, anything else required.
Status installMap(downloader::Manager& dl, const Context& ctx, const std::string& packDir, model::Modpack& pack,
                  const Project& p, const Version& v, std::string_view world, const VersionFile& file,
                  std::string_view relation);
// Downloads the archive first, then calls installMrpackArchive. Only the relations "root" and
// "required" mark it as required.
Status installMrpack(downloader::Manager& dl, const Context& ctx, const std::string& packDir, model::Modpack& pack,
                     const Project& p, const Version& v, std::string_view relation, const VersionFile& file);
// Works on an archive already on disk and needs no Modrinth project, which is why the local import
// can share it. Files are placed before pack is updated, and an index entry without a sha1 fails
// the call.
Status installMrpackArchive(downloader::Manager& dl, const Context& ctx, const std::string& packDir,
                            model::Modpack& pack, const std::string& archive, const mrpackArtifactInfo& info);
// Returns dir or its single subfolder, whichever holds the index, and fails if neither does.
Result<std::string> locateMrpackRoot(const std::string& dir);
// Returns "mod", "resourcepack", "shaderpack" or "datapack", and "file" for the rest, which
// callers take as not to be recorded.
std::string inferPathContentType(std::string_view rel);
// Merges src into dst: files of the same path are replaced, others in dst stay. Links and the
// pack's own bookkeeping files are skipped.
Status copyDirContents(const std::string& src, const std::string& dst);
// Creates the parent folders of dst and replaces an existing file.
Status copyFile(const std::string& src, const std::string& dst);

// ---- the transaction
Result<ModrinthInstallOutcome> Install(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                       std::string_view projectID, std::string_view versionID,
                                       std::string_view mode, std::string_view world);
Result<ModrinthInstallOutcome> InstallByInput(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                              std::string_view input, std::string_view mode);

// ---- views
Result<ContentDetails> Details(const Context& ctx, std::string_view packID, std::string_view projectID,
                               std::string_view versionID);
Result<std::vector<DependencyItem>> Dependencies(const Context& ctx, std::string_view packID,
                                                 std::string_view projectID, std::string_view versionID,
                                                 std::string_view mode);

// ---- search
using FacetGroups = std::vector<Strings>;
// q carries the effective game version and loader in place of its own.
FacetGroups buildSearchFacets(const ListQuery& q);
bool shouldApplyLoaderFacet(const Strings& types);
Strings typeFacets(std::string_view contentType);
std::string normalizeSearchSort(std::string_view sort);
std::string detectHitContentType(std::string_view requested, const ProjectSearchHit& hit);
bool shouldEnforceSearchCompatibility(std::string_view contentType, std::string_view gameVersion,
                                      std::string_view loader);
Result<ListResponse> List(const Context& ctx, const ListQuery& q);

// ---- versions list
int releaseTypeRank(std::string_view releaseType);
Result<VersionsResponse> Versions(const Context& ctx, std::string_view packID, std::string_view projectID,
                                  std::string_view loader, std::string_view gameVersion,
                                  const Strings& releaseTypes, std::int64_t limit, std::int64_t offset);

}  // namespace kx::mine::modload::mods::modrinth
