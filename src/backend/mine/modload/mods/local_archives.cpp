// The importer's CurseForge half: a local modpack archive installed into
// the pack the importer has just created, and the catalog match of a pack
// name for the import preview.
#include "backend/mine/modload/mods/local_archives.h"

#include <sys/stat.h>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::mods {

namespace {

constexpr std::string_view kTitleSeparators[] = {" - ", " – ", " — ", ": ", " (", " [", " | "};

std::string stem(std::string_view base) {
  auto dot = base.find_last_of('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

}  // namespace

Result<std::vector<std::string>> InstallLocalManifestArchive(downloader::Manager& dl, const Context& ctx,
                                                             std::string_view packID, std::string_view archivePath) {
  std::optional<Result<std::vector<std::string>>> out;
  KX_CHECK(WithPackInstallLock(packID, [&]() -> Status {
    out = [&]() -> Result<std::vector<std::string>> {
      InstallDownloadSession session(dl);

      curseforge::Client client = KX_TRY(curseforge::newAuthedClient());
      Pack pack = KX_TRY(GetPack(packID));
      KX_CHECK(EnsurePackDirs(pack.Folder));
      const std::string archive(archivePath);
      const std::string base = baseName(archive);
      const std::string kept = ComputeInstallTarget(pack.Folder, "modpack", base, "");
      Status copied = MkdirAll(DirName(kept), 0755);
      if (copied) copied = curseforge::copyFile(archive, kept);
      if (!copied) return Fail(Errorf("копирование архива в кеш сборки: %w", copied.error()));
      TempFolder tmp = KX_TRY(PackScratchFolder(pack.Folder, "curseforge-import-"));
      if (auto st = ExtractArchive(kept, tmp.path()); !st) return Fail(Errorf("распаковка архива: %w", st.error()));
      std::string root = KX_TRY(curseforge::locateManifestRoot(tmp.path()));

      model::Modpack working = pack.Modpack;
      auto sha = FileSHA256(kept);
      struct stat st{};
      if (sha && ::stat(kept.c_str(), &st) == 0) {
        const std::string name = stem(base);
        UpsertArtifact(&working, {.ID = "artifact-cfpack-" + name,
                                  .Type = "modpack_archive",
                                  .Source = "local",
                                  .Name = name,
                                  .Description = "",
                                  .Path = RelativeToPack(pack.Folder, kept),
                                  .SHA256 = *sha,
                                  .Size = static_cast<std::int64_t>(st.st_size),
                                  .URL = "",
                                  .Required = true});
      }
      std::vector<std::string> warnings;
      curseforge::installSink sink{dl, &client, pack.Folder, working, &warnings};
      KX_CHECK(curseforge::installManifestFromDir(ctx, sink, root, ""));
      KX_CHECK(UpdateAndSync(ctx, pack.Folder, std::move(working)));
      return curseforge::dedupeStrings(warnings);
    }();
    return Ok();
  }));
  return std::move(*out);
}

std::string normalizePackTitle(std::string_view title) {
  return strings::Join(strings::Fields(strings::ToLower(strings::TrimSpaceView(title))), " ");
}

bool packTitleExtends(std::string_view longer, std::string_view shorter) {
  if (shorter.empty() || !longer.starts_with(shorter)) return false;
  std::string_view rest = longer.substr(shorter.size());
  return std::ranges::any_of(kTitleSeparators, [&](std::string_view sep) { return rest.starts_with(sep); });
}

Result<CatalogMatch> FindModpackMetaByName(const Context& ctx, std::string_view nameIn) {
  std::string name = strings::TrimSpace(nameIn);
  if (name.empty()) return Fail("empty modpack name");
  curseforge::Client client = KX_TRY(curseforge::newAuthedClient());
  std::int64_t classID = curseforge::resolveSearchClassID(ctx, &client, "modpack");
  curseforge::SearchParams params;
  params.Query = name;
  params.Type = "modpack";
  params.ClassID = classID;
  params.PageSize = 10;
  curseforge::SearchResponse found = KX_TRY(client.Search(ctx, params));
  const std::string want = normalizePackTitle(name);
  const curseforge::ProjectCard* winner = nullptr;
  for (const auto& hit : found.Items) {
    if (normalizePackTitle(hit.Title) == want) {
      winner = &hit;
      break;
    }
  }
  for (size_t i = 0; !winner && i < found.Items.size(); ++i) {
    std::string title = normalizePackTitle(found.Items[i].Title);
    if (packTitleExtends(title, want) || packTitleExtends(want, title)) winner = &found.Items[i];
  }
  CatalogMatch match;
  if (!winner) return match;
  match.hit = *winner;
  if (auto d = client.GetDescription(ctx, winner->ProjectID)) match.description = strings::TrimSpace(d->Description);
  return match;
}

}  // namespace kx::mine::modload::mods
