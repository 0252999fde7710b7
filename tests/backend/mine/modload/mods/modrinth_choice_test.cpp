// Which version of a project a pack gets, against a loopback Modrinth that
// filters its version lists by loaders and game versions as Modrinth does.
#include <gtest/gtest.h>

#include "backend/mine/modload/mods/modrinth/install.h"
#include "modrinth_fake.h"

namespace kx::mine::modload::mods {
namespace {

using modrinth::Strings;

struct V {
  std::string id, type = "release";
  bool featured = false;
  std::string date = "2024-01-01T00:00:00Z";
  Strings loaders = {"fabric"}, games = {"1.20.1"};
};

enum class Op { Install, Compatible, Resolve };

struct Case {
  std::string name;
  std::vector<V> versions;
  Op op = Op::Install;
  std::string contentType = "mod";
  bool withPack = true;
  std::string versionID;
  bool dependency = false;
  // Outcome: a chosen id (Install, Resolve: the one; Compatible: all, in
  // order, joined by ","), else an error text, else a skip reason.
  std::string chosen, error, skip;
  bool relaxed = false;
  Strings warnings;
  // The queries of the version-list requests, when they are the point.
  std::optional<Strings> listQueries;
};

const std::string kFabricFilter = "game_versions=%5B%221.20.1%22%5D&include_changelog=false&loaders=%5B%22fabric%22%5D";
const std::string kGameFilter = "game_versions=%5B%221.20.1%22%5D&include_changelog=false";
const std::string kNoFilter = "include_changelog=false";

std::vector<Case> cases() {
  return {
      {.name = "a release before a newer beta",
       .versions = {{.id = "beta", .type = "beta", .date = "2024-05-01"}, {.id = "rel", .date = "2024-01-01"}},
       .chosen = "rel",
       .listQueries = Strings{kFabricFilter}},
      {.name = "the featured release before a newer one",
       .versions = {{.id = "new", .date = "2024-05-01"}, {.id = "feat", .featured = true, .date = "2024-01-01"}},
       .chosen = "feat"},
      {.name = "the later release when neither is featured",
       .versions = {{.id = "old", .date = "2024-01-01"}, {.id = "new", .date = "2024-05-01"}},
       .chosen = "new"},
      {.name = "install order over all compatible versions",
       .versions = {{.id = "odd", .type = "snapshot", .date = "2024-09-01"},
                    {.id = "alpha", .type = "alpha", .date = "2024-01-01"},
                    {.id = "beta", .type = " Beta ", .date = "2024-02-01"},
                    {.id = "rel", .date = "2023-01-01"}},
       .op = Op::Compatible,
       .chosen = "rel,beta,alpha,odd"},
      {.name = "a resource pack for other game versions: three requests and the full error",
       .versions = {{.id = "r1", .loaders = {"minecraft"}, .games = {"1.19.2"}},
                    {.id = "r2", .loaders = {"minecraft"}, .games = {"1.18"}},
                    {.id = "r3", .loaders = {"minecraft"}, .games = {"1.17"}}},
       .op = Op::Compatible,
       .contentType = "resourcepack",
       .error = "modrinth: no version of project \"P\" matches pack (minecraft=\"1.20.1\" loader=\"fabric\") for type "
                "resourcepack. Had 3 raw version(s) from API, 0 after compatibility filter. Examples: id=r1 "
                "loaders=[minecraft] game=[1.19.2]; id=r2 loaders=[minecraft] game=[1.18]. Often this is a required "
                "dependency that does not support your modloader or MC (e.g. Fabric API on NeoForge).",
       .listQueries = Strings{kGameFilter, kGameFilter, kNoFilter}},
      {.name = "no versions at all",
       .versions = {},
       .op = Op::Compatible,
       .error = "modrinth: project \"P\" has no versions (listProjectVersions with loaders=[fabric] game=[1.20.1]) — "
                "project id wrong or not published for this pack",
       .listQueries = Strings{kFabricFilter, kGameFilter, kNoFilter}},
      {.name = "the user's pick with only Forge versions",
       .versions = {{.id = "f1", .loaders = {"forge"}}},
       .error = "modrinth: no version of \"P\" matches this pack (Minecraft + modloader); try another file or install "
                "manually"},
      {.name = "the user's pick of a project without versions",
       .versions = {},
       .error = "modrinth: no published versions for project \"P\""},
      {.name = "a dependency with only Forge versions",
       .versions = {{.id = "f1", .loaders = {"forge"}}},
       .dependency = true,
       .skip = "no file with matching modloader for this pack; install manually if the author provides one"},
      {.name = "Fabric only for another game version: best effort",
       .versions = {{.id = "b1", .type = "beta", .date = "2024-06-01", .games = {"1.20.4"}},
                    {.id = "r1", .date = "2024-01-01", .games = {"1.20.4", "1.20.2"}},
                    {.id = "f1", .loaders = {"forge"}, .games = {"1.19.2"}}},
       .chosen = "r1",
       .relaxed = true,
       .warnings = {"best-effort: using r1.0 / release for modloader \"fabric\"; file game versions [1.20.4, 1.20.2] "
                    "may not match pack Minecraft \"1.20.1\""}},
      {.name = "a Forge version for the pack's game stops the relaxing before the Fabric ones",
       .versions = {{.id = "f1", .loaders = {"forge"}}, {.id = "fab", .games = {"1.20.4"}}},
       .dependency = true,
       .skip = "no file with matching modloader for this pack; install manually if the author provides one",
       .listQueries = Strings{kFabricFilter, kGameFilter}},
      {.name = "the user's pick for the wrong loader is installed with a warning",
       .versions = {{.id = "f1", .loaders = {"forge"}}, {.id = "ok"}},
       .versionID = " f1 ",
       .chosen = "f1",
       .relaxed = true,
       .warnings = {"installing user-selected file \"f1.0\" (release) even though it does not match the pack "
                    "(content is incompatible with current pack: modloader mismatch: pack=\"fabric\", content "
                    "supports [\"forge\"]); the game may refuse to load it"}},
      {.name = "a dependency's pinned Forge version is replaced",
       .versions = {{.id = "f1", .loaders = {"forge"}, .games = {"1.19.2"}}, {.id = "fab", .games = {"1.20.4"}}},
       .versionID = "f1",
       .dependency = true,
       .chosen = "fab",
       .relaxed = true,
       .warnings = {"best-effort: using fab.0 / release for modloader \"fabric\"; file game versions [1.20.4] may not "
                    "match pack Minecraft \"1.20.1\"",
                    "dependency pins version \"f1.0\" which does not match this pack; using file \"fab.0\" (release) "
                    "instead"}},
      {.name = "a dependency's pinned version is replaced by a full match without a note",
       .versions = {{.id = "f1", .loaders = {"forge"}}, {.id = "fab"}},
       .versionID = "f1",
       .dependency = true,
       .chosen = "fab",
       .relaxed = true,
       .warnings = {"dependency pins version \"f1.0\" which does not match this pack; using file \"fab.0\" (release) "
                    "instead"}},
      {.name = "a dependency's pinned version with nothing for the loader",
       .versions = {{.id = "f1", .loaders = {"forge"}}},
       .versionID = "f1",
       .dependency = true,
       .skip = "version pinned in metadata is incompatible; no other file with matching modloader for this pack"},
      {.name = "a fitting pinned version is taken as it is",
       .versions = {{.id = "new", .date = "2024-05-01"}, {.id = "pin"}},
       .versionID = "pin",
       .dependency = true,
       .chosen = "pin",
       .listQueries = Strings{}},
      {.name = "no pack",
       .versions = {{.id = "rel"}},
       .withPack = false,
       .error = "modrinth: pack is nil"},
      {.name = "without a pack the best-ranked version of the whole project",
       .versions = {{.id = "b", .type = "beta", .date = "2025-01-01", .loaders = {"forge"}},
                    {.id = "r", .date = "2020-01-01", .loaders = {"quilt"}, .games = {"1.16.5"}}},
       .op = Op::Resolve,
       .withPack = false,
       .chosen = "r",
       .listQueries = Strings{kNoFilter}},
      {.name = "a chosen version is shown whatever it fits",
       .versions = {{.id = "f1", .loaders = {"forge"}}},
       .op = Op::Resolve,
       .versionID = "f1",
       .chosen = "f1"},
      {.name = "a chosen version that does not exist",
       .versions = {},
       .op = Op::Resolve,
       .versionID = "gone",
       .error = "modrinth: load version \"gone\" (project P): modrinth api error: 404 Not Found: "
                "{\"error\":\"not_found\",\"description\":\"the requested route does not exist\"}"},
  };
}

TEST(ModrinthVersionChoice, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::FakeModrinth mr;
    kx::testing::EnvGuard env;
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    mr.Project("P", "The Project");
    for (const V& v : c.versions) {
      auto& made = mr.Version("P", v.id, v.id + ".jar", "bytes of " + v.id, v.loaders, v.games);
      made.VersionType = v.type;
      made.Featured = v.featured;
      made.DatePublished = v.date;
    }
    model::Modpack pack;
    pack.MinecraftVersion = "1.20.1";
    pack.Modloader.Type = "Fabric";
    const model::Modpack* p = c.withPack ? &pack : nullptr;
    const Context ctx = Context::Background();

    std::string chosen, error, skip;
    bool relaxed = false;
    Strings warnings;
    if (c.op == Op::Install) {
      auto r = modrinth::ResolveVersionForModrinthInstall(ctx, " P ", c.versionID, p, c.contentType, c.dependency);
      if (!r) {
        error = r.error().message();
      } else {
        EXPECT_EQ(int(r->version.has_value()) + int(r->skip.has_value()), 1);
        if (r->version) chosen = r->version->ID;
        if (r->skip) {
          skip = r->skip->Reason;
          EXPECT_EQ(r->skip->ProjectID, "P");
          EXPECT_EQ(r->skip->Title, "The Project");
        }
        relaxed = r->relaxed;
        warnings = r->warnings;
      }
    } else if (c.op == Op::Compatible) {
      auto r = modrinth::compatibleVersions(ctx, "P", p, c.contentType);
      if (!r) {
        error = r.error().message();
      } else {
        Strings ids;
        for (const auto& v : *r) ids.push_back(v.ID);
        chosen = strings::Join(ids, ",");
      }
    } else {
      auto r = modrinth::resolveVersion(ctx, "P", c.versionID, p, c.contentType);
      if (!r) {
        error = r.error().message();
      } else {
        chosen = r->ID;
      }
    }
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(skip, c.skip);
    EXPECT_EQ(relaxed, c.relaxed);
    EXPECT_EQ(warnings, c.warnings);
    if (c.listQueries) {
      EXPECT_EQ(mr.Queries("/v2/project/P/version"), *c.listQueries);
    }
  }
}

TEST(ModrinthVersionChoice, SampleForErrors) {
  std::vector<modrinth::Version> vs(3);
  vs[0].ID = " a ";
  vs[0].Loaders = {"fabric", "quilt"};
  vs[0].GameVersions = {"1.20.1"};
  vs[1].ID = "";
  vs[2].ID = "c";
  EXPECT_EQ(modrinth::sampleVersionsForErr(vs, 2), "id=a loaders=[fabric quilt] game=[1.20.1]; id=? loaders=[] game=[]");
  EXPECT_EQ(modrinth::sampleVersionsForErr(vs, 5),
            "id=a loaders=[fabric quilt] game=[1.20.1]; id=? loaders=[] game=[]; id=c loaders=[] game=[]");
  EXPECT_EQ(modrinth::sampleVersionsForErr(vs, 0), "none");
  EXPECT_EQ(modrinth::sampleVersionsForErr({}, 2), "none");
  EXPECT_EQ(modrinth::versionRank(" RELEASE "), 0);
  EXPECT_EQ(modrinth::versionRank("beta"), 1);
  EXPECT_EQ(modrinth::versionRank("alpha"), 2);
  EXPECT_EQ(modrinth::versionRank("snapshot"), 3);
}

}  // namespace
}  // namespace kx::mine::modload::mods
