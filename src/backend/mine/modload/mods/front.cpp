#include "backend/mine/modload/mods/front.h"

#include "backend/addons/downloader/manager.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "backend/mine/modload/mods/modrinth/install.h"

namespace kx::mine::modload::mods {

Result<ListResponse> Front::ModrinthList(const ListQuery& q) { return modrinth::List(WindowContext(), q); }

Result<ContentDetails> Front::ModrinthDetails(const std::string& packID, const std::string& projectID,
                                              const std::string& versionID) {
  return modrinth::Details(WindowContext(), packID, projectID, versionID);
}

Result<std::vector<DependencyItem>> Front::ModrinthDependencies(const std::string& packID,
                                                                const std::string& projectID,
                                                                const std::string& versionID,
                                                                const std::string& mode) {
  return modrinth::Dependencies(WindowContext(), packID, projectID, versionID, mode);
}

Result<ModrinthInstallOutcome> Front::ModrinthInstall(const InstallRequest& req) {
  return modrinth::Install(dl_, Context::Background(), req.PackID, req.ProjectID, req.VersionID, req.DepsMode,
                           req.WorldName);
}

Result<VersionsResponse> Front::ModrinthVersions(const VersionsQuery& q) {
  return modrinth::Versions(WindowContext(), q.PackID, q.ProjectID, q.Loader, q.GameVersion, q.ReleaseTypes, q.Limit,
                            q.Offset);
}

ModrinthConnectivity Front::ModrinthGetConnectivity() { return modrinth::Connectivity(WindowContext()); }

Status Front::ModrinthSetUseProxy(bool on) { return uimemory::Set("modrinth.useProxy", on ? "1" : "0"); }

Result<ListResponse> Front::CurseForgeList(const ListQuery& q) { return curseforge::List(WindowContext(), q); }

Result<curseforge::ClassesResponse> Front::CurseForgeClasses() {
  curseforge::Client c = KX_TRY(curseforge::newAuthedClient());
  return c.Classes(WindowContext());
}

Result<curseforge::CategoriesResponse> Front::CurseForgeCategories(const std::string& contentType,
                                                                   std::int64_t classID) {
  curseforge::Client c = KX_TRY(curseforge::newAuthedClient());
  return c.Categories(WindowContext(), contentType, classID);
}

Result<ContentDetails> Front::CurseForgeDetails(const std::string& packID, const std::string& projectID,
                                                const std::string& fileID) {
  return curseforge::Details(WindowContext(), packID, projectID, fileID);
}

Result<std::vector<DependencyItem>> Front::CurseForgeDependencies(const std::string& packID,
                                                                  const std::string& projectID,
                                                                  const std::string& fileID,
                                                                  const std::string& mode) {
  return curseforge::Dependencies(WindowContext(), packID, projectID, fileID, mode);
}

Result<VersionsResponse> Front::CurseForgeVersions(const VersionsQuery& q) {
  return curseforge::Versions(WindowContext(), q.PackID, q.ProjectID, q.Loader, q.GameVersion, q.ReleaseTypes,
                              q.Limit, q.Offset);
}

Status Front::CurseForgeInstall(const InstallRequest& req) {
  return WithPackInstallLock(req.PackID, [&]() -> Status {
    auto warnings = curseforge::installUnlocked(dl_, Context::Background(), req.PackID, req.ProjectID, req.VersionID,
                                                req.DepsMode, req.WorldName);
    if (!warnings) return Fail(warnings.error());
    return Ok();
  });
}

Status Front::DeleteMod(const std::string& packID, const std::string& relPath) {
  return DeleteModFromPack(WindowContext(), packID, relPath);
}

Result<std::string> Front::ResolveInstalledPath(const std::string& packID, const std::string& provider,
                                                const std::string& projectID, const std::string& title) {
  Pack pack = KX_TRY(GetPack(packID));
  InstalledIndex index = BuildInstalledIndex(&pack.Modpack);
  CatalogEntry entry{.Provider = provider,
                     .ProjectID = projectID,
                     .Title = title,
                     .Slug = "",
                     .IconURL = "",
                     .Type = "",
                     .SHA256 = "",
                     .TargetPath = "",
                     .FileName = ""};
  const model::File* f = FindInstalledForCatalogEntry(index, entry);
  return f ? f->Path : std::string();
}

Result<std::string> Front::SetModEnabled(const std::string& packID, const std::string& relPath, bool enabled) {
  return SetModEnabledInPack(WindowContext(), packID, relPath, enabled);
}

std::unique_ptr<Front> New() { return std::make_unique<Front>(downloader::Default()); }

}  // namespace kx::mine::modload::mods
