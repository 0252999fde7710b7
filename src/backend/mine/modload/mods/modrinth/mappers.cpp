// Modrinth's wire records as the provider-neutral catalog records.
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

namespace {
std::string trim(std::string_view s) { return strings::TrimSpace(s); }
std::string trimOpt(const std::optional<std::string>& s) { return s ? trim(*s) : ""; }
}  // namespace

const VersionFile* PrimaryFile(const Version& v) {
  for (const auto& f : v.Files) {
    if (f.Primary) return &f;
  }
  return v.Files.empty() ? nullptr : &v.Files.front();
}

std::string projectTypeToContentType(std::string_view projectType) {
  std::string t = strings::ToLower(strings::TrimSpaceView(projectType));
  if (t == "plugin") return "mod";
  if (t == "shader") return "shaderpack";
  if (t == "datapack") return "datapack";
  std::string c = NormalizeContentType(t);
  if (c == "mod" || c == "modpack" || c == "shaderpack" || c == "resourcepack") return c;
  return "unknown";
}

std::string modrinthProjectPath(std::string_view projectType) {
  std::string t = strings::ToLower(strings::TrimSpaceView(projectType));
  if (t == "shader" || t == "modpack" || t == "datapack" || t == "resourcepack") return t;
  return "mod";
}

std::string modrinthProjectURL(const Project* p) {
  if (!p) return "";
  std::string key = trim(p->Slug);
  if (key.empty()) key = trim(p->ID);
  if (key.empty()) return "";
  return "https://modrinth.com/" + modrinthProjectPath(p->ProjectType) + "/" + key;
}

ContentCard mapSearchHitToCard(const ProjectSearchHit& hit, std::string_view contentType, bool installed,
                               std::string_view state) {
  ContentCard c;
  c.Provider = "modrinth";
  c.ProjectID = trim(hit.ProjectID);
  c.Title = trim(hit.Title);
  c.Summary = trim(hit.Description);
  c.IconURL = trim(hit.IconURL);
  c.Author = trim(hit.Author);
  c.VersionID = trim(hit.LatestVersion);
  c.Type = NormalizeContentType(contentType);
  c.Downloads = hit.Downloads;
  c.MinecraftVersions = hit.Versions;
  c.Loaders = hit.Loaders;
  c.Installed = installed;
  c.InstallState = std::string(state);
  return c;
}

std::optional<ContentDetails> mapProjectToDetails(const Project* p, std::string_view author,
                                                  std::vector<ContentVersion> versions,
                                                  std::vector<DependencyItem> deps, bool installed,
                                                  std::string_view state) {
  if (!p) return std::nullopt;
  ContentDetails d;
  d.Provider = "modrinth";
  d.ProjectID = trim(p->ID);
  d.Title = trim(p->Title);
  d.Summary = trim(p->Description);
  d.Type = projectTypeToContentType(p->ProjectType);
  d.IconURL = trimOpt(p->IconURL);
  d.ProjectURL = modrinthProjectURL(p);
  d.Downloads = p->Downloads;
  d.Author = trim(author);
  d.MinecraftVersions = p->GameVersions;
  d.Loaders = p->Loaders;
  d.Categories = p->Categories;
  d.Installed = installed;
  d.InstallState = std::string(state);
  d.DescriptionHTML = trimOpt(p->BodyURL);
  d.DescriptionMD = trim(p->Body);
  for (const auto& g : p->Gallery) {
    if (std::string u = trim(g.URL); !u.empty()) d.Gallery.push_back(std::move(u));
  }
  d.Versions = std::move(versions);
  d.Dependencies = std::move(deps);
  return d;
}

ContentVersion mapVersionToContentVersion(std::string_view contentType, const Version& v) {
  ContentVersion c;
  c.ID = trim(v.ID);
  c.ProjectID = trim(v.ProjectID);
  c.Type = std::string(contentType);
  c.Name = trim(v.Name);
  c.Version = trim(v.VersionNumber);
  c.PublishedAt = trim(v.DatePublished);
  c.MinecraftVersions = v.GameVersions;
  c.Loaders = v.Loaders;
  if (const VersionFile* f = PrimaryFile(v)) {
    c.FileName = trim(f->Filename);
    c.DownloadURL = trim(f->URL);
    c.Size = f->Size;
  }
  c.ReleaseType = strings::ToLower(strings::TrimSpaceView(v.VersionType));
  return c;
}

DependencyItem mapDependencyToItem(const Project& p, std::string_view versionID, std::string_view relation,
                                   bool installed, bool compatible) {
  return DependencyItem{.Provider = "modrinth",
                        .ProjectID = trim(p.ID),
                        .VersionID = trim(versionID),
                        .Type = projectTypeToContentType(p.ProjectType),
                        .Title = trim(p.Title),
                        .Summary = trim(p.Description),
                        .IconURL = trimOpt(p.IconURL),
                        .Relation = trim(relation),
                        .Installed = installed,
                        .Compatible = compatible};
}

}  // namespace kx::mine::modload::mods::modrinth
