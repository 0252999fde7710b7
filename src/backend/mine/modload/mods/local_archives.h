#pragma once
// Filling a freshly imported pack from a CurseForge modpack archive on this
// machine, and finding a pack's name in the CurseForge catalog so that an
// import preview can be completed. A local .mrpack goes through
// modrinth::InstallLocalMrpack.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::modload::mods {

// Keeps a copy of the archive in the pack cache, records it, installs its
// manifest into the pack's record and stores it, all under the pack's
// install lock. The result lists the manifest entries passed over.
Result<std::vector<std::string>> InstallLocalManifestArchive(downloader::Manager& dl, const Context& ctx,
                                                             std::string_view packID, std::string_view archivePath);

struct CatalogMatch {
  std::optional<curseforge::ProjectCard> hit;
  std::string description;
};
Result<CatalogMatch> FindModpackMetaByName(const Context& ctx, std::string_view name);
std::string normalizePackTitle(std::string_view title);
// Whether a normalised title names the normalised name: equal, or one is
// the other followed by an edition or loader after a separator.
bool packTitleExtends(std::string_view longer, std::string_view shorter);

}  // namespace kx::mine::modload::mods
