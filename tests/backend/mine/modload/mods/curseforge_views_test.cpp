// The CurseForge views against a loopback proxy and a real pack store:
// search paging, types and install states; details with and without a
// pack; the versions list's filters and order; the dependencies view and
// its fallback to the install plan; file choice and download addresses.
#include <gtest/gtest.h>

#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "curseforge_fake.h"
#include "modrinth_fake.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods {
namespace {

using curseforge::Strings;

class CurseForgeViews : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    SignIn("T");
    auto m = modload::testing::Record("Pack fab", "fab");
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = "fabric";
    m.Files.push_back(file("mods/installed.jar", "curseforge", "300", "Installed Thing", ""));
    // Another project's file where project 200's file 201 would go.
    m.Files.push_back(file("mods/file-201.jar", "modrinth", "XYZ", "Other Thing", "different"));
    // A file with no provenance at the place of project 210's file 211.
    m.Files.push_back(file("mods/file-211.jar", "", "", "whatever unrelated", ""));
    m.Files.push_back(file("mods/lib-core.jar", "", "", "Library Core", ""));
    ASSERT_TRUE(PersistMetaModel(tmp / "root/modpacks/fab", "test", m));
    ::testing::internal::CaptureStdout();
    Init(tmp / "root");
    (void)::testing::internal::GetCapturedStdout();
  }
  static model::File file(std::string path, std::string source, std::string pid, std::string name,
                          std::string sha) {
    model::File f;
    f.Path = std::move(path);
    f.Type = "mod";
    f.Source = std::move(source);
    f.ProjectID = std::move(pid);
    f.Name = std::move(name);
    f.SHA256 = std::move(sha);
    return f;
  }
  http::Values Last(const std::string& route) {
    auto qs = proxy.Queries(route);
    if (qs.empty()) return {};
    return http::ParseQuery(qs.back()).value_or(http::Values{});
  }
  static std::string Card(std::int64_t id, std::string title, std::string type, bool allow = true,
                          Strings loaders = {}) {
    curseforge::ProjectCard c;
    c.ProjectID = id;
    c.Title = std::move(title);
    c.Type = std::move(type);
    c.AllowModDistribution = allow;
    c.LatestMCVersions = {"1.20.1"};
    c.LatestLoaders = std::move(loaders);
    return json::Marshal(c);
  }

  testing::FakeCurseForgeProxy proxy;
  testing::RecordingClock rec;
  testing::CurseForgeOptionsScope scope{{.builtinOrigin = proxy.origin(), .proxyRoot = "https://proxy.test/cf",
                                         .siteOrigin = "https://site.test", .transport = nullptr, .clock = &rec}};
  const Context ctx = Context::Background();
};

TEST_F(CurseForgeViews, ListPagingAndType) {
  proxy.Answer("search", 200, R"({"items":[],"total":1000})");
  proxy.Answer("classes", 200, R"({"items":[{"id":6,"type":"mod","slug":"mc-mods","name":"Mods"}],"total":1})");
  struct Case {
    ListQuery q;
    std::map<std::string, std::string> want;  // every key sent
  } cases[] = {
      {{.Offset = 45}, {{"page", "3"}, {"page_size", "20"}, {"sort_order", "desc"}}},
      {{.Limit = 25}, {{"page", "1"}, {"page_size", "25"}, {"sort_order", "desc"}}},
      {{.Offset = -5, .Limit = 50}, {{"page", "1"}, {"page_size", "50"}, {"sort_order", "desc"}}},
      {{.Query = " q ", .Types = {"Mods"}, .CategoryIDs = {3, 3, 0}, .Offset = 120, .Limit = 50, .Sort = " popularity "},
       {{"q", "q"}, {"classId", "6"}, {"categoryId", "3"}, {"page", "3"}, {"page_size", "50"},
        {"sort_field", "popularity"}, {"sort_order", "desc"}}},
      {{.Types = {"datapack"}}, {{"type", "datapack"}, {"page", "1"}, {"page_size", "20"}, {"sort_order", "desc"}}},
      {{.Types = {"plugins"}}, {{"type", "unknown"}, {"page", "1"}, {"page_size", "20"}, {"sort_order", "desc"}}},
      {{.PackID = "fab", .Modloader = "NeoForged"},
       {{"mc_version", "1.20.1"}, {"modloader", "neoforge"}, {"page", "1"}, {"page_size", "20"},
        {"sort_order", "desc"}}},
      {{.PackID = "nope"}, {{"page", "1"}, {"page_size", "20"}, {"sort_order", "desc"}}},
  };
  for (const auto& c : cases) {
    auto r = curseforge::List(ctx, c.q);
    ASSERT_TRUE(r) << r.error().message();
    std::map<std::string, std::string> got;
    const http::Values sent = Last("search");
    for (const auto& [k, v] : sent.map()) got[k] = v.front();
    EXPECT_EQ(got, c.want) << json::Marshal(c.q);
  }
}

TEST_F(CurseForgeViews, ListCardsAndStates) {
  proxy.Answer("classes", 502, "");
  proxy.Answer("search", 200,
               R"({"items":[)" + Card(1, "Sodium Extra", "mods", true, {"fabric"}) + "," +
                   Card(2, "Faithful", "Resource Packs") + "," + Card(300, "Installed Thing", "mods", true, {"forge"}) +
                   "," + Card(4, "Hidden", "mods", false, {"fabric"}) + "," +
                   Card(5, "Undistributable Installed", "mods", false) + "," + Card(6, "Mystery", "Bukkit Plugins") +
                   R"(],"total":812})");
  auto states = [](const ListResponse& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Items) out.push_back(c.ProjectID + ":" + c.Type + ":" + c.InstallState +
                                                (c.Installed ? ":" + c.InstalledPath : ""));
    return out;
  };
  // No pack and no loader: mods cannot be judged, resource packs can.
  auto bare = curseforge::List(ctx, {});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Total, 812);
  EXPECT_EQ(states(*bare), (std::vector<std::string>{"1:mod:incompatible", "2:resourcepack:installable",
                                                     "300:mod:incompatible", "6:unknown:installable"}));
  // A pack that does not exist is no error and marks nothing installed.
  auto unknown = curseforge::List(ctx, {.PackID = "nope", .Modloader = "fabric"});
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(states(*unknown), (std::vector<std::string>{"1:mod:installable", "2:resourcepack:installable",
                                                        "300:mod:incompatible", "6:unknown:installable"}));
  // The pack's loader, its installed file, and a requested type.
  auto inPack = curseforge::List(ctx, {.PackID = "fab", .Types = {"mod"}});
  ASSERT_TRUE(inPack) << inPack.error().message();
  EXPECT_EQ(states(*inPack),
            (std::vector<std::string>{"1:mod:installable", "300:mod:installed:mods/installed.jar"}));
  EXPECT_EQ(inPack->Items[1].ProjectURL, "");
  EXPECT_EQ(inPack->Total, 812);
  EXPECT_EQ(Last("search").Get("classId"), "6") << "the class read failed, so the built-in table answers";
}

TEST_F(CurseForgeViews, DetailsWithoutAndWithPack) {
  auto& p = proxy.Project(100, "Dragons");
  p.Authors = {"ann"};
  p.Categories = {"Adventure"};
  p.LatestFiles = {proxy.File(100, 101, "2024-01-01")};
  for (int i = 0; i < 35; ++i) proxy.File(100, 1000 + i, "2023-06-" + std::to_string(10 + i % 20));
  proxy.Answer("project/100/description", 200, R"({"mod_id":100,"description":" <b>x</b> ","format":" html ",
                                                    "locale":" en "})");

  auto bare = curseforge::Details(ctx, "", "100", " 4711 ");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->InstallState, "unknown");
  EXPECT_FALSE(bare->Installed);
  EXPECT_TRUE(bare->Versions.empty());
  EXPECT_EQ(bare->VersionID, "4711");
  EXPECT_EQ(bare->DescriptionHTML, "<b>x</b>");
  EXPECT_EQ(bare->DescriptionFormat, "html");
  EXPECT_EQ(bare->DescriptionLocale, "en");
  EXPECT_EQ(bare->LatestFiles.size(), 1u);
  EXPECT_EQ(bare->ProjectURL, "https://site.test/minecraft/mc-mods/dragons");
  EXPECT_EQ(proxy.Hits("project/100/files"), 0);

  // With the pack and no real version id: the first matching file is the
  // one the page is about; at most 30 versions, none judged.
  auto withPack = curseforge::Details(ctx, "fab", "100", "null");
  ASSERT_TRUE(withPack) << withPack.error().message();
  EXPECT_EQ(withPack->Versions.size(), 30u);
  for (const auto& v : withPack->Versions) EXPECT_FALSE(v.Compatible);
  EXPECT_EQ(withPack->VersionID, "101");
  EXPECT_EQ(withPack->InstallState, "installable");
  auto q = Last("project/100/files");
  EXPECT_EQ(q.Get("mc_version"), "1.20.1");
  EXPECT_EQ(q.Get("modloader"), "fabric");
  EXPECT_EQ(q.Get("page_size"), "30");

  // A file id the proxy does not know: the id stays, nothing is judged
  // compatible for a mod without loaders.
  auto unknownFile = curseforge::Details(ctx, "fab", "100", "999999");
  ASSERT_TRUE(unknownFile) << unknownFile.error().message();
  EXPECT_EQ(unknownFile->VersionID, "999999");
  EXPECT_EQ(unknownFile->InstallState, "incompatible");

  auto badID = curseforge::Details(ctx, "fab", "dragons", "");
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().message(), R"(invalid curseforge project id: "dragons")");
}

TEST_F(CurseForgeViews, DetailsComparesTheTargetRelativeToThePack) {
  proxy.Project(200, "Some Other Mod");
  proxy.File(200, 201, "2024-01-01");
  proxy.Project(210, "Path Mod");
  proxy.File(210, 211, "2024-01-01");
  // Another file at the target with a different checksum: a conflict.
  auto conflict = curseforge::Details(ctx, "fab", "200", "201");
  ASSERT_TRUE(conflict) << conflict.error().message();
  EXPECT_EQ(conflict->InstallState, "conflict");
  EXPECT_FALSE(conflict->Installed);
  // A recorded file at the target counts as this one when nothing
  // contradicts it.
  auto byPath = curseforge::Details(ctx, "fab", "210", "");
  ASSERT_TRUE(byPath) << byPath.error().message();
  EXPECT_EQ(byPath->VersionID, "211");
  EXPECT_EQ(byPath->InstallState, "installed");
  EXPECT_TRUE(byPath->Installed);
}

TEST_F(CurseForgeViews, VersionsFiltersAndOrder) {
  proxy.Project(500, "Versioned");
  proxy.File(500, 1, "2024-03-01", {"1.20.1"}, {"fabric"}, 1);
  proxy.File(500, 2, "2024-05-01", {"1.20.1"}, {"fabric"}, 2);
  proxy.File(500, 3, "2024-04-01", {"1.20.1"}, {"fabric"}, 3);
  proxy.File(500, 4, "", {"1.20.1"}, {"fabric"}, 4);
  proxy.File(500, 5, "2024-04-01", {"1.20.1", "Fabric"}, {}, 1);
  auto ids = [](const VersionsResponse& r) {
    std::vector<std::string> out;
    for (const auto& v : r.Items) out.push_back(v.ID + (v.Compatible ? "+" : ""));
    return out;
  };
  auto all = curseforge::Versions(ctx, "", "500", "fabric", "1.20.1", {}, 0, 0);
  ASSERT_TRUE(all) << all.error().message();
  // Newest first, equal dates in the proxy's order, undated last; loaders
  // come from the game versions when the file lists none.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"2+", "3+", "5+", "1+", "4+"}));
  EXPECT_EQ(all->Total, 5);

  auto rel = curseforge::Versions(ctx, "", "500", "", "", {" Release ", "beta", " "}, 0, 0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(ids(*rel), (std::vector<std::string>{"2", "5", "1"}));

  auto anyLoader = curseforge::Versions(ctx, "fab", "500", "ANY", "", {}, 0, 0);
  ASSERT_TRUE(anyLoader);
  EXPECT_EQ(ids(*anyLoader), (std::vector<std::string>{"2", "3", "5", "1", "4"}));
  EXPECT_EQ(Last("project/500/files").Get("mc_version"), "1.20.1");
  EXPECT_FALSE(Last("project/500/files").Has("modloader"));

  proxy.Project(600, "Pack Textures", "Resource Packs");
  proxy.File(600, 61, "2024-01-01", {"1.20.1"}, {});
  auto textures = curseforge::Versions(ctx, "", "600", "any", "any", {}, 0, 0);
  ASSERT_TRUE(textures);
  EXPECT_EQ(ids(*textures), std::vector<std::string>{"61+"});

  struct Paging {
    std::int64_t limit, offset;
    std::string page, size;
  } pages[] = {{0, 0, "1", "50"}, {80, 0, "1", "50"}, {50, 120, "3", "50"}, {10, -30, "1", "10"}, {1, 7, "8", "1"}};
  for (const auto& p : pages) {
    ASSERT_TRUE(curseforge::Versions(ctx, "", "500", "", "", {}, p.limit, p.offset));
    auto q = Last("project/500/files");
    EXPECT_EQ(q.Get("page"), p.page) << p.limit << "/" << p.offset;
    EXPECT_EQ(q.Get("page_size"), p.size) << p.limit << "/" << p.offset;
  }
  auto none = curseforge::Versions(ctx, "", "  ", "", "", {}, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "curseforge: projectId is required");
}

TEST_F(CurseForgeViews, DependenciesAndTheInstallPlanFallback) {
  proxy.Project(400, "Needs Things");
  proxy.File(400, 401, "2024-01-01");
  proxy.File(400, 402, "2024-02-01");
  const std::string deps = R"({"items":[
      {"project_id":11,"title":"Library Core","relation":"required"},
      {"project_id":12,"title":"Extra","relation":"optional"},
      {"project_id":13,"title":"Clash","relation":"incompatible"}]})";

  auto noPack = curseforge::Dependencies(ctx, "", "400", "", "");
  ASSERT_FALSE(noPack);
  EXPECT_EQ(noPack.error().message(), R"(no compatible curseforge files found for project 400 (minecraft="" loader=""))");

  proxy.Answer("project/400/file/401/depend", 200, deps);
  auto rows = [](const std::vector<DependencyItem>& r) {
    std::vector<std::string> out;
    for (const auto& d : r) {
      EXPECT_TRUE(d.Compatible);
      EXPECT_EQ(d.VersionID, "");
      EXPECT_EQ(d.Type, "mod");
      out.push_back(d.ProjectID + ":" + d.Relation + (d.Installed ? ":installed" : ""));
    }
    return out;
  };
  auto byID = curseforge::Dependencies(ctx, "", "400", "401", "");
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_EQ(rows(*byID), (std::vector<std::string>{"11:required", "13:incompatible"}));
  auto all = curseforge::Dependencies(ctx, "", "400", "401", " ALL ");
  ASSERT_TRUE(all);
  EXPECT_EQ(rows(*all), (std::vector<std::string>{"11:required", "12:optional", "13:incompatible"}));

  // With the pack and no file id the newest compatible file is taken; its
  // dependencies route fails and the install plan answers instead.
  proxy.Answer("project/400/file/402/depend", 502, "bad gateway");
  proxy.Answer("project/400/install-meta", 200, R"({"dependencies":[{"mod_id":11,"name":"Library Core",
      "dependency_type":"required"}]})");
  auto fallback = curseforge::Dependencies(ctx, "fab", "400", "undefined", "required");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(rows(*fallback), std::vector<std::string>{"11:required:installed"});
  EXPECT_EQ(proxy.Hits("project/400/file/402/depend"), 1);
  auto meta = Last("project/400/install-meta");
  EXPECT_EQ(meta.Get("mc_version"), "1.20.1");
  EXPECT_EQ(meta.Get("modloader"), "fabric");
  EXPECT_EQ(meta.Get("deps_mode"), "required");
  EXPECT_FALSE(meta.Has("file_id"));

  // Nothing from the plan either: the dependencies route's error stands;
  // an empty list with no error is an empty answer.
  proxy.Answer("project/400/install-meta", 200, R"({"dependencies":[]})");
  auto failed = curseforge::Dependencies(ctx, "fab", "400", "402", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "curseforge proxy error: 502 Bad Gateway: bad gateway");
  EXPECT_EQ(Last("project/400/install-meta").Get("file_id"), "402");
  proxy.Answer("project/400/file/402/depend", 200, "[]");
  auto empty = curseforge::Dependencies(ctx, "fab", "400", "402", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(CurseForgeViews, FileChoiceAndDownloadURL) {
  proxy.Project(700, "Choice");
  auto none = curseforge::resolveFile(ctx, "700", "", nullptr, "mod");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no files found for curseforge project 700");
  proxy.File(700, 1, "2024-01-01", {"1.19.2"});
  proxy.File(700, 2, "2024-03-01", {"1.20.1"}, {});  // no loader anywhere
  proxy.File(700, 3, "2024-02-01", {"1.20.1", "Fabric"}, {});
  proxy.File(700, 4, "2024-01-15", {"1.20.1"});
  model::Modpack pack;
  pack.MinecraftVersion = "1.20.1";
  pack.Modloader.Type = "fabric";
  auto chosen = curseforge::resolveFile(ctx, "700", "NaN", &pack, "mod");
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->first.FileID, 3);
  EXPECT_EQ(chosen->second.Title, "Choice");
  pack.MinecraftVersion = "1.21";
  proxy.filter = false;  // the client judges what the proxy lists
  auto noneFits = curseforge::resolveFile(ctx, "700", "", &pack, "mod");
  ASSERT_FALSE(noneFits);
  EXPECT_EQ(noneFits.error().message(),
            R"(no compatible curseforge files found for project 700 (minecraft="1.21" loader="fabric"))");
  auto named = curseforge::resolveFile(ctx, "700", " 1 ", &pack, "mod");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->first.FileID, 1) << "a named file is taken as it is";

  curseforge::Client c = curseforge::NewClient(proxy.origin(), "T");
  curseforge::FileItem f;
  f.ModID = 700;
  f.FileID = 2;
  proxy.Answer("project/700/file/2/download-url", 200,
               R"({"download_url":" https://edge.test/f.jar ","proxy_download_url":" p ","proxy_fetch_url":""})");
  ASSERT_TRUE(curseforge::ensureDownloadURL(ctx, &c, &f));
  EXPECT_EQ(f.DownloadURL, "https://edge.test/f.jar");
  EXPECT_EQ(f.ProxyDownloadURL, "p");
  ASSERT_TRUE(curseforge::ensureDownloadURL(ctx, &c, &f));
  EXPECT_EQ(proxy.Hits("project/700/file/2/download-url"), 1) << "a file with its address asks nothing";
  curseforge::FileItem g;
  g.ModID = 700;
  g.FileID = 2;
  proxy.Answer("project/700/file/2/download-url", 200, R"({"download_url":"  "})");
  auto empty = curseforge::ensureDownloadURL(ctx, &c, &g);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty download url for 700/2");
  auto nil = curseforge::ensureDownloadURL(ctx, &c, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "file is nil");
}

TEST_F(CurseForgeViews, NoSessionNoRequest) {
  velkapi::auth::Session none;
  none.Username = "x";
  ASSERT_TRUE(none.SaveSplit());
  ASSERT_TRUE(none.Save());
  auto r = curseforge::List(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launcher token is empty");
  EXPECT_EQ(proxy.Requests(), 0u);
}

}  // namespace
}  // namespace kx::mine::modload::mods
