// The content browser and a project's page against the development world's
// Modrinth (its stored real replies) and CurseForge fakes, installing into a
// pack made through the page's own bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "support/digest.h"
#include "support/tempdir.h"

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

class Mods : public PageTest {
 protected:
  // curseForge: the launcher's CurseForge proxy is the world's.
  Launcher& Start(bool curseForge = false) {
    StartWorld({"--public"});
    LaunchOptions opts{.signInAs = "alina@devworld.test", .password = "devworld-1"};
    if (curseForge) opts.env = {"CURSEFORGE_API_BASE_URL=" + world().url()};
    auto& app = Launch(opts);
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    return app;
  }

  void OpenArea(Launcher& app) {
    app.Click("[data-testid=nav-mods]");
    app.WaitShown("[data-testid=mods-page]");
  }

  // A Fabric pack for the game version Chunky's stored build names, opened
  // from a share manifest (which records the loader and the files without
  // installing anything); its folder. withChunky: the manifest lists
  // Chunky's stored build and its file is put in place, as a first launch would.
  std::string MakeFabricPack(Launcher& app, const std::string& name, bool withChunky = false) {
    const std::string path = tmp() / "fabric.kxshare";
    std::string files = "[]";
    if (withChunky) {
      files = R"([{"type":"mod","icon_url":"","local_icon":"","name":"Chunky","description":"","version":"1.4.55",)"
              R"("path":"mods/Chunky-Fabric-1.4.55.jar","sha256":"","size":4096,"source":"modrinth",)"
              R"("url":"https://cdn.modrinth.com/data/fALzjamp/versions/1CpEkmcD/Chunky-Fabric-1.4.55.jar",)"
              R"("required":true,"project_id":"fALzjamp","version_id":"1CpEkmcD"}])";
    }
    std::ofstream(path) << R"({"kind":"kestrova-pack-share","v":1,"name":)" << json::Marshal(name)
                        << R"(,"minecraft_version":"1.21.11","modloader":{"type":"fabric","version":"0.16.10"},"files":)"
                        << files << "}";
    auto r = app.Eval("return await window.go.modpacks.Service.ImportSharedManifest(" + json::Marshal(path) + ");");
    EXPECT_TRUE(r.is_object()) << r.dump();
    std::string dir;
    for (const auto& e : fs::recursive_directory_iterator(instancesDir())) {
      if (e.path().filename() == "meta.vekta") dir = e.path().parent_path().string();
    }
    if (withChunky && !dir.empty()) {
      fs::create_directories(fs::path(dir) / "mods");
      std::ofstream(fs::path(dir) / "mods" / "Chunky-Fabric-1.4.55.jar", std::ios::binary) << std::string(4096, 'c');
    }
    return dir;
  }

  // The SHA-1 the world's version reply gives the version's primary file.
  std::string ModrinthSha1(const std::string& version) {
    auto v = world().Call("GET", "/api/mods/modrinth/v2/version/" + version).json();
    for (const auto& f : v["files"]) return f["hashes"]["sha1"].get<std::string>();
    return "";
  }

  void Install(Launcher& app) {
    app.Click("[data-testid=mods-plan-install]");
    app.WaitShown("[data-testid=mods-plan-done]");
  }

  // The project's own record in the pack has come (its actions wait for it).
  void WaitRecord(Launcher& app) {
    ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-install-box]')?.dataset.ready === 'true'", "the project's record"));
  }

  // The area opened for the pack and the project's page from its card,
  // once the card reads state.
  void OpenProject(Launcher& app, const std::string& pack, const std::string& project, const std::string& state) {
    OpenArea(app);
    ChoosePack(app, pack);
    const std::string card = "[data-testid=mods-result][data-project=" + project + "]";
    ASSERT_TRUE(app.WaitFor("document.querySelector(" + json::Marshal(card) + ")?.dataset.state === " + json::Marshal(state), card));
    app.Click(card);
    WaitRecord(app);
  }

  void ChoosePack(Launcher& app, const std::string& name) {
    ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=mods-pack] option')].some(o => o.textContent.startsWith(" +
                                json::Marshal(name) + "))",
                            "the pack"));
    app.SetValue("[data-testid=mods-pack]", app.Eval("return [...document.querySelector('[data-testid=mods-pack]').options]"
                                                     ".find(o => o.textContent.startsWith(" + json::Marshal(name) + ")).value;")
                                                .get<std::string>());
  }
};

TEST_F(Mods, SearchShowsTheStoredModrinthRecordsFiltersAndEmptyState) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  OpenArea(app);
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 2", "the stored hits"));
  const std::string list = app.Text("[data-testid=mods-results]");
  EXPECT_NE(list.find("Chunky"), std::string::npos) << list;
  EXPECT_NE(list.find("Auto Chunky"), std::string::npos) << list;
  // The stored record's own author and summary, not made-up ones.
  EXPECT_NE(list.find("pop4959"), std::string::npos) << list;
  EXPECT_NE(list.find("загрузок"), std::string::npos) << list;
  // Each card says when its project changed, from the stored hit's own date.
  const auto stored = json::Value::parse(kx::testing::Slurp(kx::testing::FixturesDir() + "/real/modrinth-api/search-chunky.json"));
  ASSERT_EQ(stored["hits"].size(), 2u);
  for (const auto& hit : stored["hits"]) {
    const std::string card = "[data-testid=mods-result][data-project=" + hit["project_id"].get<std::string>() + "] [data-testid=mods-result-updated]";
    EXPECT_EQ(app.Eval("return document.querySelector(" + json::Marshal(card) + ")?.getAttribute('datetime');"), hit["date_modified"]);
    const std::string text = app.Text(card);
    EXPECT_TRUE(text.starts_with("обновлён ") && text.ends_with(" назад")) << text;
  }
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=mods-result] img')].every(i => i.complete && i.naturalWidth > 0)", "icons"));
  app.Screenshot("modrinth-results");

  app.Type("[data-testid=mods-search]", "auto");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 1", "one match"));
  EXPECT_NE(app.Text("[data-testid=mods-result]").find("Auto Chunky"), std::string::npos);
  app.SetValue("[data-testid=mods-sort]", "downloads");
  app.SetValue("[data-testid=mods-category]", "optimization");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 1", "still one"));
  app.Screenshot("filtered");

  app.Type("[data-testid=mods-search]", "нет такого мода");
  app.WaitShown("[data-testid=mods-empty]");
  app.Screenshot("empty");

  // The stored hits are mods: as resource packs nothing is listed.
  app.SetValue("[data-testid=mods-search]", "");
  // Both stored hits carry the category "optimization".
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 2", "both optimisation mods"));
  app.Click("[data-testid=mods-kind-resourcepack]");
  app.WaitShown("[data-testid=mods-empty]");
  EXPECT_EQ(app.Count("[data-testid=mods-loader]"), 0) << "no loader facet for resource packs";

  // The proxy switch is the service's setting: it reads back as set.
  ASSERT_TRUE(app.WaitShown("[data-testid=mods-proxy]"));
  EXPECT_FALSE(app.Eval("return document.querySelector('[data-testid=mods-proxy] input').checked;").get<bool>());
  app.Click("[data-testid=mods-proxy] input");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-proxy] input').checked === true", "proxy on"));

  // The switch reaches the CurseForge side and shows what its proxy answers
  // (the launcher's CurseForge origin is fixed, so the world cannot stand in).
  app.Click("[data-testid=mods-provider-curseforge]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-page]').dataset.provider === 'curseforge'", "CurseForge"));
  EXPECT_EQ(app.Count("[data-testid=mods-environment]"), 0);
}

TEST_F(Mods, AProjectPageShowsTheStoredRecordAndPlansItsRequiredDependency) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  ASSERT_FALSE(MakeFabricPack(app, "Фабрик").empty());
  OpenArea(app);
  ChoosePack(app, "Фабрик");
  // Only what fits the pack (1.21.11, Fabric) is listed; Chunky's Fabric build does.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-result][data-project=fALzjamp]')?.dataset.state === 'compatible'", "Chunky fits"));
  app.Screenshot("results-for-pack");
  app.Click("[data-testid=mods-result][data-project=fALzjamp]");
  app.WaitShown("[data-testid=mods-project]");
  app.WaitText("[data-testid=mods-project-title]", "Chunky");
  app.WaitShown("[data-testid=mods-description]");
  EXPECT_NE(app.Text("[data-testid=mods-project]").find("pop4959"), std::string::npos);
  app.Screenshot("details");

  app.Click("[data-testid=mods-tab-versions]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-version][data-version=\"1CpEkmcD\"]')?.dataset.compatible === 'true'",
                          "the stored version, fitting the pack"));
  EXPECT_NE(app.Text("[data-testid=mods-versions]").find("1.21.11"), std::string::npos);
  app.Screenshot("versions");
  app.Click("[data-testid=mods-tab-dependencies]");
  app.WaitText("[data-testid=mods-dep]", "Fabric API");
  EXPECT_NE(app.Text("[data-testid=mods-dep]").find("Обязательная"), std::string::npos);

  app.Click("[data-testid=mods-install]");
  app.WaitShown("[data-testid=mods-plan]");
  app.WaitText("[data-testid=mods-plan-required]", "Fabric API");
  EXPECT_EQ(app.Count("[data-testid=mods-plan-conflicts]"), 0);
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=mods-plan-install]').disabled;").get<bool>(), false);
  app.Screenshot("plan");
}

TEST_F(Mods, AnInstalledModIsMarkedAndIsDisabledEnabledAndDeleted) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string dir = MakeFabricPack(app, "С Chunky", true);
  ASSERT_FALSE(dir.empty());
  const fs::path jar = fs::path(dir) / "mods" / "Chunky-Fabric-1.4.55.jar";
  OpenArea(app);
  ChoosePack(app, "С Chunky");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-result][data-project=fALzjamp]')?.dataset.state === 'installed'", "installed mark"));
  app.Screenshot("installed-in-results");
  app.Click("[data-testid=mods-result][data-project=fALzjamp]");
  app.WaitShown("[data-testid=mods-installed]");
  WaitRecord(app);
  app.Screenshot("installed");

  app.Click("[data-testid=mods-toggle]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-installed]')?.dataset.disabled === 'true'", "disabled"));
  EXPECT_FALSE(fs::exists(jar));
  EXPECT_TRUE(fs::exists(jar.string() + ".disabled"));
  app.Screenshot("disabled");
  app.Click("[data-testid=mods-toggle]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-installed]')?.dataset.disabled === 'false'", "enabled again"));
  EXPECT_TRUE(fs::exists(jar));

  app.Click("[data-testid=mods-delete]");
  app.WaitShown("[data-testid=mods-install]");
  EXPECT_FALSE(fs::exists(jar));
  app.Click("[data-testid=mods-back]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-result][data-project=fALzjamp]')?.dataset.state === 'compatible'", "no longer installed"));
  app.Screenshot("deleted");
}

// Auto Chunky's build (as the world serves it) declares Chunky incompatible:
// into a pack that holds Chunky the service refuses it, the dialog says why
// in the service's words, and nothing of it lands; once Chunky is deleted
// from the pack the same install goes through.
TEST_F(Mods, AModDeclaredIncompatibleWithAnInstalledOneIsRefusedWithTheReason) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string dir = MakeFabricPack(app, "С Chunky", true);
  ASSERT_FALSE(dir.empty());
  const fs::path autoJar = fs::path(dir) / "mods" / "auto-chunky-1.0.0.jar";
  const fs::path chunky = fs::path(dir) / "mods" / "Chunky-Fabric-1.4.55.jar";
  OpenProject(app, "С Chunky", "NFASTzJC", "compatible");
  app.WaitText("[data-testid=mods-project-title]", "Auto Chunky");
  app.Click("[data-testid=mods-install]");
  app.WaitShown("[data-testid=mods-plan]");
  ASSERT_TRUE(app.WaitFor("!document.querySelector('[data-testid=mods-plan-install]').disabled", "the plan"));
  app.Click("[data-testid=mods-plan-install]");
  app.WaitShown("[data-testid=mods-plan-error]");
  const std::string refusal = app.Text("[data-testid=mods-plan-error]");
  EXPECT_NE(refusal.find("cannot install Auto Chunky: conflicts with already-installed Chunky (fALzjamp)"), std::string::npos) << refusal;
  EXPECT_EQ(app.Count("[data-testid=mods-plan-done]"), 0);
  app.Screenshot("refused");
  EXPECT_FALSE(fs::exists(autoJar));
  EXPECT_TRUE(fs::exists(chunky));
  EXPECT_EQ(kx::testing::Slurp((fs::path(dir) / "meta.vekta").string()).find("NFASTzJC"), std::string::npos);
  EXPECT_FALSE(world().log().Has("GET /api/mods/modrinth/cdn/data/NFASTzJC/versions/9vX4DQE0/auto-chunky-1.0.0.jar"))
      << world().log().All();

  // What the refusal suggests: Chunky out of the pack, then Auto Chunky in.
  app.Press("[data-testid=mods-plan]", "Escape");
  app.WaitGone("[data-testid=mods-plan]");
  app.Click("[data-testid=mods-back]");
  app.Click("[data-testid=mods-result][data-project=fALzjamp]");
  app.WaitShown("[data-testid=mods-delete]");
  WaitRecord(app);
  app.Click("[data-testid=mods-delete]");
  app.WaitShown("[data-testid=mods-install]");
  ASSERT_FALSE(fs::exists(chunky));
  app.Click("[data-testid=mods-back]");
  app.Click("[data-testid=mods-result][data-project=NFASTzJC]");
  app.WaitText("[data-testid=mods-project-title]", "Auto Chunky");
  app.Click("[data-testid=mods-install]");
  ASSERT_TRUE(app.WaitFor("!document.querySelector('[data-testid=mods-plan-install]')?.disabled", "the plan"));
  Install(app);
  EXPECT_EQ(kx::testing::Sha1Hex(kx::testing::Slurp(autoJar)), ModrinthSha1("9vX4DQE0"));
  app.Screenshot("installed-after-removal");
}

// The whole install against the world: the plan's required dependency
// comes along, both files land with the bytes the world's version replies
// vouch for, the card reads installed, and the installed mod is disabled
// and deleted from its page.
TEST_F(Mods, AModArrivesWithItsRequiredDependencyAndTheServedHashes) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string dir = MakeFabricPack(app, "Фабрик");
  ASSERT_FALSE(dir.empty());
  const fs::path chunky = fs::path(dir) / "mods" / "Chunky-Fabric-1.4.55.jar";
  const fs::path api = fs::path(dir) / "mods" / "fabric-api-0.1.0.jar";
  OpenProject(app, "Фабрик", "fALzjamp", "compatible");
  app.Click("[data-testid=mods-install]");
  app.WaitText("[data-testid=mods-plan-required]", "Fabric API");
  Install(app);
  app.Screenshot("installed-with-dependency");
  ASSERT_TRUE(fs::exists(chunky));
  ASSERT_TRUE(fs::exists(api));
  EXPECT_EQ(kx::testing::Sha1Hex(kx::testing::Slurp(chunky)), ModrinthSha1("1CpEkmcD"));
  EXPECT_EQ(kx::testing::Sha1Hex(kx::testing::Slurp(api)), ModrinthSha1("DwP7dR8m"));
  EXPECT_EQ(fs::file_size(api), 65536u);
  // The files came from the world's mirror, not from Modrinth's CDN.
  EXPECT_TRUE(world().log().Has("GET /api/mods/modrinth/cdn/data/fALzjamp/versions/1CpEkmcD/Chunky-Fabric-1.4.55.jar 200"))
      << world().log().All();

  app.Click("[data-testid=mods-plan-close]");
  app.WaitShown("[data-testid=mods-installed]");
  WaitRecord(app);
  app.Click("[data-testid=mods-back]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-result][data-project=fALzjamp]')?.dataset.state === 'installed'",
                          "installed mark"));
  app.Screenshot("installed-card");

  app.Click("[data-testid=mods-result][data-project=fALzjamp]");
  app.WaitShown("[data-testid=mods-installed]");
  WaitRecord(app);
  app.Click("[data-testid=mods-toggle]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-installed]')?.dataset.disabled === 'true'", "disabled"));
  EXPECT_FALSE(fs::exists(chunky));
  app.Click("[data-testid=mods-back]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-result][data-project=fALzjamp]')?.dataset.state === 'disabled'",
                          "disabled mark"));
  app.Click("[data-testid=mods-result][data-project=fALzjamp]");
  app.WaitShown("[data-testid=mods-delete]");
  WaitRecord(app);
  app.Click("[data-testid=mods-delete]");
  app.WaitShown("[data-testid=mods-install]");
  EXPECT_FALSE(fs::exists(chunky));
  EXPECT_FALSE(fs::exists(chunky.string() + ".disabled"));
  EXPECT_TRUE(fs::exists(api)) << "the dependency stays";
  app.Screenshot("deleted");
}

// CurseForge through the world's proxy: search with the pack's facets, the
// Forge-only mod is not offered for the Fabric pack, and a mod installs
// with its required library, both files checked against the proxy's hashes
// and fetched through the proxy's download route.
TEST_F(Mods, CurseForgeSearchesAndInstallsThroughTheProxy) {
  auto& app = Start(true);
  ASSERT_TRUE(app.ok());
  const std::string dir = MakeFabricPack(app, "Фабрик");
  ASSERT_FALSE(dir.empty());
  OpenArea(app);
  app.Click("[data-testid=mods-provider-curseforge]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 3", "the proxy's three mods"));
  const std::string all = app.Text("[data-testid=mods-results]");
  EXPECT_NE(all.find("Storage Drawers"), std::string::npos) << all;
  EXPECT_NE(all.find("progwml6"), std::string::npos) << all;
  app.Screenshot("curseforge-results");
  app.Type("[data-testid=mods-search]", "chests");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 1", "one match"));
  EXPECT_NE(app.Text("[data-testid=mods-result]").find("Iron Chests"), std::string::npos);
  app.SetValue("[data-testid=mods-search]", "");

  ChoosePack(app, "Фабрик");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=mods-result]').length === 2", "the Fabric mods only"));
  EXPECT_EQ(app.Count("[data-testid=mods-result][data-project=\"223852\"]"), 0) << "Forge only";
  app.Click("[data-testid=mods-result][data-project=\"238222\"]");
  app.WaitText("[data-testid=mods-project-title]", "Iron Chests");
  app.WaitShown("[data-testid=mods-description]");
  app.Screenshot("curseforge-project");
  app.Click("[data-testid=mods-install]");
  app.WaitText("[data-testid=mods-plan-required]", "Cloth Config API");
  app.Screenshot("curseforge-plan");
  Install(app);
  for (const auto& [pid, name] : {std::pair{238222, "ironchests-1.0.0.jar"}, std::pair{348521, "clothconfig-1.0.0.jar"}}) {
    const fs::path jar = fs::path(dir) / "mods" / name;
    ASSERT_TRUE(fs::exists(jar)) << jar;
    auto f = world().Call("GET", "/api/mods/curseforge/project/" + std::to_string(pid) + "/file/" +
                                     std::to_string(pid * 10 + 1)).json();
    EXPECT_EQ(kx::testing::Sha256Hex(kx::testing::Slurp(jar)), f["hashes"][1]["value"].get<std::string>()) << name;
    EXPECT_TRUE(world().log().Has("GET /api/mods/curseforge/project/" + std::to_string(pid) + "/file/" +
                                  std::to_string(pid * 10 + 1) + "/download 200"))
        << name;
  }
  app.Click("[data-testid=mods-plan-close]");
  app.WaitShown("[data-testid=mods-installed]");
  WaitRecord(app);
  app.Screenshot("curseforge-installed");
}

}  // namespace
}  // namespace kx::e2e
