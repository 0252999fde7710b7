/*
 * Copies a local .mrpack into the pack's own cache, installs from that copy and stores the result,
 * all under the pack's install lock. The work itself is done by installMrpackArchive, shared with
 * downloads from Modrinth.
 */
#include "backend/mine/modload/mods/modrinth/local_mrpack.h"

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

Status InstallLocalMrpack(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                          std::string_view archivePath) {
  return WithPackInstallLock(packID, [&]() -> Status {
    InstallDownloadSession session(dl);

    Pack pack = KX_TRY(GetPack(packID));
    KX_CHECK(EnsurePackDirs(pack.Folder));
    const std::string archive(archivePath);
    const std::string base = baseName(archive);
    // The same call with the same name gives the archive's recorded path later, so the record
    // points at this copy.
    const std::string kept = ComputeInstallTarget(pack.Folder, "modpack", base, "");
    if (auto st = MkdirAll(DirName(kept)); !st) return Fail(Errorf("копирование архива в кеш сборки: %w", st.error()));
    if (auto st = copyFile(archive, kept); !st) return Fail(Errorf("копирование архива в кеш сборки: %w", st.error()));
    struct stat keptStat = KX_TRY(StatPath(kept));

    std::string stem = base;
    // "my.pack.mrpack" becomes "my.pack", used as title and in the ID.
    if (size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
    mrpackArtifactInfo info;
    info.ID = "artifact-mrpack-" + stem;
    info.Title = stem;
    info.Source = "local";
    info.Size = static_cast<std::int64_t>(keptStat.st_size);
    info.FileName = base;
    info.Required = true;
    // A separate record takes the changes, and it is stored only if the whole install succeeds.
    model::Modpack working = pack.Modpack;
    KX_CHECK(installMrpackArchive(dl, ctx, pack.Folder, working, kept, info));
    return UpdateAndSync(ctx, pack.Folder, std::move(working));
  });
}

}  // namespace kx::mine::modload::mods::modrinth
