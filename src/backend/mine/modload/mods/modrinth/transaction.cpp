// One Modrinth install into one pack: plan, refuse as a whole or walk the
// project and its dependencies again, download each file with its SHA-1
// checked, and store the pack record once at the end.
#include <map>
#include <set>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

namespace {


// What one install has learned so far, shared by the whole walk. Project IDs are the keys
// throughout: installed holds those already in the pack or added by this walk, blocked maps an ID
// to the reason it must stay out, and names supplies titles for messages.
struct modrinthInstallAccum {
  Strings warnings;
  std::vector<SkippedMod> skipped;
  std::set<std::string> installed;
  std::map<std::string, std::string> blocked;
  std::map<std::string, std::string> names;

  // Without this step the walk would know only its own installs and would miss a new mod that
  // declares one already in the pack incompatible.
  void preloadFromPack(const model::Modpack& pack) {
    for (const auto& f : pack.Files) {
      if (!strings::EqualFold(strings::TrimSpace(f.Source), "modrinth")) continue;
      std::string id = strings::TrimSpace(f.ProjectID);
      // Records without a project ID can still be matched if their address carries one, as in
      // "/data/AAA/versions/BBB/x.jar".
      if (id.empty()) id = modrinthIDsFromURL(f.URL).first;
      if (id.empty()) continue;
      installed.insert(id);
      if (std::string n = strings::TrimSpace(f.Name); !n.empty()) names[id] = n;
    }
  }
};

// Copied for each dependency with a new relation, while visited and acc stay shared through the
// pointers.
struct installWalk {
  std::string mode, relation, world;
  std::set<std::string>* visited;
  modrinthInstallAccum* acc;
};

// Holds references only, so everything named here must outlive the walk. The pack is the working
// copy that the install functions change.
struct installTarget {
  downloader::Manager& dl;
  const Context& ctx;
  const std::string& packDir;
  model::Modpack& pack;
};

// Downloads, hashes, then records. A failure in the first two steps returns before the pack is
// touched, so the record does not list a file that was not obtained.
Status installSingleFile(const installTarget& t, const Project& p, const Version& v, const std::string& c,
                         const VersionFile& file, std::string_view relation, std::string_view world) {
  std::string target = ComputeInstallTarget(t.packDir, c, file.Filename, world);
  KX_CHECK(DownloadFileWithURLs(t.dl, t.ctx, downloadURLCandidates(file.URL, true), target, "sha1",
                                file.Hashes.SHA1, file.Size, {"modrinth", "Modrinth install", t.pack.PackID}));
  // Modrinth's SHA-1 checks the download; the record keeps a SHA-256 computed from the file on
  // disk.
  std::string sha = KX_TRY(FileSHA256(target));
  bool required = relation == "root" || relation == "required";
  // Resource packs and shader packs are never marked required, even as the root. A datapack is
  // only when a world was named: a root datapack with a blank world ends up optional.
  if (c == "resourcepack" || c == "shaderpack") required = false;
  if (c == "datapack") required = required && !strings::TrimSpace(world).empty();
  model::File f;
  f.Type = c;
  f.IconURL = p.IconURL ? strings::TrimSpace(*p.IconURL) : "";
  f.Name = strings::TrimSpace(p.Title);
  f.Description = strings::TrimSpace(p.Description);
  f.Version = strings::TrimSpace(v.VersionNumber);
  f.Path = RelativeToPack(t.packDir, target);
  f.SHA256 = sha;
  f.Size = file.Size;
  f.Source = "modrinth";
  // The canonical address is stored, so the record does not depend on which mirror served the
  // file.
  f.URL = CanonicalDownloadURL(file.URL);
  f.Required = required;
  f.ProjectID = strings::TrimSpace(p.ID);
  f.VersionID = strings::TrimSpace(v.ID);
  f.Side = sideFromEnv(p.ClientSide, p.ServerSide);
  // Changes the working copy in memory only; installUnlocked stores it once the whole walk is
  // done.
  UpsertFile(&t.pack, std::move(f));
  return Ok();
}

// The order matters: check for a block, resolve, test compatibility, check declared conflicts,
// record new blocks, install dependencies, then this project's own file. Ok can also mean "left
// out": a skipped dependency reports through acc and lets its parent go on. An error at any depth
// ends the whole install.
Status installRecursive(const installTarget& t, std::string_view projectID, std::string_view versionID,
                        const installWalk& w) {
  modrinthInstallAccum& acc = *w.acc;
  std::string pid = strings::TrimSpace(projectID);
  if (!pid.empty()) {
    // Tested before any request is made. A blocked root is an error, a blocked dependency only a
    // warning and a skipped entry.
    if (auto it = acc.blocked.find(pid); it != acc.blocked.end()) {
      std::string label = acc.names.contains(pid) ? acc.names[pid] : pid;
      if (w.relation == "root") {
        return Fail(Sprintf("cannot install %s: blocked by another mod in this transaction (%s)", label, it->second));
      }
      acc.warnings.push_back(Sprintf("dependency skipped to avoid conflict: %s — %s", label, it->second));
      acc.skipped.push_back({pid, label, "skipped to avoid conflict: " + it->second});
      return Ok();
    }
  }
  Project project = KX_TRY(getProject(t.ctx, projectID));
  if (pid.empty()) pid = strings::TrimSpace(project.ID);
  if (std::string title = strings::TrimSpace(project.Title); !title.empty()) acc.names[pid] = title;
  // Uses the same kind of call as the plan, but with the working copy, which already holds what
  // this walk has added.
  Resolution res = KX_TRY(ResolveVersionForModrinthInstall(t.ctx, projectID, versionID, &t.pack,
                                                           inferProjectContentType(&project, nullptr),
                                                           w.relation != "root"));
  acc.warnings.insert(acc.warnings.end(), res.warnings.begin(), res.warnings.end());
  // Same split as in the plan: the root fails, an optional dependency is only warned about, and
  // any other is listed as skipped.
  if (res.skip) {
    std::string label = strings::TrimSpace(project.Title);
    if (label.empty()) label = strings::TrimSpace(res.skip->ProjectID);
    const std::string& reason = res.skip->Reason;
    if (w.relation == "optional") {
      acc.warnings.push_back(
          Sprintf("optional dependency not installed (not available for this pack): %s — %s", label, reason));
      return Ok();
    }
    if (w.relation == "root") return Fail(Sprintf("cannot install %s: %s", label, reason));
    acc.skipped.push_back(*res.skip);
    acc.warnings.push_back(
        Sprintf("skipped required dependency: %s — %s (install manually if needed)", label, reason));
    return Ok();
  }
  if (!res.version) return Fail(Sprintf("modrinth: no version for project %q", std::string(projectID)));
  const Version& version = *res.version;
  // Marked before the dependencies are visited, so a cycle that returns to the same version stops
  // here, and a dependency shared by two mods is installed once.
  if (!w.visited->insert(strings::TrimSpace(project.ID) + ":" + strings::TrimSpace(version.ID)).second) return Ok();
  std::string c = inferProjectContentType(&project, &version);
  const model::Modpack& pack = t.pack;
  bool compatible =
      IsCompatible(c, version.GameVersions, version.Loaders, pack.MinecraftVersion, pack.Modloader.Type) ||
      res.relaxed;
  if (!compatible) {
    // No message is added here, because the plan has its own warning for this case and those are
    // merged into the outcome.
    if (w.relation == "optional") return Ok();
    std::string label = strings::TrimSpace(project.Title);
    if (label.empty()) label = strings::TrimSpace(project.ID);
    std::string why =
        ExplainCompatibilityIssue(c, version.GameVersions, version.Loaders, pack.MinecraftVersion, pack.Modloader.Type);
    if (w.relation == "root") return Fail(Sprintf("%s (%s): %s", label, c, why));
    return Fail(Sprintf("dependency %s (versionId=%q): %s", label, std::string(versionID), why));
  }
  std::string J = strings::TrimSpace(project.Title);
  if (J.empty()) J = pid;
  // Looks backwards, at what is already in the pack or was installed earlier in this walk. It must
  // come before the dependencies, or they would be downloaded for a project that is then left out.
  for (const auto& dep : version.Dependencies) {
    std::string L = strings::TrimSpace(dep.ProjectID);
    if (relationOf(dep) != "incompatible" || L.empty() || !acc.installed.contains(L)) continue;
    std::string K = "conflicts with already-installed " + (acc.names.contains(L) ? acc.names[L] : L) + " (" + L + ")";
    acc.skipped.push_back({pid, J, K});
    acc.warnings.push_back(
        Sprintf("skipped %s: %s — install manually only if you remove the conflicting mod first", J, K));
    if (w.relation == "root") {
      return Fail(Sprintf("cannot install %s: %s. Remove the conflicting mod first or pick another file.", J, K));
    }
    return Ok();
  }
  // Looks forwards: whatever this project declares incompatible is barred from the rest of the
  // walk, its own dependencies included. An existing reason is kept, so the first mod to declare
  // it is the one named.
  for (const auto& dep : version.Dependencies) {
    std::string L = strings::TrimSpace(dep.ProjectID);
    if (relationOf(dep) == "incompatible" && !L.empty() && !acc.blocked.contains(L)) {
      acc.blocked[L] = "declared incompatible by " + J;
    }
  }
  if (w.mode != "none") {
    for (const auto& dep : version.Dependencies) {
      std::string r = relationOf(dep);
      // The same filter as in the plan, so the walk does not bring in a kind of dependency that
      // the plan left out.
      if (r == "incompatible" || r == "embedded" || (r == "optional" && w.mode != "all")) continue;
      std::string depVersion = strings::TrimSpace(dep.VersionID.value_or(""));
      installWalk sub = w;
      sub.relation = r;
      // The error is wrapped at each level, so the final text shows the chain of dependencies down
      // to the one that failed.
      if (auto st = installRecursive(t, dep.ProjectID, depVersion, sub); !st) {
        return Fail(Errorf("dependency %s (versionId=%q): %w", strings::TrimSpace(dep.ProjectID), depVersion, st.error()));
      }
    }
  }
  const VersionFile* file = PrimaryFile(version);
  if (!file) return Fail(Sprintf("modrinth version %s has no primary file", version.ID));
  // Modpacks and maps have installers of their own; everything else, including datapacks and
  // "unknown", is stored as a single file.
  Status st = c == "modpack" ? installMrpack(t.dl, t.ctx, t.packDir, t.pack, project, version, w.relation, *file)
              : c == "map"   ? installMap(t.dl, t.ctx, t.packDir, t.pack, project, version, w.world, *file, w.relation)
                             : installSingleFile(t, project, version, c, *file, w.relation, w.world);
  // Set only on success, so later conflict checks do not count a project whose install failed.
  if (st && !pid.empty()) acc.installed.insert(pid);
  return st;
}

// Names the pack's game version and loader next to the refusal lines, so the user can see what the
// content was judged against.
std::string refusalText(const InstallPlan& plan, const model::Modpack& pack) {
  Strings parts = PlanRefusalLines(plan);
  return Sprintf("cannot install requested content (pack mc=%q loader=%q): %s", strings::TrimSpace(pack.MinecraftVersion),
                 strings::TrimSpace(pack.Modloader.Type), strings::Join(parts, " | "));
}

// Must run inside the pack's install lock, as Install arranges: it reads the record, plans,
// downloads and writes back, and another install in between would be overwritten by the final
// store.
Result<ModrinthInstallOutcome> installUnlocked(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                               std::string_view projectID, std::string_view versionID,
                                               std::string_view mode, std::string_view world) {
  InstallDownloadSession session(dl);
  Pack pack = KX_TRY(GetPack(packID));
  KX_CHECK(EnsurePackDirs(pack.Folder));
  InstallPlan plan = KX_TRY(BuildInstallPlan(ctx, packID, projectID, versionID, mode, world));
  KX_CHECK(EnsureInstallPlanAllowedForPack(&plan, pack.Modpack));
  // The plan is refused as a whole before any download starts, so one rejected dependency does not
  // leave the others half installed.
  if (!plan.CanInstall) return Fail(refusalText(plan, pack.Modpack));
  std::set<std::string> visited;
  // The walk edits this copy. Any failure returns before UpdateAndSync, so the stored record keeps
  // its earlier content.
  model::Modpack working = pack.Modpack;
  modrinthInstallAccum acc;
  acc.preloadFromPack(working);
  installWalk walk{parseDepsMode(mode), "root", strings::TrimSpace(world), &visited, &acc};
  installTarget target{dl, ctx, pack.Folder, working};
  KX_CHECK(installRecursive(target, projectID, versionID, walk));
  KX_CHECK(UpdateAndSync(ctx, pack.Folder, working));
  ModrinthInstallOutcome out;
  out.OK = true;
  // The plan and the walk resolve the same projects and repeat many of the same texts, so both
  // lists are joined and then cleaned of duplicates.
  Strings warnings = plan.Warnings;
  warnings.insert(warnings.end(), acc.warnings.begin(), acc.warnings.end());
  out.Warnings = dedupeStrings(warnings);
  auto skipped = plan.Skipped;
  skipped.insert(skipped.end(), acc.skipped.begin(), acc.skipped.end());
  out.Skipped = dedupeSkippedMods(skipped);
  // One notice at most: skipped dependencies take precedence over warnings, as they may need
  // action from the user.
  if (!out.Skipped.empty()) {
    out.Notice = "Some dependencies were not auto-installed. Install the listed items manually if the game requires them.";
  } else if (!out.Warnings.empty()) {
    out.Notice = "Some files were chosen with relaxed version rules (e.g. beta/alpha or alternate MC). If something "
                 "breaks, select another file on Modrinth.";
  }
  return out;
}

}  // namespace

// The lambda always returns Ok and leaves the real result in out, so st speaks only for the lock.
// An install that failed is therefore handed back through out with its own error.
Result<ModrinthInstallOutcome> Install(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                       std::string_view projectID, std::string_view versionID,
                                       std::string_view mode, std::string_view world) {
  std::optional<Result<ModrinthInstallOutcome>> out;
  Status st = WithPackInstallLock(packID, [&]() -> Status {
    out = installUnlocked(dl, ctx, packID, projectID, versionID, mode, world);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return std::move(*out);
}

// The input may be a version ID or a project ID or slug. It is tried as a version first, which
// pins that exact version; as a project, the version is left empty for the resolver to choose.
Result<ModrinthInstallOutcome> InstallByInput(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                                              std::string_view input, std::string_view mode) {
  std::string in = strings::TrimSpace(input);
  if (in.empty()) return Fail("modrinth input id is required");
  std::string pack = strings::TrimSpace(packID), m = strings::TrimSpace(mode);
  auto v = getVersion(ctx, in);
  if (v && !strings::TrimSpace(v->ProjectID).empty()) return Install(dl, ctx, pack, strings::TrimSpace(v->ProjectID), strings::TrimSpace(v->ID), m, "");
  // Only a 404 means "not a version" and leads on to the project lookup. Other failures are
  // returned, so that a network fault is not reported as an unknown project.
  if (!v && APIStatus(v.error()) != 404) return Fail(v.error());
  Project p = KX_TRY(getProject(ctx, in));
  return Install(dl, ctx, pack, strings::TrimSpace(p.ID), "", m, "");
}

}  // namespace kx::mine::modload::mods::modrinth
