#pragma once
// The mod catalogs as the page sees them: search, details, versions,
// dependencies and installs on Modrinth, its proxy switch, and the content
// actions on a pack's files. Every method hands its arguments unchanged to
// one catalog operation; Front itself keeps only the window context.
#include <memory>
#include <string>
#include <vector>

#include "backend/mine/modload/mods/core/records.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::modload::mods {

using modrinth::ModrinthConnectivity;

class Front : public WindowContextHolder {
 public:
  // Installs go through dl, the process's download manager.
  explicit Front(downloader::Manager& dl) : dl_(dl) {}

  Result<ListResponse> ModrinthList(const ListQuery& q);
  Result<ContentDetails> ModrinthDetails(const std::string& packID, const std::string& projectID,
                                         const std::string& versionID);
  Result<std::vector<DependencyItem>> ModrinthDependencies(const std::string& packID, const std::string& projectID,
                                                           const std::string& versionID, const std::string& mode);
  // Runs on a context of its own: closing the window never cancels an
  // install that has begun.
  Result<ModrinthInstallOutcome> ModrinthInstall(const InstallRequest& req);
  Result<VersionsResponse> ModrinthVersions(const VersionsQuery& q);
  ModrinthConnectivity ModrinthGetConnectivity();
  Status ModrinthSetUseProxy(bool on);

  Result<ListResponse> CurseForgeList(const ListQuery& q);
  Result<curseforge::ClassesResponse> CurseForgeClasses();
  // A class id of 0 or less is derived from the type.
  Result<curseforge::CategoriesResponse> CurseForgeCategories(const std::string& contentType, std::int64_t classID);
  Result<ContentDetails> CurseForgeDetails(const std::string& packID, const std::string& projectID,
                                           const std::string& fileID);
  Result<std::vector<DependencyItem>> CurseForgeDependencies(const std::string& packID, const std::string& projectID,
                                                             const std::string& fileID, const std::string& mode);
  Result<VersionsResponse> CurseForgeVersions(const VersionsQuery& q);
  // Under the pack's install lock, the one Modrinth installs take too, and
  // on a context of its own like ModrinthInstall.
  Status CurseForgeInstall(const InstallRequest& req);

  Status DeleteMod(const std::string& packID, const std::string& relPath);
  // The pack's file for a catalog card whose stored path the page does not
  // know; empty when nothing matches.
  Result<std::string> ResolveInstalledPath(const std::string& packID, const std::string& provider,
                                           const std::string& projectID, const std::string& title);
  Result<std::string> SetModEnabled(const std::string& packID, const std::string& relPath, bool enabled);

 private:
  downloader::Manager& dl_;
};

std::unique_ptr<Front> New();

}  // namespace kx::mine::modload::mods
