// Modrinth's wire records as the provider-neutral catalog records.
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

namespace {
std::string trimOpt(const std::optional<std::string>& s) { return s ? strings::TrimSpace(*s) : ""; }
}  // namespace

// The first file flagged Primary wins, otherwise the first one listed; null comes back only when
// the version has no files. The pointer aims into v.Files, so it must not be used after v is
// destroyed or its list changes.
const VersionFile* PrimaryFile(const Version& v) {
  for (const auto& f : v.Files) {
    if (f.Primary) return &f;
  }
  return v.Files.empty() ? nullptr : &v.Files.front();
}

// Modrinth's own words "plugin" and "shader" are renamed before the shared normalizer is asked.
// Whatever the normalizer answers beyond the four types listed below becomes "unknown", so "map"
// never comes out of here; inferProjectContentType finds maps from the files instead.
std::string projectTypeToContentType(std::string_view projectType) {
  std::string t = strings::ToLower(strings::TrimSpaceView(projectType));
  if (t == "plugin") return "mod";
  if (t == "shader") return "shaderpack";
  // Answered here because the list of accepted types below leaves datapack out, and it would
  // otherwise end as "unknown".
  if (t == "datapack") return "datapack";
  std::string c = NormalizeContentType(t);
  if (c == "mod" || c == "modpack" || c == "shaderpack" || c == "resourcepack") return c;
  return "unknown";
}

// The path segment keeps Modrinth's wording, not the catalog's: a shader project stays "shader",
// not "shaderpack". A plugin, a blank or an unrecognised type goes under "mod".
std::string modrinthProjectPath(std::string_view projectType) {
  std::string t = strings::ToLower(strings::TrimSpaceView(projectType));
  if (t == "shader" || t == "modpack" || t == "datapack" || t == "resourcepack") return t;
  return "mod";
}

// The slug is preferred and the ID is the fallback. A shader project with slug "abc" gets a path
// of "/shader/abc"; a null project, or one with both fields blank, gets an empty string.
std::string modrinthProjectURL(const Project* p) {
  if (!p) return "";
  std::string key = strings::TrimSpace(p->Slug);
  if (key.empty()) key = strings::TrimSpace(p->ID);
  if (key.empty()) return "";
  return "https://modrinth.com/" + modrinthProjectPath(p->ProjectType) + "/" + key;
}

// The type comes from the argument, not from the hit's own project type, because List has already
// refined it with detectHitContentType. Installed and state are likewise the caller's verdict and
// are copied without being checked against each other.
ContentCard mapSearchHitToCard(const ProjectSearchHit& hit, std::string_view contentType, bool installed,
                               std::string_view state) {
  ContentCard c;
  c.Provider = "modrinth";
  c.ProjectID = strings::TrimSpace(hit.ProjectID);
  c.Title = strings::TrimSpace(hit.Title);
  c.Summary = strings::TrimSpace(hit.Description);
  c.IconURL = strings::TrimSpace(hit.IconURL);
  c.Author = strings::TrimSpace(hit.Author);
  c.VersionID = strings::TrimSpace(hit.LatestVersion);
  c.Type = NormalizeContentType(contentType);
  c.Downloads = hit.Downloads;
  c.MinecraftVersions = hit.Versions;
  c.Loaders = hit.Loaders;
  c.UpdatedAt = strings::TrimSpace(hit.DateModified);
  c.Installed = installed;
  c.InstallState = std::string(state);
  return c;
}

// A null project gives nullopt, not an empty record. Versions and dependencies are taken by value
// and moved into the result, so a caller done with its lists can move them in and avoid a copy.
std::optional<ContentDetails> mapProjectToDetails(const Project* p, std::string_view author,
                                                  std::vector<ContentVersion> versions,
                                                  std::vector<DependencyItem> deps, bool installed,
                                                  std::string_view state) {
  if (!p) return std::nullopt;
  ContentDetails d;
  d.Provider = "modrinth";
  d.ProjectID = strings::TrimSpace(p->ID);
  d.Title = strings::TrimSpace(p->Title);
  d.Summary = strings::TrimSpace(p->Description);
  // Derived from the project record alone, with no look at files, so a datapack published as a mod
  // is shown here as "mod".
  d.Type = projectTypeToContentType(p->ProjectType);
  d.IconURL = trimOpt(p->IconURL);
  d.ProjectURL = modrinthProjectURL(p);
  d.Downloads = p->Downloads;
  d.Author = strings::TrimSpace(author);
  d.MinecraftVersions = p->GameVersions;
  d.Loaders = p->Loaders;
  d.Categories = p->Categories;
  d.Installed = installed;
  d.InstallState = std::string(state);
  d.DescriptionHTML = trimOpt(p->BodyURL);
  d.DescriptionMD = strings::TrimSpace(p->Body);
  for (const auto& g : p->Gallery) {
    // Blank gallery addresses are dropped, so the list can be shorter than the project's.
    if (std::string u = strings::TrimSpace(g.URL); !u.empty()) d.Gallery.push_back(std::move(u));
  }
  d.Versions = std::move(versions);
  d.Dependencies = std::move(deps);
  return d;
}

// The content type is stored exactly as passed, without normalizing, so the caller must hand in a
// catalog type.
ContentVersion mapVersionToContentVersion(std::string_view contentType, const Version& v) {
  ContentVersion c;
  c.ID = strings::TrimSpace(v.ID);
  c.ProjectID = strings::TrimSpace(v.ProjectID);
  c.Type = std::string(contentType);
  c.Name = strings::TrimSpace(v.Name);
  c.Version = strings::TrimSpace(v.VersionNumber);
  c.PublishedAt = strings::TrimSpace(v.DatePublished);
  c.MinecraftVersions = v.GameVersions;
  c.Loaders = v.Loaders;
  // A version without files still maps; its file name, address and size just keep their defaults.
  if (const VersionFile* f = PrimaryFile(v)) {
    c.FileName = strings::TrimSpace(f->Filename);
    c.DownloadURL = strings::TrimSpace(f->URL);
    c.Size = f->Size;
  }
  c.ReleaseType = strings::ToLower(strings::TrimSpaceView(v.VersionType));
  return c;
}

// Only the descriptive fields come from the project. Version, relation and both flags are the
// caller's findings, and nothing here checks that the version belongs to the project.
DependencyItem mapDependencyToItem(const Project& p, std::string_view versionID, std::string_view relation,
                                   bool installed, bool compatible) {
  return DependencyItem{.Provider = "modrinth",
                        .ProjectID = strings::TrimSpace(p.ID),
                        .VersionID = strings::TrimSpace(versionID),
                        .Type = projectTypeToContentType(p.ProjectType),
                        .Title = strings::TrimSpace(p.Title),
                        .Summary = strings::TrimSpace(p.Description),
                        .IconURL = trimOpt(p.IconURL),
                        .Relation = strings::TrimSpace(relation),
                        .Installed = installed,
                        .Compatible = compatible};
}

}  // namespace kx::mine::modload::mods::modrinth
