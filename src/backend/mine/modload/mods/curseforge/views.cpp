// What the catalog page shows of CurseForge: search results, one
// project's details, its files as versions and one file's dependencies,
// each marked against the pack being edited.
#include <algorithm>
#include <optional>
#include <set>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

// The pack a view is built for; none when the id is blank or names no pack.
std::optional<Pack> viewPack(std::string_view packID) {
  // A pack that cannot be read is treated like no pack at all, so the view is still built, only
  // without the pack's filters and marks, instead of failing.
  std::string id = strings::TrimSpace(packID);
  if (id.empty()) return std::nullopt;
  auto p = GetPack(id);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The project read every view starts from.
struct Opened {
  // The client travels with the project so that the caller's further reads go through the one
  // already opened.
  Client client;
  std::int64_t projectID = 0;
  ProjectDetails project;
};
// Each step returns its own failure: first the client, then the id, and only then is the project
// requested, so a malformed id costs no project read. The 0 is a placeholder until the id is
// parsed.
Result<Opened> openProject(const Context& ctx, std::string_view projectID) {
  Opened o{KX_TRY(newAuthedClient()), 0, {}};
  o.projectID = KX_TRY(parseProjectID(projectID));
  o.project = KX_TRY(o.client.GetProject(ctx, o.projectID));
  return o;
}

}  // namespace

// Searches one page and marks each card against the pack. Total is the search's own count, taken
// before cards are dropped below, so a page can hold fewer items than the limit and still not be
// the last.
Result<ListResponse> List(const Context& ctx, const ListQuery& q) {
  Client client = KX_TRY(newAuthedClient());
  std::string mc = strings::TrimSpace(q.MinecraftVersion);
  std::string loader = NormalizeLoader(q.Modloader);
  // Stays empty without a pack, which lets the lookups below run the same way in both cases.
  InstalledIndex index;
  if (auto pack = viewPack(q.PackID)) {
    // The query's own version and loader win; the pack only fills the blanks.
    if (mc.empty()) mc = strings::TrimSpace(pack->Modpack.MinecraftVersion);
    if (loader.empty()) loader = NormalizeLoader(pack->Modpack.Modloader.Type);
    index = BuildInstalledIndex(&pack->Modpack);
  }

  SearchParams p;
  p.Query = strings::TrimSpace(q.Query);
  // Only the first requested type steers the search and the filter below; further ones are not
  // read. With none given, p.Type stays empty.
  if (!q.Types.empty()) p.Type = normalizeCFType(q.Types.front());
  p.ClassID = resolveSearchClassID(ctx, &client, p.Type);
  p.MinecraftVersion = mc;
  p.Modloader = loader;
  p.CategoryIDs = q.CategoryIDs;
  p.PageSize = q.Limit > 0 ? q.Limit : 20;
  // The page is counted from 1 and covers whole pages: with a size of 20, offset 40 gives page 3,
  // and so does 45. Offsets should therefore be multiples of the page size, which has to be set
  // first because it is the divisor.
  p.Page = q.Offset > 0 ? q.Offset / p.PageSize + 1 : 1;
  p.SortField = strings::TrimSpace(q.Sort);
  p.SortOrder = "desc";
  SearchResponse found = KX_TRY(client.Search(ctx, p));

  // Unset means no type filter at all, which differs from a requested type that normalizes to an
  // unhelpful word.
  std::optional<std::string> requested;
  if (!q.Types.empty()) requested = NormalizeContentType(q.Types.front());
  ListResponse out;
  out.Total = found.Total;
  for (const auto& card : found.Items) {
    // The author's refusal of third-party distribution is final.
    if (!card.AllowModDistribution) continue;
    // Each card is classified from its own type and categories, so one that does not match the
    // requested type is dropped even though the search was already narrowed.
    std::string type = classifyCFType(card.Type, card.Categories);
    if (requested && !MatchesRequestedContentType(type, *requested)) continue;
    std::string title = strings::TrimSpace(card.Title);
    // A search card names no file, so the title stands in for the file name and no pack folder is
    // given. The target serves only to compare against the index and is not a place to write to.
    std::string target = ComputeInstallTarget("", type, title, "");
    bool compatible = IsSearchListingCompatible(type, card.LatestMCVersions, card.LatestLoaders, mc, loader);
    CatalogEntry entry{.Provider = "curseforge",
                       .ProjectID = std::to_string(card.ProjectID),
                       .Title = title,
                       .Slug = "",
                       .IconURL = strings::TrimSpace(card.IconURL),
                       .Type = type,
                       .SHA256 = "",
                       .TargetPath = target,
                       .FileName = title};
    const model::File* file = FindInstalledForCatalogEntry(index, entry);
    // A recorded file is tested before compatibility, so content already in the pack shows as
    // installed even if its listed versions no longer match. Only a card that is neither recorded
    // nor incompatible has its state computed from target and title.
    std::string state = file         ? "installed"
                        : compatible ? ComputeInstalledState(index, true, "", target, title).second
                                     : "incompatible";
    ContentCard c = projectCardToCard(file != nullptr, state, "", card);
    if (file) c.InstalledPath = strings::TrimSpace(file->Path);
    out.Items.push_back(std::move(c));
  }
  return out;
}

// Only the client, the id and the project read can fail the call. A failed description, file list
// or file lookup just leaves its part of the page blank. Without a pack there are no versions and
// the state stays "unknown".
Result<ContentDetails> Details(const Context& ctx, std::string_view packID, std::string_view projectID,
                               std::string_view versionID) {
  Opened o = KX_TRY(openProject(ctx, projectID));
  const ProjectDetails& project = o.project;
  DescriptionResponse desc;
  if (auto d = o.client.GetDescription(ctx, o.projectID)) {
    desc.Description = strings::TrimSpace(d->Description);
    desc.Format = strings::TrimSpace(d->Format);
    desc.Locale = strings::TrimSpace(d->Locale);
  }
  std::string vid = strings::TrimSpace(normalizeVersionID(versionID));
  bool installed = false;
  std::string state = "unknown";
  std::vector<ContentVersion> versions;

  if (auto pack = viewPack(packID)) {
    const model::Modpack& record = pack->Modpack;
    std::string type = definiteType(project);
    // One page of up to 30 files, asked for with the pack's version and loader; the list is not
    // the project's full history.
    if (auto files = o.client.GetFiles(ctx, o.projectID, record.MinecraftVersion, record.Modloader.Type, 1, 30)) {
      for (const auto& f : files->Items) versions.push_back(fileToVersion(type, project, f));
    }
    InstalledIndex index = BuildInstalledIndex(&record);
    std::string fileName, sha256, target;
    Strings games, loaders;
    if (!vid.empty()) {
      // If the requested version cannot be resolved, vid keeps the id as asked while file name,
      // hash and target stay empty, so the installed state has to be settled by project id or
      // title.
      if (auto chosen = resolveFile(ctx, projectID, vid, &record, type)) {
        const FileItem& f = chosen->first;
        // Replaced by the id of the file actually resolved, so the page names the file whose name,
        // hash and target are compared below.
        vid = std::to_string(f.FileID);
        fileName = strings::TrimSpace(f.FileName);
        games = f.GameVersions;
        loaders = fileLoaders(f);
        sha256 = firstHash(f.Hashes, 5);
        target = ComputeInstallTarget(pack->Folder, type, f.FileName, "");
      }
    } else if (!versions.empty()) {
      // With no version asked for, the first listed file stands in for the choice, in the order
      // the reply gave, since this list is not sorted here.
      const ContentVersion& first = versions.front();
      vid = strings::TrimSpace(first.ID);
      fileName = first.FileName;
      games = first.MinecraftVersions;
      loaders = first.Loaders;
      target = ComputeInstallTarget(pack->Folder, type, first.FileName, "");
    }
    bool compatible = IsCompatible(type, games, loaders, record.MinecraftVersion, record.Modloader.Type);
    // The record keeps paths relative to the pack folder; so must the
    // target, or a different file already at that place never shows.
    std::string rel = target.empty() ? "" : RelativeToPack(pack->Folder, target);
    CatalogEntry entry{.Provider = "curseforge",
                       .ProjectID = std::string(projectID),
                       .Title = strings::TrimSpace(project.Title),
                       .Slug = strings::TrimSpace(project.Slug),
                       .IconURL = strings::TrimSpace(project.IconURL),
                       .Type = type,
                       .SHA256 = sha256,
                       .TargetPath = rel,
                       .FileName = fileName};
    // A match in the record outranks the computed state, so an installed project is not reported
    // as incompatible or in conflict.
    if (FindInstalledForCatalogEntry(index, entry)) {
      installed = true;
      state = "installed";
    } else {
      auto first = ComputeInstalledState(index, compatible, sha256, rel, fileName);
      std::tie(installed, state) = first;
      if (!first.first) {
        // Second try by title alone, for records that the file's hash, path and name did not
        // match. A hit replaces both values; a miss keeps the first state, so a "conflict" or
        // "incompatible" found above is not lost.
        auto second = ComputeInstalledState(index, compatible, "", "", strings::TrimSpace(project.Title));
        installed = second.first;
        state = second.first ? second.second : first.second;
      }
    }
  }
  ContentDetails d = projectDetailsToDetails(desc.Description, std::move(versions), {}, installed, project, state);
  d.VersionID = vid;
  d.DescriptionFormat = desc.Format;
  d.DescriptionLocale = desc.Locale;
  return d;
}

// Lists one page of a project's files, newest first within that page. Release types are filtered
// after the fetch, so Total still counts the files they exclude and a page may come back short.
Result<VersionsResponse> Versions(const Context& ctx, std::string_view packID, std::string_view projectID,
                                  std::string_view loader, std::string_view gameVersion, const Strings& releaseTypes,
                                  std::int64_t limit, std::int64_t offset) {
  // Checked before anything else, so a blank id fails without opening a client.
  if (strings::TrimSpace(projectID).empty()) return Fail("curseforge: projectId is required");
  std::string mc = strings::TrimSpace(gameVersion);
  std::string ld = strings::TrimSpace(loader);
  if (auto pack = viewPack(packID)) {
    if (mc.empty()) mc = strings::TrimSpace(pack->Modpack.MinecraftVersion);
    if (ld.empty()) ld = strings::TrimSpace(pack->Modpack.Modloader.Type);
  }
  // "any" lets the caller switch off a filter that the pack would otherwise supply. It must be
  // cleared after the pack has filled the blanks; cleared earlier, the pack's value would be put
  // straight back.
  if (strings::EqualFold(mc, "any")) mc.clear();
  if (strings::EqualFold(ld, "any")) ld.clear();
  Opened o = KX_TRY(openProject(ctx, projectID));
  std::string type = definiteType(o.project);
  // A limit outside 1 to 50 is replaced by 50, not moved to the nearer bound: 0 and 200 both give
  // 50.
  std::int64_t pageSize = limit >= 1 && limit <= 50 ? limit : 50;
  // With a size of 50, offset 100 gives page 3. The lower bound catches negative offsets: -120 /
  // 50 + 1 is -1 and becomes page 1.
  std::int64_t page = std::max<std::int64_t>(offset / pageSize + 1, 1);
  FilesResponse files = KX_TRY(o.client.GetFiles(ctx, o.projectID, mc, ld, page, pageSize));

  std::set<std::string> wanted;
  for (const auto& r : releaseTypes) {
    // Blank entries are left out because an empty set means no filter; a stray "" would otherwise
    // make the set non-empty and exclude every file with a known release type.
    if (std::string w = strings::ToLower(strings::TrimSpaceView(r)); !w.empty()) wanted.insert(w);
  }
  VersionsResponse out;
  out.Total = files.Total;
  for (const auto& f : files.Items) {
    ContentVersion v = fileToVersion(type, o.project, f);
    if (!wanted.empty() && !wanted.contains(strings::ToLower(strings::TrimSpaceView(v.ReleaseType)))) continue;
    // Judged against the version and loader in force for this request, not the pack's record, so a
    // request that overrides the pack is marked by its own filters.
    v.Compatible = IsCompatible(type, f.GameVersions, fileLoaders(f), mc, ld);
    out.Items.push_back(std::move(v));
  }
  // Dates are ISO-8601 texts: the greatest is the newest, a missing one
  // the smallest.
  std::ranges::stable_sort(out.Items, [](const ContentVersion& a, const ContentVersion& b) {
    // Strictly greater, as the sort requires: equal dates compare false both ways and keep the
    // order of the reply.
    return strings::TrimSpaceView(a.PublishedAt) > strings::TrimSpaceView(b.PublishedAt);
  });
  return out;
}

// Turns the caller's text ids into numbers and adds the pack's version and loader. A null client
// is a failure, while a null pack just sends both blank. The pack id is not used.
Result<InstallMetaResponse> fetchInstallMeta(const Context& ctx, Client* c, const model::Modpack* pack,
                                             std::string_view /*packID*/, std::string_view projectID,
                                             std::string_view versionID, std::string_view depsMode,
                                             std::string_view worldName) {
  if (!c) return Fail("curseforge client is nil");
  std::string vid = normalizeVersionID(versionID);
  std::int64_t pid = KX_TRY(parseProjectID(projectID));
  std::int64_t fid = 0;
  // A blank version is allowed and goes out as file id 0; parsing is skipped for it so that it
  // does not count as a malformed id. A version that is given but does not parse fails the call.
  if (!strings::TrimSpace(vid).empty()) fid = KX_TRY(parseFileID(vid));
  std::string mc = pack ? pack->MinecraftVersion : "";
  std::string loader = pack ? pack->Modloader.Type : "";
  return c->GetInstallMeta(ctx, pid, fid, mc, loader, depsMode, worldName, "");
}

// Lists one file's direct dependencies. A missing pack is accepted: the file is then resolved
// without one and no row is marked as installed.
Result<std::vector<mods::DependencyItem>> Dependencies(const Context& ctx, std::string_view packID,
                                                       std::string_view projectID, std::string_view versionID,
                                                       std::string_view depsMode) {
  std::string vid = normalizeVersionID(versionID);
  Opened o = KX_TRY(openProject(ctx, projectID));
  auto pack = viewPack(packID);
  const model::Modpack* record = pack ? &pack->Modpack : nullptr;
  InstalledIndex index = BuildInstalledIndex(record);
  std::string type = definiteType(o.project);
  auto resolved = KX_TRY(resolveFile(ctx, projectID, vid, record, type));
  std::int64_t fileID = resolved.first.FileID;
  // An id named by the caller wins over the file resolveFile picked, so the list belongs to the
  // file asked for. The resolved id serves when the version is blank or not a positive number.
  if (auto named = parseFileID(vid); named && *named > 0) fileID = *named;

  auto listed = o.client.GetDependencies(ctx, o.projectID, fileID);
  std::vector<DependencyItem> deps;
  // An empty answer is checked against the install plan too, not only a failed one.
  if (listed && !listed->empty()) {
    deps = std::move(*listed);
  } else {
    // The dependencies route is the newer one; the install plan lists the
    // same dependencies where it is down.
    auto meta = fetchInstallMeta(ctx, &o.client, record, packID, strings::TrimSpace(projectID), vid, depsMode, "");
    if (meta && !meta->Dependencies.empty()) {
      deps = std::move(meta->Dependencies);
    } else if (!listed) {
      // Reached when the plan offers nothing either. The error handed back is the dependencies
      // route's, not the plan's. If that route answered with an empty list, there is no error and
      // the result is simply empty.
      return Fail(listed.error());
    }
  }

  bool all = strings::EqualFold(strings::TrimSpace(depsMode), "all");
  // Every row takes the type of the project being viewed, because the decoded items carry none of
  // their own.
  std::string rowType = normalizeCFType(o.project.Type);
  if (rowType == "unknown") rowType = "mod";
  std::vector<mods::DependencyItem> out;
  for (const auto& d : deps) {
    // Only "optional" rows depend on the mode. Embedded, incompatible and unknown relations are
    // listed in every mode, so the reader of the list has to look at Relation before treating a
    // row as something to install.
    if (normalizeDependencyRelation(d.Relation) == "optional" && !all) continue;
    // An item carries no hash or file name to compare, so the match rests on its title alone.
    // Without a pack the test stops at the null record and gives false.
    bool installed = record && ComputeInstalledState(index, true, "", "", strings::TrimSpace(d.Title)).first;
    out.push_back(dependencyItem("", rowType, installed, true, d));
  }
  return out;
}

}  // namespace kx::mine::modload::mods::curseforge
