// The install plan: the project and its dependencies, each resolved to one
// version and judged against the pack, before anything is downloaded; and
// the rules the plan, the install walk and the archive installer share.
#include <algorithm>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

namespace {


template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The two tests on a primary file shared by both branches of the inference.
std::string fileKind(const Version& v) {
  const VersionFile* f = PrimaryFile(v);
  std::string n = f ? strings::ToLower(strings::TrimSpaceView(f->Filename)) : "";
  // Loaders are joined so that one substring search covers them all: "fabric,datapack" matches.
  // The loader names are searched as they stand, while the file name was lower-cased first.
  if (strings::Contains(strings::Join(v.Loaders, ","), "datapack") || strings::Contains(n, "datapack")) {
    return "datapack";
  }
  // A zip counts as a map only when the version names no loader. With a loader present the answer
  // is empty, and the caller keeps what it knew.
  if (strings::HasSuffix(n, ".zip") && v.Loaders.empty()) return "map";
  return "";
}

}  // namespace

// Folds the accepted spellings into "all", "none" or "required". An empty or unknown mode becomes
// "required", so the walks only need to compare against these three words.
std::string parseDepsMode(std::string_view mode) {
  std::string m = strings::ToLower(strings::TrimSpaceView(mode));
  if (m == "all" || m == "optional" || m == "required+optional") return "all";
  if (m == "none") return "none";
  return "required";
}

// A dependency with a blank type counts as required. Other words pass through lower-cased, so
// callers can compare them directly.
std::string relationOf(const VersionDependency& d) {
  std::string r = strings::ToLower(strings::TrimSpaceView(d.DependencyType));
  return r.empty() ? "required" : r;
}

// The project type is trusted first, and the file can overrule it only for a mod or a datapack. A
// "mod" whose primary file is "x-datapack.zip" becomes "datapack"; a "mod" with a plain zip and no
// loaders becomes "map". With a null version only the project type speaks, which is how both walks
// call it before a version is chosen.
std::string inferProjectContentType(const Project* p, const Version* v) {
  std::string t = p ? projectTypeToContentType(p->ProjectType) : "unknown";
  if (t != "unknown") {
    if (!v || v->Files.empty() || t == "resourcepack" || t == "shaderpack" || t == "modpack") return t;
    std::string k = fileKind(*v);
    return k.empty() ? t : k;
  }
  if (!v || v->Files.empty()) return "unknown";
  // PrimaryFile cannot be null here, because a version without files has already returned above.
  if (strings::HasSuffix(strings::ToLower(strings::TrimSpaceView(PrimaryFile(*v)->Filename)), ".mrpack")) {
    return "modpack";
  }
  std::string k = fileKind(*v);
  return k.empty() ? "unknown" : k;
}

// Only the word "unsupported" decides a side: client "required" with server "unsupported" gives
// "client". Any other pairing gives "both", except two empty inputs, which give an empty side.
std::string sideFromEnv(std::string_view client, std::string_view server) {
  bool clientOff = strings::EqualFold(strings::TrimSpaceView(client), "unsupported");
  bool serverOff = strings::EqualFold(strings::TrimSpaceView(server), "unsupported");
  if (serverOff && !clientOff) return "client";
  if (clientOff && !serverOff) return "server";
  return client.empty() && server.empty() ? "" : "both";
}

// Reads the IDs out of a CDN path: "/data/AAA/versions/BBB/x.jar" splits into AAA, versions, BBB
// and x.jar, giving {AAA, BBB}. Without the "versions" piece only the project ID is returned, and
// without "/data/" both are empty.
std::pair<std::string, std::string> modrinthIDsFromURL(std::string_view url) {
  std::string_view u = strings::TrimSpaceView(url);
  auto at = u.find("/data/");
  if (at == std::string_view::npos) return {};
  // Six is the length of "/data/", so the first piece is the project ID itself.
  auto pieces = strings::Split(u.substr(at + 6), "/");
  std::string pid = strings::TrimSpace(pieces[0]);
  if (pid.empty()) return {};
  std::string vid = pieces.size() >= 3 && pieces[1] == "versions" ? strings::TrimSpace(pieces[2]) : "";
  return {pid, vid};
}

// Trims, drops blanks and keeps the first of each text in its original order, so messages stay in
// the order they arose. The search is linear, which suits short lists.
Strings dedupeStrings(const Strings& in) {
  Strings out;
  for (const auto& s : in) {
    std::string t = strings::TrimSpace(s);
    if (!t.empty() && std::ranges::find(out, t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// One entry per project: the first reason recorded wins, and an entry with a blank project ID is
// dropped.
std::vector<SkippedMod> dedupeSkippedMods(const std::vector<SkippedMod>& in) {
  std::vector<SkippedMod> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    std::string id = strings::TrimSpace(s.ProjectID);
    if (!id.empty() && seen.insert(id).second) out.push_back(s);
  }
  return out;
}

// The key is project and version together, so two versions of one project both stay. Entries with
// neither ID cannot be told apart and are all kept.
std::vector<resolvedInstall> dedupeResolved(std::vector<resolvedInstall> in) {
  std::vector<resolvedInstall> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& r : in) {
    std::pair key{strings::TrimSpace(r.project.ID), strings::TrimSpace(r.version.ID)};
    if (key.first.empty() && key.second.empty()) {
      out.push_back(std::move(r));
    } else if (seen.insert(key).second) {
      out.push_back(std::move(r));
    }
  }
  std::ranges::stable_sort(out, [](const resolvedInstall& a, const resolvedInstall& b) {
    if (a.relation != b.relation) {
      // The root compares after any other relation, so dependencies are listed ahead of the
      // project that needs them.
      if ((a.relation == "root") != (b.relation == "root")) return b.relation == "root";
      return false;
    }
    return strings::TrimSpace(a.project.ID) < strings::TrimSpace(b.project.ID);
  });
  return out;
}

// Works depth first: it resolves this project, recurses into its dependencies, then adds its own
// entry. The returned part covers the whole subtree. The visited set is shared through a pointer
// and stops repeats across branches. A failed lookup anywhere fails the whole plan, while a
// version that cannot be found is only noted, except for the root.
Result<planPart> collectInstallPlan(const Context& ctx, std::string_view packDir, const model::Modpack& pack,
                                    std::string_view projectID, std::string_view versionID, const planWalk& walk) {
  Project project = KX_TRY(getProject(ctx, projectID));
  std::string name = strings::TrimSpace(project.Title);
  std::string c0 = inferProjectContentType(&project, nullptr);
  // The type is inferred without a version, since none is chosen yet, and is inferred again once
  // the file is known. The last argument is true for dependencies and false for the root.
  Resolution res = KX_TRY(
      ResolveVersionForModrinthInstall(ctx, projectID, versionID, &pack, c0, walk.relation != "root"));
  planPart part;
  part.warnings = res.warnings;
  // The relation decides what a skip costs: the root fails the plan, an optional dependency leaves
  // just a warning, and any other dependency leaves a warning and a skipped entry for the user to
  // install by hand.
  if (res.skip) {
    std::string label = name.empty() ? strings::TrimSpace(res.skip->ProjectID) : name;
    const std::string& reason = res.skip->Reason;
    if (walk.relation == "optional") {
      part.warnings.push_back(Sprintf("optional dependency not available, skipped: %s — %s", label, reason));
      return part;
    }
    if (walk.relation == "root") return Fail(Sprintf("cannot plan install for %q: %s", label, reason));
    part.warnings.push_back(
        Sprintf("required dependency not auto-installed: %s — %s (install manually if needed)", label, reason));
    part.skipped.push_back(*res.skip);
    return part;
  }
  if (!res.version) return Fail(Sprintf("modrinth: no version for project %q", std::string(projectID)));
  const Version& version = *res.version;
  std::string key = strings::TrimSpace(project.ID) + ":" + strings::TrimSpace(version.ID);
  // Marked before the dependencies are walked, so a cycle A to B to A ends when A comes round at
  // the same version. The repeat returns only its resolution warnings, because its entry belongs
  // to the first visit.
  if (!walk.visited->insert(key).second) return part;
  std::string c = inferProjectContentType(&project, &version);

  if (walk.mode != "none") {
    for (const auto& dep : version.Dependencies) {
      std::string r = relationOf(dep);
      // Only a note is made here. The install walk does the blocking, since it knows what is
      // installed.
      if (r == "incompatible") {
        if (std::string id = strings::TrimSpace(dep.ProjectID); !id.empty()) {
          part.warnings.push_back(Sprintf(
              "note: %s declares %s as incompatible; will be skipped at install time if both are added", name, id));
        }
        continue;
      }
      // Embedded dependencies are never walked, and optional ones only in mode "all". A relation
      // word not named here is followed like a required one.
      if (r == "embedded" || (r == "optional" && walk.mode != "all")) continue;
      std::string depVersion = strings::TrimSpace(dep.VersionID.value_or(""));
      // The copy changes only the relation; the index and the visited set stay shared with the
      // parent.
      planWalk sub = walk;
      sub.relation = r;
      auto got = collectInstallPlan(ctx, packDir, pack, dep.ProjectID, depVersion, sub);
      if (!got) {
        return Fail(Errorf("dependency %s (versionId=%q): %w", strings::TrimSpace(dep.ProjectID), depVersion, got.error()));
      }
      append(part.entries, got->entries);
      append(part.warnings, got->warnings);
      append(part.conflicts, got->conflicts);
      append(part.skipped, got->skipped);
    }
  }

  const VersionFile* file = PrimaryFile(version);
  std::string target = file ? ComputeInstallTarget(packDir, c, file->Filename, walk.world) : "";
  // A relaxed resolution counts as compatible. Without this, a version picked under looser rules
  // would be rejected by the strict test straight afterwards.
  bool compatible = IsCompatible(c, version.GameVersions, version.Loaders, pack.MinecraftVersion,
                                 pack.Modloader.Type) ||
                    res.relaxed;
  auto [installed, state] =
      ComputeInstalledState(*walk.index, compatible, "", RelativeToPack(packDir, target), file ? file->Filename : "");
  (void)installed;
  std::string reason;
  if (state == "conflict") {
    reason = ExplainPathConflict(*walk.index, packDir, target);
    part.conflicts.push_back(Sprintf("%s: %s", name, reason));
  }
  // When an entry is both conflicting and incompatible, this text replaces the conflict's as its
  // reason; the conflict still stands in part.conflicts.
  if (!compatible) {
    reason = ExplainCompatibilityIssue(c, version.GameVersions, version.Loaders, pack.MinecraftVersion,
                                       pack.Modloader.Type);
    part.warnings.push_back(Sprintf(walk.relation == "optional" ? "optional dependency skipped: %s (%s)"
                                                                : "incompatible content skipped: %s (%s)",
                                    name, reason));
  }
  // Recorded whatever the state, so that BuildInstallPlan can show a refused or already installed
  // item and not lose it.
  part.entries.push_back({project, version, c, walk.relation, target, "", state, reason});
  part.entries = dedupeResolved(std::move(part.entries));
  part.warnings = dedupeStrings(part.warnings);
  part.conflicts = dedupeStrings(part.conflicts);
  part.skipped = dedupeSkippedMods(part.skipped);
  return part;
}

// Runs the walk from the root and turns each entry's state into an action. The index and the
// visited set live on this stack frame and are lent to the walk by pointer, so a walk must not
// outlast this call. The pack record is read and not stored.
Result<InstallPlan> BuildInstallPlan(const Context& ctx, std::string_view packID, std::string_view projectID,
                                     std::string_view versionID, std::string_view mode, std::string_view world) {
  Pack pack = KX_TRY(GetPack(packID));
  KX_CHECK(EnsurePackDirs(pack.Folder));
  InstalledIndex index = BuildInstalledIndex(&pack.Modpack);
  std::set<std::string> visited;
  planWalk walk{&index, parseDepsMode(mode), "root", strings::TrimSpace(world), &visited};
  planPart part = KX_TRY(collectInstallPlan(ctx, pack.Folder, pack.Modpack, projectID, versionID, walk));
  InstallPlan plan;
  bool blocks = false;
  for (const auto& e : part.entries) {
    InstallPlanItem item;
    item.ProjectID = strings::TrimSpace(e.project.ID);
    item.VersionID = strings::TrimSpace(e.version.ID);
    item.Type = e.typ;
    item.Relation = e.relation;
    item.TargetPath = e.target;
    const VersionFile* file = PrimaryFile(e.version);
    item.Title = strings::TrimSpace(e.project.Title);
    if (item.Title.empty() && file) item.Title = strings::TrimSpace(file->Filename);
    if (file) {
      item.DownloadURL = CanonicalDownloadURL(file->URL);
      item.Size = file->Size;
    }
    std::string reason = strings::TrimSpace(e.reason);
    // The action follows the state; a state outside the three named here means "install". An
    // incompatible entry is a "skip" when optional but a "reject" otherwise, and only the reject
    // blocks the plan.
    if (e.state == "installed") {
      item.Action = "skip";
      item.Reason = "already installed";
    } else if (e.state == "conflict") {
      item.Action = "conflict";
      item.Reason = reason.empty() ? "target path already used by another file" : reason;
      blocks = true;
    } else if (e.state == "incompatible") {
      item.Action = e.relation == "optional" ? "skip" : "reject";
      item.Reason = reason.empty() ? "content is incompatible with current pack" : reason;
      blocks |= e.relation != "optional";
    } else {
      item.Action = "install";
    }
    plan.Items.push_back(std::move(item));
  }
  plan.Warnings = part.warnings;
  plan.Conflicts = part.conflicts;
  plan.Skipped = part.skipped;
  // Warnings and skipped dependencies do not stop an install. A conflict, or incompatible content
  // that is not optional, does.
  plan.CanInstall = !blocks && plan.Conflicts.empty();
  return plan;
}

}  // namespace kx::mine::modload::mods::modrinth
