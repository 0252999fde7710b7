#pragma once
// The mod catalogs as the page sees them (Modrinth and CurseForge search
// and installs into a pack). The shell binds it and starts it with the
// window context; the catalog operations come with their subsystem.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/mine/modload/mods/core/records.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::modload::mods {

class Front : public WindowContextHolder {
 public:
  // Installs go through dl, the process's download manager.
  explicit Front(downloader::Manager& dl) : dl_(dl) {}

  Result<ContentDetails> ModrinthDetails(const std::string& packID, const std::string& projectID,
                                         const std::string& versionID);
  Result<std::vector<DependencyItem>> ModrinthDependencies(const std::string& packID, const std::string& projectID,
                                                           const std::string& versionID, const std::string& mode);
  Result<ModrinthInstallOutcome> ModrinthInstall(const InstallRequest& req);

 private:
  downloader::Manager& dl_;
};

std::unique_ptr<Front> New();

}  // namespace kx::mine::modload::mods
