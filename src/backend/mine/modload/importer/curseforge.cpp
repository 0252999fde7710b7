// The CurseForge side of imports: the catalog's local archive install and
// its match of a pack name, in the shape the importer asks for.
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/mods/local_archives.h"
#include "core/strings.h"

namespace kx::mine::modload::importer {

namespace {

class CatalogImporter final : public CurseForgeImporter {
 public:
  Result<std::vector<std::string>> InstallLocalManifestArchive(downloader::Manager& dl, const Context& ctx,
                                                               std::string_view packID,
                                                               std::string_view archivePath) override {
    return mods::InstallLocalManifestArchive(dl, ctx, packID, archivePath);
  }
  Result<std::optional<CurseForgeMeta>> FindModpackMetaByName(const Context& ctx, std::string_view name) override {
    mods::CatalogMatch match = KX_TRY(mods::FindModpackMetaByName(ctx, name));
    if (!match.hit) return std::optional<CurseForgeMeta>();
    return std::optional<CurseForgeMeta>(CurseForgeMeta{strings::TrimSpace(match.hit->Summary),
                                                        strings::TrimSpace(match.hit->IconURL), match.description});
  }
};

}  // namespace

std::shared_ptr<CurseForgeImporter> CatalogCurseForgeImporter() { return std::make_shared<CatalogImporter>(); }

}  // namespace kx::mine::modload::importer
