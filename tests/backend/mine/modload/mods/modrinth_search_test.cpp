// Search and the versions list against a loopback Modrinth: the parameters
// and facets it receives, which hits become cards and how they are marked,
// and the versions list's filters, fallback, order and paging.
#include <gtest/gtest.h>

#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "modrinth_fake.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods {
namespace {

using modrinth::Strings;

// Runs the client's search and versions list against FakeModrinth and checks both ends: the query
// that arrived and the cards or versions that came back. SetUp points the client at the fake and
// writes three packs for Minecraft 1.20.1, with the Fabric, vanilla and NeoForge loaders, before
// Init is given their root. A test then loads the fake with hits or versions, calls the client
// with a pack id, and compares. The fake returns search hits unfiltered, so cards that go missing
// were dropped by the client, whereas its versions list does filter by loader and game version.
// ModrinthVersionsList adds one project on top of this setup.
class ModrinthSearch : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    AddPack("fab", "fabric", [](model::Modpack& m) {
      // The one installed file among the packs: its source and project id are what let the search
      // hit "SOD" be marked installed in "fab", with this path on the card.
      model::File f;
      f.Path = "mods/sodium.jar";
      f.Type = "mod";
      f.Source = "modrinth";
      f.ProjectID = "SOD";
      m.Files.push_back(f);
    });
    AddPack("van", "vanilla");
    AddPack("neo", "neoforge");
    ::testing::internal::CaptureStdout();
    // Init runs between the capture calls, so what it prints stays out of the test output.
    Init(tmp / "root");
    (void)::testing::internal::GetCapturedStdout();
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. The optional
  // callback edits the record before it is written.
  void AddPack(const std::string& id, const std::string& loader,
               const std::function<void(model::Modpack&)>& more = nullptr) {
    auto m = modload::testing::Record("Pack " + id, id);
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = loader;
    if (more) more(m);
    ASSERT_TRUE(PersistMetaModel(tmp / ("root/modpacks/" + id), "test", m));
  }
  // The parameters of the last search, decoded.
  http::Values LastSearch() {
    auto qs = mr.Queries("/v2/search");
    if (qs.empty()) return {};
    // A query that cannot be parsed becomes an empty set, which then shows up as a mismatch in the
    // comparison.
    return http::ParseQuery(qs.back()).value_or(http::Values{});
  }

  testing::FakeModrinth mr;
  const Context ctx = Context::Background();
};

// Builds a search hit from its id: "SOD" gets the slug "sod", the latest version "SOD-latest" and
// a title padded with spaces, which the cards must show trimmed.
modrinth::ProjectSearchHit Hit(std::string id, std::string type, Strings versions, Strings loaders,
                               Strings categories = {}, Strings display = {}) {
  modrinth::ProjectSearchHit h;
  h.ProjectID = id;
  h.Slug = strings::ToLower(id);
  h.Title = " Title " + id + " ";
  h.ProjectType = std::move(type);
  h.Versions = std::move(versions);
  h.Loaders = std::move(loaders);
  h.Categories = std::move(categories);
  h.DisplayCategories = std::move(display);
  h.LatestVersion = id + "-latest";
  return h;
}

// Facet groups are joined by "and", the values within a group by "or". For "fab" and mods that
// gives the pack's game version, then its loader, then mod or plugin. In the last row the page's
// 1.21 replaces the pack's 1.20.1, "map" adds no facet, the blank category and "desktop" are
// dropped, and "Client" and "client" each add a group, as repeats are kept.
TEST_F(ModrinthSearch, ParametersAndFacets) {
  // No hits are needed, since this test looks at what was sent.
  mr.Search({}, 0);
  struct Case {
    std::string name;
    ListQuery q;
    std::map<std::string, std::string> want;  // every key sent, with its value
  } cases[] = {
      {"no pack, nothing asked", {}, {{"index", "relevance"}, {"limit", "20"}}},
      {"text, sort, paging",
       {.Query = "  sodium ", .Offset = 40, .Limit = 500, .Sort = " Downloads "},
       {{"index", "downloads"}, {"query", "sodium"}, {"limit", "500"}, {"offset", "40"}}},
      {"a negative limit and an unknown sort", {.Limit = -3, .Sort = "best"}, {{"index", "relevance"}, {"limit", "20"}}},
      {"resource packs in a Fabric pack: no loader facet",
       {.PackID = "fab", .Types = {"resourcepack"}},
       {{"index", "relevance"},
        {"limit", "20"},
        {"facets", R"([["versions:1.20.1"],["project_type:resourcepack"]])"}}},
      {"mods in a Fabric pack",
       {.PackID = " fab ", .Types = {"mod"}},
       {{"index", "relevance"},
        {"limit", "20"},
        {"facets", R"([["versions:1.20.1"],["categories:fabric"],["project_type:mod","project_type:plugin"]])"}}},
      {"no types in a Fabric pack",
       {.PackID = "fab"},
       {{"index", "relevance"}, {"limit", "20"}, {"facets", R"([["versions:1.20.1"],["categories:fabric"]])"}}},
      {"a vanilla pack sends no loader facet",
       {.PackID = "van"},
       {{"index", "relevance"}, {"limit", "20"}, {"facets", R"([["versions:1.20.1"]])"}}},
      {"NeoForged is sent as neoforge",
       {.Modloader = "NeoForged"},
       {{"index", "relevance"}, {"limit", "20"}, {"facets", R"([["categories:neoforge"]])"}}},
      {"an unknown pack gives no defaults", {.PackID = "nope"}, {{"index", "relevance"}, {"limit", "20"}}},
      {"the page's version wins; types, categories, sides, open source",
       {.PackID = "van",
        .MinecraftVersion = " 1.21 ",
        .Types = {"datapack", "shaderpack", "map"},
        .CategorySlugs = {"  ", " optimization "},
        .Environments = {"Client", " server ", "client", "desktop"},
        .OpenSourceOnly = true},
       {{"index", "relevance"},
        {"limit", "20"},
        {"facets",
         R"([["versions:1.21"],["categories:datapack","categories:data-packs","project_type:shader"],)"
         R"(["categories:optimization"],["client_side:required","client_side:optional"],)"
         R"(["server_side:required","server_side:optional"],["client_side:required","client_side:optional"],)"
         R"(["open_source:true"]])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = modrinth::List(ctx, c.q);
    ASSERT_TRUE(r) << r.error().message();
    std::map<std::string, std::string> got;
    // Kept in a named variable so that it outlives the loop, in case map() refers into it.
    const http::Values sent = LastSearch();
    for (const auto& [k, vs] : sent.map()) got[k] = vs.empty() ? "" : vs.front();
    // Whole maps are compared, so a parameter that should have been left out fails the row just as
    // a wrong value does.
    EXPECT_EQ(got, c.want);
  }
}

// Each row sees the same nine hits. In the Fabric pack "FRG" goes for its forge loader and "SH"
// because it lists 1.19 and not 1.20.1, which leaves seven. "RP" is a mod by project type but
// becomes a resource pack through its display category, unless mods were asked for. The vanilla
// pack loses the hits that count as mods, yet keeps "RP" thanks to that retyping.
TEST_F(ModrinthSearch, CardsTypesAndStates) {
  mr.Search({Hit("SOD", "mod", {"1.20.1"}, {"fabric"}),
             Hit("LIT", "mod", {"1.20.1"}, {"fabric", "quilt"}),
             Hit("FRG", "mod", {"1.20.1"}, {"forge"}),
             Hit("RP", "mod", {"1.20.1"}, {"fabric"}, {"decoration"}, {"Resource Packs"}),
             Hit("WG", "mod", {"1.20.1"}, {"fabric"}, {"worldgen"}),
             Hit("SH", "shader", {"1.19"}, {"iris"}),
             Hit("SH2", "shader", {"1.20.1"}, {"iris"}),
             Hit("PL", "plugin", {"1.20.1"}, {}),
             Hit("DP", "datapack", {"1.20.1"}, {"datapack"})},
            12345);
  // The defaults describe a card that is not installed, so the rows spell out the last two fields
  // just for "SOD".
  struct Want {
    std::string id, type, state;
    bool installed = false;
    std::string path;
  };
  struct Case {
    std::string name;
    ListQuery q;
    std::vector<Want> want;
  } cases[] = {
      {"a Fabric pack",
       {.PackID = "fab"},
       {{"SOD", "mod", "installed", true, "mods/sodium.jar"},
        {"LIT", "mod", "installable"},
        {"RP", "resourcepack", "installable"},
        {"WG", "mod", "installable"},
        {"SH2", "shaderpack", "installable"},
        {"PL", "mod", "installable"},
        {"DP", "datapack", "installable"}}},
      {"mods asked for: categories do not retype",
       {.PackID = "fab", .Types = {"mod"}},
       {{"SOD", "mod", "installed", true, "mods/sodium.jar"},
        {"LIT", "mod", "installable"},
        {"RP", "mod", "installable"},
        {"WG", "mod", "installable"},
        {"PL", "mod", "installable"}}},
      {"shaders asked for drop a mod without a shader category",
       {.PackID = "fab", .Types = {"shaderpack"}},
       {{"SH2", "shaderpack", "installable"}}},
      {"a vanilla pack drops every mod",
       {.PackID = "van"},
       {{"RP", "resourcepack", "installable"}, {"SH2", "shaderpack", "installable"}, {"DP", "datapack", "installable"}}},
      {"no pack, no version, no loader: nothing dropped",
       {},
       {{"SOD", "mod", "incompatible"},
        {"LIT", "mod", "incompatible"},
        {"FRG", "mod", "incompatible"},
        {"RP", "resourcepack", "installable"},
        {"WG", "mod", "incompatible"},
        {"SH", "shaderpack", "installable"},
        {"SH2", "shaderpack", "installable"},
        {"PL", "mod", "incompatible"},
        {"DP", "datapack", "installable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = modrinth::List(ctx, c.q);
    ASSERT_TRUE(r) << r.error().message();
    // The total is the server's own figure and does not shrink with the hits the client drops.
    EXPECT_EQ(r->Total, 12345);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(r->Items.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const ContentCard& card = r->Items[i];
      SCOPED_TRACE(c.want[i].id);
      EXPECT_EQ(card.ProjectID, c.want[i].id);
      EXPECT_EQ(card.Type, c.want[i].type);
      EXPECT_EQ(card.InstallState, c.want[i].state);
      EXPECT_EQ(card.Installed, c.want[i].installed);
      EXPECT_EQ(card.InstalledPath, c.want[i].path);
      EXPECT_EQ(card.Provider, "modrinth");
      EXPECT_EQ(card.Title, "Title " + c.want[i].id);
      EXPECT_EQ(card.VersionID, c.want[i].id + "-latest");
    }
  }
}

// Calls the rules directly, with no server or pack. Categories are compared as whole words without
// regard to case or outer spaces: "world" makes a mod a map, "worldgen" does not. They can retype
// the project types "mod" and "plugin", but a "resourcepack" stays one even with a shader
// category. Asking for mods switches the retyping off; asking for resource packs does not, so
// "shaders" still gives a shader pack.
TEST(ModrinthSearchRules, TypeDetectionAndEnforcement) {
  struct Case {
    std::string requested, projectType;
    Strings cats, display;
    std::string want;
  } cases[] = {
      {"", "mod", {"worldgen"}, {}, "mod"},
      {"", "mod", {}, {"World-Map"}, "map"},
      {"", "mod", {"world"}, {}, "map"},
      {"", "mod", {"adventure", "Data-Pack"}, {}, "datapack"},
      {"", "mod", {"textures"}, {"shader"}, "resourcepack"},
      {"", "mod", {}, {" RESOURCE "}, "resourcepack"},
      {"mod", "mod", {}, {"resource"}, "mod"},
      {"resourcepack", "mod", {"shaders"}, {}, "shaderpack"},
      {"", "plugin", {"resource"}, {}, "resourcepack"},
      {"", "plugin", {"utility"}, {}, "mod"},
      {"", "resourcepack", {"shader"}, {}, "resourcepack"},
      {"", "weird", {"shader"}, {}, "unknown"},
  };
  for (const auto& c : cases) {
    modrinth::ProjectSearchHit h;
    h.ProjectType = c.projectType;
    h.Categories = c.cats;
    h.DisplayCategories = c.display;
    EXPECT_EQ(modrinth::detectHitContentType(c.requested, h), c.want) << c.projectType << " " << c.requested;
  }
  // Which filter counts depends on the type. A datapack with a blank game version is not enforced
  // although a loader is given, while an unknown type with "quilt" is.
  struct Enforce {
    std::string type, game, loader;
    bool want;
  } enforce[] = {
      {"resourcepack", "1.20.1", "", true}, {"map", "", "fabric", false},      {"mod", "1.20.1", "", false},
      {"modpack", "", "vanilla", true},     {"unknown", "", "", false},         {"unknown", "", "quilt", true},
      {"datapack", " ", "fabric", false},   {"shaderpack", "1.20", "", true},
  };
  for (const auto& e : enforce) {
    EXPECT_EQ(modrinth::shouldEnforceSearchCompatibility(e.type, e.game, e.loader), e.want) << e.type << e.loader;
  }
  EXPECT_TRUE(modrinth::shouldApplyLoaderFacet({}));
  // One type outside the loader-free ones, here "other", is enough to bring the loader facet back.
  EXPECT_TRUE(modrinth::shouldApplyLoaderFacet({"resourcepack", "other"}));
  EXPECT_FALSE(modrinth::shouldApplyLoaderFacet({"resourcepack", "shaderpack"}));
  EXPECT_EQ(modrinth::normalizeSearchSort(" UPDATED "), "updated");
  EXPECT_EQ(modrinth::normalizeSearchSort(""), "relevance");
  // Maps have no facet of their own, so a search for them is not narrowed by type.
  EXPECT_TRUE(modrinth::typeFacets("map").empty());
}

// ---------------------------------------------------------------- versions

class ModrinthVersionsList : public ModrinthSearch {
 protected:
  // Sets up the packs and the fake first, then one project with five versions whose dates fix the
  // expected order: fab-rel, the two NeoForge ones of the same day, fab-alpha, nofile.
  void SetUp() override {
    ModrinthSearch::SetUp();
    mr.Project("P", "Project");
    struct V {
      std::string id, type, date;
      Strings loaders;
    } vs[] = {
        {"neo-rel", "release", "2024-03-01", {"neoforge"}},
        {"neo-beta", "beta", "2024-03-01", {"neoforge"}},
        {"fab-rel", "release", "2024-05-01", {"fabric"}},
        {"fab-alpha", "Alpha", "2024-01-01", {"fabric"}},
    };
    for (const auto& v : vs) {
      // The reference points into the fake's list for this project, which may move when the next
      // version is added, so the edits are made at once.
      auto& made = mr.Version("P", v.id, v.id + ".jar", v.id, v.loaders);
      made.VersionType = v.type;
      made.DatePublished = v.date;
    }
    // A version without files and with the loader spelled "neoforged". Its date is the earliest,
    // which puts it last in the list.
    auto& bare = mr.Version("P", "nofile", "x.jar", "x", {"neoforged"});
    bare.Files.clear();
    bare.DatePublished = "2023-01-01";
  }
  Result<VersionsResponse> List(const std::string& pack, const std::string& loader, const std::string& game,
                                Strings types = {}, std::int64_t limit = 0, std::int64_t offset = 0) {
    // The project id is padded on purpose: the recorded path has a bare P, so each call also
    // checks that the id is trimmed.
    return modrinth::Versions(ctx, pack, " P ", loader, game, types, limit, offset);
  }
  static Strings IDs(const VersionsResponse& r) {
    Strings out;
    // Folds the compatibility mark into the id, so that one comparison covers order and marks:
    // "neo-rel+" fits, "fab-rel-" does not.
    for (const auto& v : r.Items) out.push_back(v.ID + (v.Compatible ? "+" : "-"));
    return out;
  }
  std::string LastListQuery() {
    auto qs = mr.Queries("/v2/project/P/version");
    return qs.empty() ? "" : qs.back();
  }
};

// Filters left open come from the pack, and "any" in either letter case lifts them. The marks
// still follow the pack: with "neo" and both filters lifted, all five versions return, and the
// three for NeoForge, "neoforged" included, are marked as fitting. When the filtered request finds
// nothing, as for Quilt in "fab", a second one without filters follows, and its versions are
// marked against the pack's Fabric.
TEST_F(ModrinthVersionsList, FiltersSentAndFallback) {
  // Decoded, the two lists are ["1.20.1"] and ["neoforge"]. The parameters stand in alphabetical
  // order, and the comparison is on the raw text.
  const std::string neo = "game_versions=%5B%221.20.1%22%5D&include_changelog=false&loaders=%5B%22neoforge%22%5D";
  struct Case {
    std::string pack, loader, game;
    Strings queries;  // the list requests made
    Strings ids;
  } cases[] = {
      {"neo", "", "", {neo}, {"neo-rel+", "neo-beta+"}},
      {"neo", "ANY", "Any", {"include_changelog=false"},
       {"fab-rel-", "neo-rel+", "neo-beta+", "fab-alpha-", "nofile+"}},
      // Sent as written: nothing lists "neoforged" but the bare version.
      {"neo", " NeoForged ", "", {"game_versions=%5B%221.20.1%22%5D&include_changelog=false&loaders=%5B%22neoforged%22%5D"},
       {"nofile+"}},
      // Nothing for Quilt: the unfiltered list, marked against the pack.
      {"fab", "quilt", "",
       {"game_versions=%5B%221.20.1%22%5D&include_changelog=false&loaders=%5B%22quilt%22%5D", "include_changelog=false"},
       {"fab-rel+", "neo-rel-", "neo-beta-", "fab-alpha+", "nofile-"}},
      {"van", "", "", {"game_versions=%5B%221.20.1%22%5D&include_changelog=false"},
       {"fab-rel-", "neo-rel-", "neo-beta-", "fab-alpha-", "nofile-"}},
      {"", "fabric", "", {"include_changelog=false&loaders=%5B%22fabric%22%5D"}, {"fab-rel+", "fab-alpha+"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack + "/" + c.loader + "/" + c.game);
    // The fake remembers requests across rows, so only those after this mark belong to the current
    // one.
    size_t before = mr.Queries("/v2/project/P/version").size();
    auto r = List(c.pack, c.loader, c.game);
    ASSERT_TRUE(r) << r.error().message();
    auto qs = mr.Queries("/v2/project/P/version");
    EXPECT_EQ(Strings(qs.begin() + before, qs.end()), c.queries);
    EXPECT_EQ(IDs(*r), c.ids);
    EXPECT_EQ(r->Total, static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST_F(ModrinthVersionsList, ReleaseTypesPagingAndRecords) {
  // The wanted type is trimmed and lower-cased, and the blank entry is ignored. Versions made by
  // the fake are releases unless changed, so "nofile" is among the three.
  auto releases = List("", "any", "any", {" Release ", " "});
  ASSERT_TRUE(releases);
  EXPECT_EQ(IDs(*releases), (Strings{"fab-rel+", "neo-rel+", "nofile+"}));
  // Counted after the release type filter: three and not five.
  EXPECT_EQ(releases->Total, 3);

  // Limit 2 from offset 1 skips fab-rel and takes the next two, while the total still counts the
  // whole list of five.
  auto page = List("", "any", "any", {}, 2, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(IDs(*page), (Strings{"neo-rel+", "neo-beta+"}));
  EXPECT_EQ(page->Total, 5);
  // A limit of 0 means no limit: from offset 3 the last two of five come back.
  auto rest = List("", "any", "any", {}, 0, 3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(IDs(*rest), (Strings{"fab-alpha+", "nofile+"}));
  // An offset equal to the length is a valid request with an empty page, not an error.
  auto past = List("", "any", "any", {}, 10, 5);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Items.empty());
  EXPECT_EQ(past->Total, 5);

  auto all = List("fab", "any", "any");
  ASSERT_TRUE(all);
  // Guards the last element and index 3, which are read below.
  ASSERT_EQ(all->Items.size(), 5u);
  const ContentVersion& bare = all->Items.back();
  EXPECT_EQ(bare.ID, "nofile");
  // With no file on the version, the name, size and address of a file are left out of the JSON and
  // not written as blanks.
  EXPECT_EQ(json::Marshal(bare),
            R"({"id":"nofile","projectId":"P","type":"mod","name":"nofile","version":"nofile.0",)"
            R"("publishedAt":"2023-01-01","minecraftVersions":["1.20.1"],"loaders":["neoforged"],)"
            R"("releaseType":"release"})");
  const ContentVersion& alpha = all->Items[3];
  // The fixture stored "Alpha"; the record carries the lower-case form.
  EXPECT_EQ(alpha.ReleaseType, "alpha");
  EXPECT_EQ(alpha.FileName, "fab-alpha.jar");
  // The fixture uses the version id as the file's content, and "fab-alpha" is nine bytes long.
  EXPECT_EQ(alpha.Size, 9);
  EXPECT_EQ(alpha.DownloadURL, mr.srv.url("/cdn/data/P/versions/fab-alpha/fab-alpha.jar"));

  // Calls the client directly, because the List helper fills in the project id itself. An id of
  // spaces is refused just like a missing one.
  auto blank = modrinth::Versions(ctx, "neo", "  ", "", "", {}, 0, 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "modrinth: projectId is required");
}

}  // namespace
}  // namespace kx::mine::modload::mods
