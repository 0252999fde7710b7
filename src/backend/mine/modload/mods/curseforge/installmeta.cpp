// One install-meta reply of the proxy in the launcher's terms: where its
// file goes, what installing it into a pack would do, and the file or
// world entry recorded once it is on disk. The plan, the install walk and
// the manifest install all map replies here, so one reply always maps the
// same way.
#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::curseforge {

// The project title wins, then the file's display name, then its raw file name. Blank candidates
// are passed over, so a title of spaces falls through; the result is empty when all three are
// blank.
std::string chooseTitle(const InstallMetaResponse& m) {
  return firstNonEmpty({m.Project.Title, m.SelectedFile.DisplayName, m.SelectedFile.FileName});
}

// Tags match as whole words once trimmed and lower-cased: {"1.20.1", "Client", "Server"} gives
// "both", {"Client"} gives "client", and a list with neither gives "" rather than "both".
std::string sideFromGameVersions(const Strings& gameVersions) {
  bool client = false, server = false;
  for (const auto& tag : gameVersions) {
    std::string t = strings::ToLower(strings::TrimSpaceView(tag));
    client = client || t == "client";
    server = server || t == "server";
  }
  if (client && server) return "both";
  if (client) return "client";
  return server ? "server" : "";
}

// The flags count only when the hint's text maps to "unknown", and the map flag wins when both are
// set. The result can still be "unknown", which ToModelFile records as "mod".
std::string contentKind(const InstallMetaResponse& m) {
  std::string kind = normalizeCFType(m.InstallHints.ContentType);
  if (kind != "unknown") return kind;
  if (m.InstallHints.IsMap) return "map";
  if (m.InstallHints.IsModpack) return "modpack";
  return kind;
}

// A null reply gives an empty path.
std::string ResolveTargetPath(std::string_view packDir, const InstallMetaResponse* m, std::string_view world) {
  if (!m) return "";
  return ComputeInstallTarget(packDir, contentKind(*m), m->SelectedFile.FileName, world);
}

// Writes nothing: it describes what an install would do, and the caller acts on item.Action. A
// null reply is a failure, but a null pack is allowed; compatibility is then not tested and stays
// true.
Result<InstallPlanItem> BuildInstallPlanFromInstallMeta(std::string_view packDir, const InstalledIndex& index,
                                                        const model::Modpack* pack, const InstallMetaResponse* m,
                                                        std::string_view relation, std::string_view world) {
  if (!m) return Fail("install meta is nil");
  const FileItem& f = m->SelectedFile;
  std::string target = ResolveTargetPath(packDir, m, world);
  std::string type = normalizeCFType(m->InstallHints.ContentType);
  Strings loaders = f.Loaders;
  bool compatible = true;
  std::string mc = pack ? pack->MinecraftVersion : "", loader = pack ? pack->Modloader.Type : "";
  if (pack) {
    // The file's own loader list is preferred. CurseForge also mixes loader names into the game
    // version tags, so they are picked from there when the list is empty.
    if (loaders.empty()) loaders = filterLoaders(f.GameVersions);
    compatible = IsCompatible(type, f.GameVersions, loaders, mc, loader);
  }
  std::string sha256 = firstHash(f.Hashes, 5);
  // The index holds the record's paths relative to the pack folder; compared
  // whole, the absolute target would never meet them, and a different file
  // already recorded at that place would be overwritten instead of refused.
  std::string rel = RelativeToPack(packDir, target);
  // An empty relative path falls back to the absolute target, so the state is not computed from a
  // blank path when there is a target.
  std::string state =
      ComputeInstalledState(index, compatible, sha256, rel.empty() ? target : rel, f.FileName).second;
  std::string normalized = normalizeDependencyRelation(relation);

  InstallPlanItem item;
  item.ProjectID = std::to_string(m->Project.ProjectID);
  item.VersionID = std::to_string(f.FileID);
  item.Type = type;
  item.Title = chooseTitle(*m);
  item.TargetPath = target;
  item.DownloadURL = CanonicalDownloadURL(f.DownloadURL);
  item.SHA256 = sha256;
  item.Size = f.FileLength;
  item.Relation = normalized;
  if (state == "conflict") {
    item.Action = "conflict";
    item.Reason = ExplainPathConflict(index, packDir, target);
  } else if (state == "installed") {
    item.Action = "skip";
    item.Reason = "already installed";
  } else if (state == "incompatible") {
    // Only an optional dependency may be passed over for being incompatible. The root arrives as
    // "root", which normalizes to "unknown", so an incompatible root is rejected just like a
    // required dependency.
    item.Action = normalized == "optional" ? "skip" : "reject";
    item.Reason = ExplainCompatibilityIssue(type, f.GameVersions, loaders, mc, loader);
  } else {
    item.Action = "install";
  }
  return item;
}

// The entry's path is stored relative to the pack folder, the form in which
// BuildInstallPlanFromInstallMeta later compares targets with the index. The hash is the caller's
// and is not read from the reply.
model::File ToModelFile(std::string_view packDir, const InstallMetaResponse& m, std::string_view target,
                        std::string_view sha256, std::string_view relation, std::optional<bool> required) {
  const FileItem& f = m.SelectedFile;
  std::string kind = contentKind(m);
  model::File out;
  out.Type = kind == "unknown" ? "mod" : kind;
  out.IconURL = strings::TrimSpace(m.Project.IconURL);
  out.Name = chooseTitle(m);
  out.Description = strings::TrimSpace(m.Project.Summary);
  out.Version = strings::TrimSpace(f.DisplayName);
  out.Path = RelativeToPack(packDir, target);
  out.SHA256 = strings::TrimSpace(sha256);
  out.Size = f.FileLength;
  out.Source = "curseforge";
  out.URL = CanonicalDownloadURL(f.DownloadURL);
  // An explicit value overrides the relation. Without one the comparison is exact, so the relation
  // must already be lower-case; "optional", "embedded" and "unknown" all give false.
  out.Required = required.value_or(relation == "root" || relation == "required");
  out.ProjectID = std::to_string(m.Project.ProjectID);
  out.VersionID = std::to_string(f.FileID);
  out.Side = sideFromGameVersions(f.GameVersions);
  return out;
}

// A new id is drawn on each call, so converting the same reply twice gives two distinct worlds.
// The name comes from the last element of the target folder, not from the project title.
model::World ToModelWorld(std::string_view packDir, const InstallMetaResponse& m, std::string_view targetDir,
                          std::string_view sha256, std::string_view relation) {
  const FileItem& f = m.SelectedFile;
  std::string_view name = f.FileName;
  // Folders are cut off before the dot is searched, so a dot in a folder name is not taken for an
  // extension: "maps/Sky.ZIP" gives "zip", while "v1.2/world" gives an empty format.
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.find_last_of('.');
  model::World w;
  w.WorldID = deviceid::NewUUID();
  w.Name = lastElement(targetDir);
  w.Path = RelativeToPack(packDir, targetDir);
  // Only the exact word "optional" makes the world optional; "root" and unknown relations count as
  // required.
  w.Sync = relation == "optional" ? "optional" : "required";
  w.Download.URL = CanonicalDownloadURL(f.DownloadURL);
  w.Download.SHA256 = strings::TrimSpace(sha256);
  w.Download.Size = f.FileLength;
  w.Download.Format = dot == std::string_view::npos ? "" : strings::ToLower(name.substr(dot + 1));
  return w;
}

}  // namespace kx::mine::modload::mods::curseforge
