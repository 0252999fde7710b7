#pragma once
// How installers, the importer and the page's content actions change a
// pack's content: a lock per pack for installs, verified downloads through
// the shared download manager, record upserts, storing a changed record
// followed by a rescan, and deleting or toggling one content file.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/store.h"
#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::modload::mods {

Status WithPackInstallLock(std::string_view packID, const std::function<Status()>& fn);

// Starts the manager and opens a download session with reset for one
// install, closed on every way out, so the downloads view shows one fresh
// batch per install.
class InstallDownloadSession {
 public:
  explicit InstallDownloadSession(downloader::Manager& dl);
  ~InstallDownloadSession();
  InstallDownloadSession(const InstallDownloadSession&) = delete;
  InstallDownloadSession& operator=(const InstallDownloadSession&) = delete;

 private:
  downloader::Manager& dl_;
};
// The pack store's copy of a pack; the store is loaded on first use.
Result<Pack> GetPack(std::string_view packID);
Status EnsurePackDirs(std::string_view packDir);
Status UpdateAndSync(const Context& ctx, std::string_view packDir, model::Modpack pack);
Result<std::string> FileSHA256(const std::string& path);
// The pack's own bookkeeping (its record with backups, pending files and
// recovery report, and the cache folder), by path relative to the pack
// folder. Content never writes these.
bool IsPackBookkeeping(std::string_view rel);
// A fresh folder under the pack cache's "tmp" folder, removed with all in
// it when the result goes out of scope.
Result<TempFolder> PackScratchFolder(const std::string& packDir, std::string_view prefix);

struct DownloadLabel {
  std::string kind;
  std::string title;
  std::string packID;
};
Status DownloadFileWithURLs(downloader::Manager& dl, const Context& ctx, const std::vector<std::string>& urls,
                            const std::string& target, std::string_view hashType, std::string_view hash,
                            std::int64_t size, const DownloadLabel& label);
// The addresses trimmed, blanks and exact repeats dropped, order kept.
std::vector<std::string> uniqueURLs(const std::vector<std::string>& urls);

void UpsertFile(model::Modpack* pack, model::File f);
void UpsertArtifact(model::Modpack* pack, model::Artifact a);
void UpsertWorld(model::Modpack* pack, model::World w);
Status ExtractArchive(const std::string& archive, const std::string& dest);

Status DeleteModFromPack(const Context& ctx, std::string_view packID, std::string_view relPath);
Result<std::string> SetModEnabledInPack(const Context& ctx, std::string_view packID, std::string_view relPath,
                                        bool enabled);

}  // namespace kx::mine::modload::mods
