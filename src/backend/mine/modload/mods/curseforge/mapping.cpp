// CurseForge's words for kinds of content, relations and release types,
// and the proxy's records turned into the catalog's own.
#include <algorithm>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

// CurseForge's section and class names mapped to the catalog's words.
const std::map<std::string, std::string, std::less<>> kTypeHints = {
    {"maps", "map"},
    {"save", "map"},
    {"saves", "map"},
    {"worlds", "map"},
    {"worldgen", "map"},
    {"world_gen", "map"},
    {"mods", "mod"},
    {"mc_mods", "mod"},
    {"modpacks", "modpack"},
    {"shaders", "shaderpack"},
    {"shader_packs", "shaderpack"},
    {"data_pack", "datapack"},
    {"data_packs", "datapack"},
    {"resourcepacks", "resourcepack"},
    {"resource_packs", "resourcepack"},
    {"texture_pack", "resourcepack"},
    {"texture_packs", "resourcepack"},
    {"texturepacks", "resourcepack"},
};

// Step 3 of the classification: a category's wording, by substring.
std::string typeBySubstring(std::string_view hint) {
  // The order of the tests settles hints that hold several words. "modpack" must be tried before
  // "mod", which it contains, or modpack categories would come out as mods; likewise
  // "modded_world" gives "map" because the world test comes first.
  auto has = [&](std::string_view s) { return strings::Contains(hint, s); };
  if (has("resource") || has("texture")) return "resourcepack";
  if (has("shader")) return "shaderpack";
  if (has("datapack") || has("data_pack")) return "datapack";
  if (has("modpack")) return "modpack";
  if (has("world") || has("map")) return "map";
  if (hint == "mods" || hint == "mc_mods" || has("mod")) return "mod";
  return "";
}

}  // namespace

// Gives callers a type that is never "unknown", for places that need a concrete one, such as the
// section of a project URL or the install target in Details.
std::string definiteType(const ProjectDetails& p) {
  std::string t = classifyCFType(p.Type, p.Categories);
  return t == "unknown" ? "mod" : t;
}

// Trims, lower-cases and turns hyphens and spaces into underscores before the table lookup:
// "Texture Packs" becomes "texture_packs" and then "resourcepack". A word the table lacks comes
// back cleaned rather than empty, so typeBySubstring can still search it.
std::string normalizeCFTypeHint(std::string_view s) {
  std::string t = strings::ToLower(strings::TrimSpaceView(s));
  if (t.empty()) return t;
  std::replace(t.begin(), t.end(), '-', '_');
  std::replace(t.begin(), t.end(), ' ', '_');
  // One left-to-right pass, so "___" leaves "__" as CurseForge's own
  // clean-up does.
  std::string once;
  // Each underscore kept swallows the one right after it: "a___b" and "a____b" both become "a__b".
  // The bound on i + 1 keeps the look-ahead inside the text when it ends in an underscore.
  for (size_t i = 0; i < t.size(); ++i) {
    once += t[i];
    if (t[i] == '_' && i + 1 < t.size() && t[i + 1] == '_') ++i;
  }
  t = std::move(once);
  auto it = kTypeHints.find(t);
  return it == kTypeHints.end() ? t : it->second;
}

// The hint table has to run first, as it turns CurseForge's plurals and spellings into catalog
// words; NormalizeContentType then has the last say on what counts as a known type.
std::string normalizeCFType(std::string_view s) { return NormalizeContentType(normalizeCFTypeHint(s)); }

// Goes from strict to loose: the type itself, then each category by its normalized word, then each
// category by substring. The category loops stay separate so that a precise match late in the list
// beats a loose one early on; merged, "modded_adventure" ahead of "worlds" would come out as "mod"
// instead of "map".
std::string classifyCFType(std::string_view type, const Strings& categories) {
  if (std::string t = normalizeCFType(type); t != "unknown") return t;
  for (const auto& c : categories) {
    if (std::string t = normalizeCFType(c); t != "unknown") return t;
  }
  for (const auto& c : categories) {
    if (std::string t = typeBySubstring(normalizeCFTypeHint(c)); !t.empty()) return t;
  }
  return "unknown";
}

// Callers compare against these four words exactly, so case and surrounding spaces are removed
// here: " Optional " gives "optional". Everything else, blank text and "root" included, becomes
// "unknown".
std::string normalizeDependencyRelation(std::string_view s) {
  std::string r = strings::ToLower(strings::TrimSpaceView(s));
  if (r == "required" || r == "optional" || r == "embedded" || r == "incompatible") return r;
  return "unknown";
}

// A number outside the three gives an empty word. Versions never puts an empty word in its filter
// set, so such a file is listed only when no release filter is given.
std::string releaseTypeWord(std::int64_t releaseType) {
  switch (releaseType) {
    case 1:
      return "release";
    case 2:
      return "beta";
    case 3:
      return "alpha";
    default:
      return "";
  }
}

// A blank value does not end the search: a later entry with the same algorithm can still supply
// the hash. An empty result means the file lists no usable one, which callers must expect.
std::string firstHash(const std::vector<FileHash>& hashes, std::int64_t algo) {
  for (const auto& h : hashes) {
    if (h.Algo != algo) continue;
    if (auto v = strings::TrimSpace(h.Value); !v.empty()) return v;
  }
  return "";
}

// Whether the project is installed is the caller's finding and is copied as given. InstalledPath
// is not set here; List fills it in once it has found the recorded file.
ContentCard projectCardToCard(bool installed, std::string_view state, std::string_view versionID,
                              const ProjectCard& c) {
  ContentCard card;
  card.Provider = "curseforge";
  card.ProjectID = std::to_string(c.ProjectID);
  card.VersionID = strings::TrimSpace(versionID);
  card.Type = classifyCFType(c.Type, c.Categories);
  card.Title = strings::TrimSpace(c.Title);
  card.Summary = strings::TrimSpace(c.Summary);
  card.IconURL = strings::TrimSpace(c.IconURL);
  card.Author = strings::TrimSpace(c.Author);
  card.Downloads = c.Downloads;
  card.AllowModDistribution = c.AllowModDistribution;
  card.MinecraftVersions = c.LatestMCVersions;
  card.Loaders = c.LatestLoaders;
  card.Installed = installed;
  card.InstallState = std::string(state);
  return card;
}

// The type is passed in because it belongs to the project, not the file. Name and Version both
// hold the display name. Compatible is left to the caller, since judging it needs a game version
// and loader that are not known here; Versions sets it afterwards.
ContentVersion fileToVersion(std::string_view type, const ProjectDetails& p, const FileItem& f) {
  ContentVersion v;
  v.ID = std::to_string(f.FileID);
  v.ProjectID = std::to_string(p.ProjectID);
  v.Type = std::string(type);
  v.Name = strings::TrimSpace(f.DisplayName);
  v.Version = v.Name;
  v.PublishedAt = strings::TrimSpace(f.FileDate);
  v.MinecraftVersions = f.GameVersions;
  v.Loaders = f.Loaders;
  v.FileName = strings::TrimSpace(f.FileName);
  v.DownloadURL = strings::TrimSpace(f.DownloadURL);
  v.SHA256 = firstHash(f.Hashes, 5);
  v.Size = f.FileLength;
  v.ReleaseType = releaseTypeWord(f.ReleaseType);
  return v;
}

// Versions holds what the caller fetched for the pack, while LatestFiles and LatestFileIndexes
// come from the project record itself and are not filtered by the pack. The version id and the
// description's format and locale are not filled in here; Details adds them to the result.
ContentDetails projectDetailsToDetails(std::string_view description, std::vector<ContentVersion> versions,
                                       std::vector<mods::DependencyItem> deps, bool installed,
                                       const ProjectDetails& p, std::string_view state) {
  // Classified once, so the project and its latest files carry the same type.
  std::string type = definiteType(p);
  ContentDetails d;
  for (const auto& f : p.LatestFiles) d.LatestFiles.push_back(fileToVersion(type, p, f));
  for (const auto& i : p.LatestFilesIndexes) {
    d.LatestFileIndexes.push_back({.FileID = std::to_string(i.FileID),
                                   .FileName = strings::TrimSpace(i.FileName),
                                   .GameVersion = strings::TrimSpace(i.GameVersion),
                                   .ReleaseType = i.ReleaseType,
                                   .ModLoaderType = i.ModLoaderType});
  }
  d.Provider = "curseforge";
  d.ProjectID = std::to_string(p.ProjectID);
  d.Type = type;
  d.Title = strings::TrimSpace(p.Title);
  d.Summary = strings::TrimSpace(p.Summary);
  d.IconURL = strings::TrimSpace(p.IconURL);
  d.ProjectURL = curseForgeProjectURL(p);
  d.Downloads = p.Downloads;
  d.Author = strings::Join(p.Authors, ", ");
  d.AllowModDistribution = p.AllowModDistribution;
  d.Installed = installed;
  d.InstallState = std::string(state);
  d.DescriptionHTML = strings::TrimSpace(description);
  d.Categories = p.Categories;
  d.Gallery = p.Screenshots;
  d.ClassID = p.ClassID;
  d.Dependencies = std::move(deps);
  d.Versions = std::move(versions);
  return d;
}

std::string curseForgeProjectURL(const ProjectDetails& p) {
  // Trailing slashes are dropped because both path forms below begin with one.
  std::string site = std::string(strings::TrimRight(currentOptions().siteOrigin, "/"));
  // The slug form is preferred, for example "/minecraft/worlds/some-slug" for a map. A blank slug
  // falls back to the numeric id, and a project with neither gets an empty URL rather than a
  // broken one.
  if (std::string slug = strings::TrimSpace(p.Slug); !slug.empty()) {
    return site + Sprintf("/minecraft/%s/%s", curseForgeProjectSection(definiteType(p)), slug);
  }
  if (p.ProjectID > 0) return site + Sprintf("/projects/%d", p.ProjectID);
  return "";
}

// The type is normalized again, so callers may pass loose wording. Types without a branch of their
// own, "mod" and unrecognized ones included, fall to "mc-mods".
std::string curseForgeProjectSection(std::string_view type) {
  std::string t = NormalizeContentType(type);
  if (t == "map") return "worlds";
  if (t == "modpack") return "modpacks";
  if (t == "shaderpack") return "shaders";
  if (t == "resourcepack" || t == "datapack") return "texture-packs";
  return "mc-mods";
}

// Type, installed and compatible come from the caller, because Decode fills in none of them for a
// dependency. The relation is still the proxy's raw word until this point and is reduced to the
// known set here.
mods::DependencyItem dependencyItem(std::string_view versionID, std::string_view type, bool installed,
                                    bool compatible, const DependencyItem& d) {
  return {.Provider = "curseforge",
          .ProjectID = std::to_string(d.ProjectID),
          .VersionID = strings::TrimSpace(versionID),
          .Type = normalizeCFType(type),
          .Title = strings::TrimSpace(d.Title),
          .Summary = strings::TrimSpace(d.Summary),
          .IconURL = strings::TrimSpace(d.IconURL),
          .Relation = normalizeDependencyRelation(d.Relation),
          .Installed = installed,
          .Compatible = compatible};
}

}  // namespace kx::mine::modload::mods::curseforge
