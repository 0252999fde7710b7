// The content browser and a project's page against the development world's
// Modrinth (its stored real replies) and CurseForge fakes, installing into a
// pack made through the page's own bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "frontend_e2e/support/page.h"

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

class Mods : public PageTest {
 protected:
  Launcher& Start() {
    StartWorld({"--public"});
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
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

}  // namespace
}  // namespace kx::e2e
