// One CurseForge install into one pack. The proxy decides every file; the
// launcher first plans the whole dependency tree without writing anything,
// refuses the install as a whole when anything in it conflicts or does not
// fit, and otherwise walks the tree again, downloading and recording each
// file into a working copy of the record that is stored once at the end.
#include <algorithm>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

// The version is left empty because a dependency names only a project, while the mode and world
// carry over, so one setting governs the whole tree.
installRequest dependencyRequest(const installRequest& parent, std::int64_t projectID) {
  return {parent.packID, std::to_string(projectID), "", parent.depsMode, parent.world};
}

}  // namespace

// Names a file by project and file id, such as "12:345". The separator keeps 1 and 23 apart from
// 12 and 3, and two files of one project count as different.
std::string visitedKey(const InstallMetaResponse& m) {
  return Sprintf("%d:%d", m.Project.ProjectID, m.SelectedFile.FileID);
}

// "none" follows nothing, "all" also takes optional dependencies, and any other mode, the empty
// one included, leaves optional ones out. Incompatible relations are never followed. The relation
// is compared exactly, so callers normalise it first.
bool followsDependency(std::string_view depsMode, std::string_view relation) {
  std::string mode = strings::ToLower(strings::TrimSpaceView(depsMode));
  if (mode == "none" || relation == "incompatible") return false;
  return relation != "optional" || mode == "all";
}

// The first entry with a key wins, and entries without any id are all kept because they cannot be
// compared. The result is then ordered by project id as text, so "100" comes before "20" and the
// order says nothing about which item depends on which.
std::vector<resolvedEntry> dedupeResolved(std::vector<resolvedEntry> in) {
  std::set<std::string> seen;
  std::vector<resolvedEntry> out;
  for (auto& e : in) {
    std::string key;
    if (e.meta) {
      key = visitedKey(*e.meta);
    } else if (!e.item.ProjectID.empty() || !e.item.VersionID.empty()) {
      key = e.item.ProjectID + ":" + e.item.VersionID;
    }
    if (!key.empty() && !seen.insert(key).second) continue;
    out.push_back(std::move(e));
  }
  std::ranges::stable_sort(out, [](const resolvedEntry& a, const resolvedEntry& b) {
    return a.item.ProjectID < b.item.ProjectID;
  });
  return out;
}

// Plans one item and what it needs, passing entries, warnings and conflicts up to the caller.
// Problems are gathered rather than returned as errors, so one plan can name them all; an error
// means that a lookup itself failed.
Result<planPart> collectPlan(const Context& ctx, const planWalk& w, const installRequest& req,
                             std::string_view relation) {
  InstallMetaResponse m = KX_TRY(fetchInstallMeta(ctx, w.client, w.pack, req.packID, req.projectID, req.versionID,
                                                  req.depsMode, req.world));
  planPart part;
  // The file id is known only from the reply, so the check comes after the fetch. Marking the item
  // before going into its dependencies ends cycles: when A needs B and B needs A, the second visit
  // to A returns an empty part.
  if (!w.visited->insert(visitedKey(m)).second) return part;
  for (const auto& dep : m.Dependencies) {
    std::string rel = normalizeDependencyRelation(dep.Relation);
    if (!followsDependency(req.depsMode, rel)) continue;
    planPart sub = KX_TRY(collectPlan(ctx, w, dependencyRequest(req, dep.ProjectID), rel));
    std::ranges::move(sub.entries, std::back_inserter(part.entries));
    std::ranges::move(sub.warnings, std::back_inserter(part.warnings));
    std::ranges::move(sub.conflicts, std::back_inserter(part.conflicts));
  }
  InstallPlanItem item = KX_TRY(BuildInstallPlanFromInstallMeta(w.packDir, *w.index, w.pack, &m, relation, req.world));
  std::string title = chooseTitle(m), reason = strings::TrimSpace(item.Reason);
  // A "reject" is worded as a warning but still blocks the install, since BuildInstallPlan also
  // looks at the actions of the items. A skip is mentioned only for an optional item with a
  // reason.
  if (item.Action == "conflict") {
    part.conflicts.push_back(Sprintf("%s: %s", title, reason));
  } else if (item.Action == "reject") {
    part.warnings.push_back(Sprintf("incompatible content skipped: %s (%s)", title, reason));
  } else if (item.Action == "skip" && !reason.empty() && item.Relation == "optional") {
    part.warnings.push_back(Sprintf("optional dependency skipped: %s (%s)", title, reason));
  }
  // The title and reason were copied out above, as m and item are moved from here.
  part.entries.push_back({std::move(m), std::string(relation), std::move(item)});
  part.entries = dedupeResolved(std::move(part.entries));
  return part;
}

Result<InstallPlan> BuildInstallPlan(const Context& ctx, std::string_view packID, std::string_view projectID,
                                     std::string_view versionID, std::string_view depsMode, std::string_view world) {
  Client c = KX_TRY(newAuthedClient());
  Pack pack = KX_TRY(GetPack(packID));
  KX_CHECK(EnsurePackDirs(pack.Folder));
  InstalledIndex index = BuildInstalledIndex(&pack.Modpack);
  std::set<std::string> visited;
  // The walk holds plain pointers to these locals, so it must not outlive this call. The visited
  // set is shared by all levels, which is why a dependency reached by two paths is planned once.
  planWalk w{&c, pack.Folder, &index, &pack.Modpack, &visited};
  installRequest req{std::string(packID), std::string(projectID), std::string(versionID), std::string(depsMode),
                     std::string(world)};
  planPart part = KX_TRY(collectPlan(ctx, w, req, "root"));
  InstallPlan plan;
  for (auto& e : part.entries) plan.Items.push_back(std::move(e.item));
  plan.Warnings = dedupeStrings(part.warnings);
  plan.Conflicts = dedupeStrings(part.conflicts);
  // Both tests are needed: a rejected item leaves Conflicts empty, yet must make CanInstall false.
  plan.CanInstall = plan.Conflicts.empty() && std::ranges::none_of(plan.Items, [](const InstallPlanItem& i) {
                      return i.Action == "conflict" || i.Action == "reject";
                    });
  return plan;
}

// Even when the plan offers no lines of its own, the message still names the pack's game version
// and loader.
std::string refusalMessage(const InstallPlan& plan, const model::Modpack& pack) {
  Strings lines = PlanRefusalLines(plan);
  std::string mc = strings::TrimSpace(pack.MinecraftVersion), loader = strings::TrimSpace(pack.Modloader.Type);
  if (lines.empty()) return Sprintf("cannot install curseforge content (pack mc=%q loader=%q)", mc, loader);
  return Sprintf("cannot install curseforge content (pack mc=%q loader=%q): %s", mc, loader,
                 strings::Join(lines, " | "));
}

// Installs one item after its dependencies, so a failing dependency stops the walk before the item
// that needs it is downloaded. The visited set must be a fresh one: with the set used for
// planning, every item would look done already.
Status installRecursive(const Context& ctx, const installSink& s, std::set<std::string>& visited,
                        const installRequest& req, std::string_view relation) {
  InstallMetaResponse m = KX_TRY(fetchInstallMeta(ctx, s.client, &s.pack, req.packID, req.projectID, req.versionID,
                                                  req.depsMode, req.world));
  if (!visited.insert(visitedKey(m)).second) return Ok();
  // Against the working record: what this walk installed already counts.
  InstalledIndex index = BuildInstalledIndex(&s.pack);
  InstallPlanItem item = KX_TRY(BuildInstallPlanFromInstallMeta(s.packDir, index, &s.pack, &m, relation, req.world));
  // A skipped item ends its branch here, before its dependencies are looked at, whereas
  // collectPlan goes through the dependencies first and judges the item afterwards.
  if (item.Action == "skip") return Ok();
  if (item.Action == "conflict") return Fail(PlanItemRefusalLine(item));
  // In this walk a "reject" may pass only for the root, and only when the caller named its
  // version; dependencyRequest leaves the version empty. A "conflict" has already stopped the walk
  // for any item.
  bool pinnedRoot = relation == "root" && !strings::TrimSpace(req.versionID).empty();
  if (item.Action == "reject" && !pinnedRoot) return Fail(PlanItemRefusalLine(item));
  for (const auto& dep : m.Dependencies) {
    std::string rel = normalizeDependencyRelation(dep.Relation);
    if (!followsDependency(req.depsMode, rel)) continue;
    KX_CHECK(installRecursive(ctx, s, visited, dependencyRequest(req, dep.ProjectID), rel));
  }
  return applyInstallMeta(ctx, s, std::move(m), relation, req.world);
}

// Takes the meta by value because the missing download address is filled into it. That happens
// before the split, as each of the three ways downloads SelectedFile. Content marked as both map
// and modpack is handled as a map.
Status applyInstallMeta(const Context& ctx, const installSink& s, InstallMetaResponse m, std::string_view relation,
                        std::string_view world) {
  std::string kind = contentKind(m);
  KX_CHECK(ensureDownloadURL(ctx, s.client, &m.SelectedFile));
  if (m.InstallHints.IsMap || kind == "map") return installMapMeta(ctx, s, m, relation, world);
  if (m.InstallHints.IsModpack || kind == "modpack") return installModpackMeta(ctx, s, m, relation, world);
  return installFileMeta(ctx, s, m, relation, world);
}

Status installFileMeta(const Context& ctx, const installSink& s, const InstallMetaResponse& m,
                       std::string_view relation, std::string_view world) {
  const FileItem& f = m.SelectedFile;
  std::string target = ResolveTargetPath(s.packDir, &m, world);
  KX_CHECK(downloadSelectedFile(s.dl, ctx, target, hashTypeFor(f), hashValueFor(f), f.FileLength, f,
                                "CurseForge install", s.pack.PackID));
  // Unlike for a map or a modpack archive, a file that cannot be hashed is an error here, not an
  // empty hash in the record.
  std::string sha = KX_TRY(FileSHA256(target));
  std::string kind = contentKind(m);
  // Left unset, the choice falls to ToModelFile. Resource packs and shader packs are marked not
  // required, and so is a data pack without a world: a world of "  " gives false, while "Base"
  // leaves it unset.
  std::optional<bool> required;
  if (kind == "resourcepack" || kind == "shaderpack" || (kind == "datapack" && strings::TrimSpace(world).empty())) {
    required = false;
  }
  UpsertFile(&s.pack, ToModelFile(s.packDir, m, target, sha, relation, required));
  return Ok();
}

// Must run under the pack's install lock, which Install takes: the record is read at the start and
// stored at the end, and a change made in between could be lost.
Result<Strings> installUnlocked(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                std::string_view projectID, std::string_view versionID, std::string_view depsMode,
                                std::string_view world) {
  InstallDownloadSession session(dl);
  std::string vid = normalizeVersionID(versionID);
  Client c = KX_TRY(newAuthedClient());
  Pack pack = KX_TRY(GetPack(packID));
  KX_CHECK(EnsurePackDirs(pack.Folder));
  InstallPlan plan = KX_TRY(BuildInstallPlan(ctx, packID, projectID, vid, depsMode, world));
  KX_CHECK(EnsureInstallPlanAllowedForPack(&plan, pack.Modpack));
  if (!plan.CanInstall) return Fail(refusalMessage(plan, pack.Modpack));
  // The sink refers to this copy, so each recorded file shows up in it at once and counts for the
  // items that follow. The stored record is not touched until the whole walk has succeeded.
  model::Modpack working = pack.Modpack;
  Strings warnings;
  std::set<std::string> visited;
  installSink sink{dl, &c, pack.Folder, working, &warnings};
  installRequest req{std::string(packID), std::string(projectID), vid, std::string(depsMode), std::string(world)};
  KX_CHECK(installRecursive(ctx, sink, visited, req, "root"));
  // The copy is moved away here, so neither it nor the sink may be used for the pack afterwards.
  KX_CHECK(UpdateAndSync(ctx, pack.Folder, std::move(working)));
  // These are the optional modpack files that were passed over; the plan's own warnings are not
  // among them.
  return dedupeStrings(warnings);
}

Result<Strings> Install(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                        std::string_view projectID, std::string_view versionID, std::string_view depsMode,
                        std::string_view world) {
  // The lock's callback can return only a Status, so the real result travels through this
  // variable. The callback itself returns Ok even when the install fails; an error from the lock
  // call leaves before the empty optional could be read.
  std::optional<Result<Strings>> out;
  KX_CHECK(WithPackInstallLock(packID, [&]() -> Status {
    out = installUnlocked(dl, ctx, packID, projectID, versionID, depsMode, world);
    return Ok();
  }));
  return std::move(*out);
}

}  // namespace kx::mine::modload::mods::curseforge
