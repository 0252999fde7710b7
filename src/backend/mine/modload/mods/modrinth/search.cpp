// The catalog search on Modrinth: a page's query becomes Modrinth's search
// parameters and facets (with the pack's game version and loader when the
// page leaves them out), and each hit a card marked against the pack.
#include <optional>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods::modrinth {

// Compares exact lower-case words, so pass a loader that NormalizeLoader has already handled.
bool realLoader(std::string_view l) { return !l.empty() && l != "vanilla" && l != "none"; }

namespace {

// The order settles names that fit more than one test: "shader-resource" is a shaderpack. "map"
// and "world" must match whole, so that a category such as "mapping" is not taken for a map.
// Nullopt means the category says nothing about the type.
std::optional<std::string> hitCategoryType(std::string_view category) {
  std::string c = strings::ToLower(strings::TrimSpaceView(category));
  if (strings::Contains(c, "shader")) return "shaderpack";
  if (strings::Contains(c, "datapack") || strings::Contains(c, "data-pack")) return "datapack";
  if (strings::Contains(c, "resource") || strings::Contains(c, "texture")) return "resourcepack";
  if (c == "map" || c == "world" || strings::Contains(c, "worldmap") || strings::Contains(c, "world-map")) {
    return "map";
  }
  return std::nullopt;
}

}  // namespace

// One mod-like type is enough: {resourcepack, mod} gives true and {resourcepack} gives false. No
// type at all also gives true, since mods may then be among the results.
bool shouldApplyLoaderFacet(const Strings& types) {
  if (types.empty()) return true;
  for (const auto& t : types) {
    std::string n = NormalizeContentType(t);
    if (n == "mod" || n == "modpack" || n == "unknown") return true;
  }
  return false;
}

// "mod" asks for plugins too, matching projectTypeToContentType, which reads a plugin as a mod.
// Types without a facet, such as "map", give an empty list and so do not narrow the search.
Strings typeFacets(std::string_view contentType) {
  std::string t = NormalizeContentType(contentType);
  if (t == "mod") return {"project_type:mod", "project_type:plugin"};
  if (t == "modpack") return {"project_type:modpack"};
  if (t == "datapack") return {"categories:datapack", "categories:data-packs"};
  if (t == "shaderpack") return {"project_type:shader"};
  if (t == "resourcepack") return {"project_type:resourcepack"};
  return {};
}

// In Modrinth's facets the entries of one group are alternatives, and the groups must all hold.
// Game version, loader, types and categories therefore each get a group of their own.
FacetGroups buildSearchFacets(const ListQuery& q) {
  FacetGroups groups;
  if (std::string mc = strings::TrimSpace(q.MinecraftVersion); !mc.empty()) groups.push_back({"versions:" + mc});
  if (std::string loader = NormalizeLoader(q.Modloader); shouldApplyLoaderFacet(q.Types) && realLoader(loader)) {
    groups.push_back({"categories:" + loader});
  }
  Strings types;
  for (const auto& t : q.Types) {
    // All types share one group: {mod, modpack} becomes three alternatives. Separate groups would
    // ask for projects that are every type at once.
    for (auto& f : typeFacets(t)) types.push_back(std::move(f));
  }
  if (!types.empty()) groups.push_back(std::move(types));
  Strings cats;
  for (const auto& slug : q.CategorySlugs) {
    if (std::string s = strings::TrimSpace(slug); !s.empty()) cats.push_back("categories:" + s);
  }
  if (!cats.empty()) groups.push_back(std::move(cats));
  for (const auto& env : q.Environments) {
    std::string e = strings::ToLower(strings::TrimSpaceView(env));
    // Client and server are separate groups, so asking for both finds projects that support both
    // sides. Other words add nothing.
    if (e == "client") groups.push_back({"client_side:required", "client_side:optional"});
    if (e == "server") groups.push_back({"server_side:required", "server_side:optional"});
  }
  if (q.OpenSourceOnly) groups.push_back({"open_source:true"});
  return groups;
}

std::string normalizeSearchSort(std::string_view sort) {
  std::string s = strings::ToLower(strings::TrimSpaceView(sort));
  for (std::string_view known : {"relevance", "downloads", "follows", "newest", "updated"}) {
    if (s == known) return s;
  }
  return "relevance";
}

// Only a hit typed "mod" is looked at more closely, and only if the page did not ask for mods.
// Categories are read before display categories, and the first one that names a type decides; if
// none does, the hit stays a mod.
std::string detectHitContentType(std::string_view requested, const ProjectSearchHit& hit) {
  std::string base = projectTypeToContentType(hit.ProjectType);
  if (base != "mod" || requested == "mod") return base;
  for (const Strings* list : {&hit.Categories, &hit.DisplayCategories}) {
    for (const auto& c : *list) {
      if (auto t = hitCategoryType(c)) return *t;
    }
  }
  return base;
}

// True means List drops hits that do not fit; false means they stay and are marked incompatible.
// Maps and the pack types are held to this when a game version is known, mods and modpacks when a
// loader is known, other types when either is.
bool shouldEnforceSearchCompatibility(std::string_view contentType, std::string_view gameVersion,
                                      std::string_view loader) {
  std::string t = NormalizeContentType(contentType);
  bool hasGame = !strings::TrimSpace(gameVersion).empty();
  bool hasLoader = !NormalizeLoader(loader).empty();
  if (t == "map" || t == "datapack" || t == "shaderpack" || t == "resourcepack") return hasGame;
  if (t == "mod" || t == "modpack") return hasLoader;
  return hasGame || hasLoader;
}

Result<ListResponse> List(const Context& ctx, const ListQuery& q) {
  std::string mc = strings::TrimSpace(q.MinecraftVersion);
  std::string loader = NormalizeLoader(q.Modloader);
  InstalledIndex index;
  if (!strings::TrimSpace(q.PackID).empty()) {
    // Values given by the page win over the pack's. A pack that cannot be read is no error: the
    // index stays empty, and the search runs with what the page gave.
    if (auto pack = GetPack(q.PackID)) {
      if (mc.empty()) mc = strings::TrimSpace(pack->Modpack.MinecraftVersion);
      if (loader.empty()) loader = NormalizeLoader(pack->Modpack.Modloader.Type);
      index = BuildInstalledIndex(&pack->Modpack);
    }
  }
  // The facets are built from this copy, so the pack's version and loader also narrow the search
  // on Modrinth's side.
  ListQuery effective = q;
  effective.MinecraftVersion = mc;
  effective.Modloader = loader;

  http::Values params;
  params.Set("index", normalizeSearchSort(q.Sort));
  if (std::string text = strings::TrimSpace(q.Query); !text.empty()) params.Set("query", text);
  // A limit below 1 becomes 20, and an offset of zero is simply not sent.
  params.Set("limit", std::to_string(q.Limit < 1 ? 20 : q.Limit));
  if (q.Offset > 0) params.Set("offset", std::to_string(q.Offset));
  if (FacetGroups facets = buildSearchFacets(effective); !facets.empty()) params.Set("facets", json::Marshal(facets));

  SearchResponse found = KX_TRY(searchProjects(ctx, params));
  std::optional<std::string> requested;
  if (!q.Types.empty()) requested = NormalizeContentType(q.Types.front());

  ListResponse out;
  // This is Modrinth's count, taken before the filters below, so it can exceed what the items add
  // up to.
  out.Total = found.TotalHits;
  for (const auto& hit : found.Hits) {
    std::string type = detectHitContentType(requested.value_or(""), hit);
    if (requested && !MatchesRequestedContentType(type, *requested)) continue;
    std::string title = strings::TrimSpace(hit.Title);
    // A hit carries no file name, so the title stands in for it, and with no pack folder given the
    // target is only a guess for matching against the index.
    std::string target = ComputeInstallTarget("", type, hit.Title, "");
    bool listed = IsSearchListingCompatible(type, hit.Versions, hit.Loaders, mc, loader);
    // Reached again as "incompatible" below only by hits for which the rule is not enforced, such
    // as a mod searched without a loader.
    if (shouldEnforceSearchCompatibility(type, mc, loader) && !listed) continue;
    CatalogEntry entry{.Provider = "modrinth",
                       .ProjectID = strings::TrimSpace(hit.ProjectID),
                       .Title = title,
                       .Slug = strings::TrimSpace(hit.Slug),
                       .IconURL = strings::TrimSpace(hit.IconURL),
                       .Type = type,
                       .SHA256 = "",
                       .TargetPath = target,
                       .FileName = title};
    const model::File* file = FindInstalledForCatalogEntry(index, entry);
    std::string state;
    // An installed file outranks incompatibility, so content already in the pack keeps showing as
    // installed even when the filters in force would not list it.
    if (file) {
      state = "installed";
    } else if (!listed) {
      state = "incompatible";
    } else {
      state = ComputeInstalledState(index, true, "", target, title).second;
    }
    ContentCard card = mapSearchHitToCard(hit, type, file != nullptr, state);
    if (file) card.InstalledPath = strings::TrimSpace(file->Path);
    out.Items.push_back(std::move(card));
  }
  return out;
}

}  // namespace kx::mine::modload::mods::modrinth
