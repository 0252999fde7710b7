// A Modrinth project's details and dependency list, seen from a pack.
#include <map>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

namespace {


// The pack a view is built for; none when the id names no pack.
std::optional<Pack> viewPack(std::string_view packID) {
  if (strings::TrimSpace(packID).empty()) return std::nullopt;
  auto p = GetPack(strings::TrimSpace(packID));
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

// Lists what the resolved version depends on, in that version's order. Without a pack the
// best-ranked version is used and each dependency counts as compatible.
Result<std::vector<DependencyItem>> Dependencies(const Context& ctx, std::string_view packID,
                                                 std::string_view projectID, std::string_view versionID,
                                                 std::string_view mode) {
  auto pack = viewPack(packID);
  // Points into the local pack, which has to outlive every use of record below.
  const model::Modpack* record = pack ? &pack->Modpack : nullptr;
  InstalledIndex index = BuildInstalledIndex(record);
  Project project = KX_TRY(getProject(ctx, projectID));
  std::string c = projectTypeToContentType(project.ProjectType);
  Version version = KX_TRY(resolveVersion(ctx, projectID, versionID, record, c));
  // Fetched in one request to spare a getProject call for each dependency. If it fails the map
  // stays empty and the loop loads projects singly.
  std::map<std::string, Project> known;
  if (auto deps = getProjectDependencies(ctx, projectID)) {
    for (auto& p : deps->Projects) known[strings::TrimSpace(p.ID)] = std::move(p);
  }
  bool all = strings::EqualFold(strings::TrimSpace(mode), "all");
  std::vector<DependencyItem> out;
  for (const auto& dep : version.Dependencies) {
    std::string r = relationOf(dep);
    // Incompatible relations are left out in every mode; optional ones appear only when mode is
    // "all".
    if (r == "incompatible" || (r == "optional" && !all)) continue;
    std::optional<Project> p;
    if (auto it = known.find(strings::TrimSpace(dep.ProjectID)); it != known.end()) {
      // Copied rather than moved, as a later dependency may name the same project.
      p = it->second;
    } else if (auto got = getProject(ctx, dep.ProjectID)) {
      p = std::move(*got);
    } else {
      // A dependency whose project can't be loaded is dropped, so one bad entry doesn't cost the
      // whole list.
      continue;
    }
    // Judged from the game versions and loaders of the project as a whole, not from one of its
    // versions.
    bool compatible = !record || IsCompatible(projectTypeToContentType(p->ProjectType), p->GameVersions, p->Loaders,
                                              record->MinecraftVersion, record->Modloader.Type);
    // No file is known at this point, so the project title is what gets matched against the
    // installed index.
    bool installed = ComputeInstalledState(index, compatible, "", "", strings::TrimSpace(p->Title)).first;
    out.push_back(mapDependencyToItem(*p, strings::TrimSpace(dep.VersionID.value_or("")), r, installed, compatible));
  }
  return out;
}

// Only a failed project request makes this fail. Authors, versions, the chosen version and
// dependencies each fall back to something emptier, so the page can still open.
Result<ContentDetails> Details(const Context& ctx, std::string_view packID, std::string_view projectID,
                               std::string_view versionID) {
  Project project = KX_TRY(getProject(ctx, projectID));
  Strings authors;
  if (auto members = getTeamMembers(ctx, project.Team)) {
    for (const auto& m : *members) {
      std::string n = strings::TrimSpace(m.User.Name);
      // Members without a display name are listed by username, and those with neither are left
      // out.
      if (n.empty()) n = strings::TrimSpace(m.User.Username);
      if (!n.empty()) authors.push_back(std::move(n));
    }
  }
  std::string author = strings::Join(authors, ", ");
  auto pack = viewPack(packID);
  // With no pack there is nothing to compare with, so versions and dependencies stay empty, the
  // state is "unknown" and the requested version ID is echoed back.
  if (!pack) {
    auto d = *mapProjectToDetails(&project, author, {}, {}, false, "unknown");
    d.VersionID = strings::TrimSpace(versionID);
    return d;
  }
  const model::Modpack& record = pack->Modpack;
  std::string c = inferProjectContentType(&project, nullptr);
  std::vector<ContentVersion> versions;
  if (auto fitting = compatibleVersions(ctx, projectID, &record, c)) {
    for (const auto& v : *fitting) versions.push_back(mapVersionToContentVersion(c, v));
  }
  InstalledIndex index = BuildInstalledIndex(&record);
  std::string vid = strings::TrimSpace(versionID);
  // Project-wide values stand in until a version is known. If none can be resolved, the title
  // serves as file name and the target stays empty.
  std::string fileName = strings::TrimSpace(project.Title);
  Strings games = project.GameVersions, loaders = project.Loaders;
  std::string target;
  auto chosen = resolveVersion(ctx, projectID, versionID, &record, c);
  // The requested version couldn't be resolved, so the best compatible one is shown in its place,
  // and its ID is what the details report.
  if (!chosen && !versions.empty()) {
    const ContentVersion& first = versions.front();
    vid = strings::TrimSpace(first.ID);
    fileName = first.FileName;
    target = ComputeInstallTarget(pack->Folder, c, fileName, "");
    games = first.MinecraftVersions;
    loaders = first.Loaders;
  }
  if (chosen) {
    vid = strings::TrimSpace(chosen->ID);
    games = chosen->GameVersions;
    loaders = chosen->Loaders;
    // A version without a primary file keeps the project title as file name and an empty target.
    if (const VersionFile* f = PrimaryFile(*chosen)) {
      fileName = strings::TrimSpace(f->Filename);
      target = ComputeInstallTarget(pack->Folder, c, f->Filename, "");
    }
  }
  bool compatible = IsCompatible(c, games, loaders, record.MinecraftVersion, record.Modloader.Type);
  CatalogEntry entry{.Provider = "modrinth",
                     .ProjectID = strings::TrimSpace(project.ID),
                     .Title = strings::TrimSpace(project.Title),
                     .Slug = strings::TrimSpace(project.Slug),
                     .IconURL = "",
                     .Type = c,
                     .SHA256 = "",
                     .TargetPath = RelativeToPack(pack->Folder, target),
                     .FileName = fileName};
  bool installed = false;
  std::string state;
  // Three lookups in turn: the catalog entry, then target path and file name, then the project
  // title. The first that finds an installed copy decides.
  if (FindInstalledForCatalogEntry(index, entry)) {
    installed = true;
    state = "installed";
  } else {
    auto first = ComputeInstalledState(index, compatible, "", entry.TargetPath, fileName);
    state = first.second;
    if (!first.first) {
      auto second = ComputeInstalledState(index, compatible, "", "", strings::TrimSpace(project.Title));
      // The title lookup replaces the state only when it finds something; otherwise the state from
      // the path lookup stands.
      if (second.first) std::tie(installed, state) = second;
    } else {
      installed = true;
    }
  }
  // Gets the caller's versionID and resolves it again itself. An error there leaves the list
  // empty.
  std::vector<DependencyItem> deps = Dependencies(ctx, packID, projectID, versionID, "required").value_or(
      std::vector<DependencyItem>{});
  auto d = *mapProjectToDetails(&project, author, std::move(versions), std::move(deps), installed, state);
  d.VersionID = vid;
  return d;
}

}  // namespace kx::mine::modload::mods::modrinth
