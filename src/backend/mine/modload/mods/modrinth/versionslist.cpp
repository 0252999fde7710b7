// A project's versions as the page lists them: every version marked
// compatible or not with the pack (never hidden for it), filtered by
// loader, game version and release type, newest first, one page at a time.
#include <algorithm>
#include <set>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

// Shares versionRank so the page and the installer rank release types alike.
int releaseTypeRank(std::string_view releaseType) { return versionRank(releaseType); }

// The requested loader and game version narrow the list, with the pack's own as defaults, while
// compatibility is judged against the pack alone. Filtering by another loader therefore lists
// versions marked incompatible.
Result<VersionsResponse> Versions(const Context& ctx, std::string_view packID, std::string_view projectIDIn,
                                  std::string_view loaderIn, std::string_view gameVersionIn,
                                  const Strings& releaseTypes, std::int64_t limit, std::int64_t offset) {
  std::string projectID = strings::TrimSpace(projectIDIn);
  if (projectID.empty()) return Fail("modrinth: projectId is required");
  std::optional<Pack> pack;
  if (!strings::TrimSpace(packID).empty()) {
    // An ID that names no pack is treated like no pack, not as an error.
    if (auto p = GetPack(packID)) pack = std::move(*p);
  }
  std::string packMC = pack ? strings::TrimSpace(pack->Modpack.MinecraftVersion) : "";
  std::string packLoader = pack ? strings::TrimSpace(pack->Modpack.Modloader.Type) : "";

  // The page's loader word is sent as written (lower-cased), not mapped.
  std::string loader = strings::ToLower(strings::TrimSpaceView(loaderIn));
  if (loader.empty()) loader = strings::ToLower(packLoader);
  // Tested after the pack's default is filled in, so "any" lifts the loader filter even when a
  // pack is given.
  if (loader == "any") loader.clear();
  Strings loaders;
  if (!loader.empty() && loader != "vanilla" && loader != "none") loaders.push_back(loader);

  std::string game = strings::TrimSpace(gameVersionIn);
  if (game.empty()) game = packMC;
  if (strings::EqualFold(game, "any")) game.clear();
  Strings games;
  if (!game.empty()) games.push_back(game);

  auto list = KX_TRY(listProjectVersions(ctx, projectID, loaders, games));
  // Falls back to every version of the project when the filters match nothing.
  if (list.empty()) list = KX_TRY(listProjectVersions(ctx, projectID, {}, {}));

  std::optional<Project> project;
  // The project only helps to infer the content type, so a failed request doesn't stop the
  // listing.
  if (auto p = getProject(ctx, projectID)) project = std::move(*p);
  std::string contentType = inferProjectContentType(project ? &*project : nullptr, nullptr);

  // Left empty when no release type is named, and an empty set lets all types through.
  std::set<std::string> wanted;
  for (const auto& t : releaseTypes) {
    if (std::string w = strings::ToLower(strings::TrimSpaceView(t)); !w.empty()) wanted.insert(w);
  }

  std::vector<ContentVersion> kept;
  for (const auto& v : list) {
    ContentVersion entry = mapVersionToContentVersion(contentType, v);
    if (!wanted.empty() && !wanted.contains(strings::ToLower(strings::TrimSpaceView(entry.ReleaseType)))) continue;
    entry.Compatible = !pack || IsCompatible(contentType, v.GameVersions, v.Loaders, packMC, packLoader);
    kept.push_back(std::move(entry));
  }
  // Newest first by date text; versions with equal dates go release, beta, alpha, then the rest.
  std::ranges::stable_sort(kept, [](const ContentVersion& a, const ContentVersion& b) {
    std::string pa = strings::TrimSpace(a.PublishedAt), pb = strings::TrimSpace(b.PublishedAt);
    if (pa != pb) return pa > pb;
    return releaseTypeRank(a.ReleaseType) < releaseTypeRank(b.ReleaseType);
  });

  VersionsResponse out;
  // Counted after the release type filter but before paging, so the page can work out how many
  // entries remain.
  out.Total = static_cast<std::int64_t>(kept.size());
  auto first = kept.begin();
  // Clamped to the end: with 25 entries, offset 40 gives an empty page. Offsets of zero or less
  // start at the first entry.
  if (offset > 0) first += std::min<std::int64_t>(offset, out.Total);
  auto last = kept.end();
  // A limit of zero or less means no limit. With 25 entries, offset 20 and limit 10, only 5 are
  // left, so last stays at the end.
  if (limit > 0 && limit < last - first) last = first + limit;
  out.Items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  return out;
}

}  // namespace kx::mine::modload::mods::modrinth
