#include "backend/mine/modload/mods/front.h"

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/mods/modrinth/install.h"

namespace kx::mine::modload::mods {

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
  return modrinth::Install(dl_, WindowContext(), req.PackID, req.ProjectID, req.VersionID, req.DepsMode, req.WorldName);
}

std::unique_ptr<Front> New() { return std::make_unique<Front>(downloader::Default()); }

}  // namespace kx::mine::modload::mods
