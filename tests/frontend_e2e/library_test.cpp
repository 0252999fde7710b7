// The library, pack and versions pages against the real pack store and game
// session of the launcher, with the development world behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "support/tempdir.h"

namespace kx::e2e {
namespace {

class Library : public PageTest {
 protected:
  Launcher& Start() {
    StartWorld({"--public"});
    // The launcher's last copy of the version manifest is the world's: its
    // entries lead to the world's version files.
    auto manifest = world().Call("GET", "/mojang/piston-meta/mc/game/version_manifest_v2.json");
    EXPECT_EQ(manifest.status, 200);
    std::filesystem::create_directories(instancesDir() + "/cache/mojang");
    std::ofstream(instancesDir() + "/cache/mojang/version_manifest.json") << manifest.body;
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-library]");
    app.WaitShown("[data-testid=library-packs]");
    return app;
  }

  // Makes packs in the store through the page's own bridge, the way the
  // back end's "create" answers the page, without installing a game.
  void MakePacks(Launcher& app, int n, const std::string& prefix, const std::string& version = "1.21.1") {
    auto r = app.Eval("const made = [];"
             "for (let i = 0; i < " + std::to_string(n) + "; i++) {"
             "  made.push(await window.go.modpacks.Service.Create({name: " + json::Marshal(prefix) + " + ' ' + (i + 1),"
             "    minecraftVersion: " + json::Marshal(version) + "}));"
             "}"
             "return made;",
             std::chrono::milliseconds(240000));
    EXPECT_EQ(r.size(), static_cast<size_t>(n)) << r.dump();
  }

  // The id of the first pack the page lists.
  std::string FirstPackId(Launcher& app) {
    app.WaitShown("[data-testid=library-pack]");
    return app.Eval("return document.querySelector('[data-testid=library-pack]').dataset.packId;").get<std::string>();
  }

  // A folder of files (name -> bytes) under the test's folder, zipped as
  // zip tools do when zipName is given; its path.
  std::string Source(const std::string& name, const std::map<std::string, std::string>& files, const std::string& zipName = "") {
    const std::string dir = tmp() / name;
    for (const auto& [n, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + n).parent_path());
      std::ofstream(dir + "/" + n, std::ios::binary) << bytes;
    }
    if (zipName.empty()) return dir;
    const std::string out = tmp() / zipName;
    const std::string cmd = "python3 -c 'import os,sys,zipfile\n"
                            "root,out=sys.argv[1],sys.argv[2]\n"
                            "with zipfile.ZipFile(out,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
                            "  for d,_,fs in sorted(os.walk(root)):\n"
                            "    for f in sorted(fs): z.write(os.path.join(d,f),os.path.relpath(os.path.join(d,f),root))' '" +
                            dir + "' '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // Empties a text box as the player's select-all and delete do.
  void Clear(Launcher& app, const std::string& selector) {
    app.Eval("const i = document.querySelector(" + json::Marshal(selector) + ");"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
             "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  }

  // Leaves the library and comes back, so its lists are read again.
  void Reopen(Launcher& app) {
    app.Click("[data-testid=nav-settings]");
    app.WaitShown("[data-testid=settings-page]");
    app.Click("[data-testid=nav-library]");
    app.WaitShown("[data-testid=library-packs]");
  }
};

TEST_F(Library, PacksShowAsAGridAndAListWithSearchSortAndPlayButtons) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  app.WaitText("[data-testid=library-packs]", "Сборок пока нет");
  app.Screenshot("empty");

  MakePacks(app, 3, "Сборка");
  Reopen(app);
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-pack]').length === 3", "three tiles"));
  EXPECT_EQ(app.Count("[data-testid=library-pack] [data-testid=library-play]"), 3);
  EXPECT_NE(app.Text("[data-testid=library-packs]").find("1.21.1"), std::string::npos);
  app.Screenshot("grid");

  app.Type("[data-testid=library-search]", "сборка 2");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-pack]').length === 1", "one match"));
  EXPECT_NE(app.Text("[data-testid=library-pack]").find("Сборка 2"), std::string::npos);
  app.Type("[data-testid=library-search]", "ничего такого");
  app.WaitText("[data-testid=library-packs]", "Ничего не найдено");
  app.Screenshot("nothing-found");
  Clear(app, "[data-testid=library-search]");

  app.Click("[data-testid=library-view-list]");
  app.WaitShown("[data-testid=library-list]");
  app.SetValue("[data-testid=library-sort]", "name");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-list] [data-testid=library-pack]').length === 3", "list rows"));
  auto names = app.Eval("return [...document.querySelectorAll('[data-testid=library-list] .library-list__name')].map(e => e.textContent);");
  EXPECT_EQ(names.dump(), R"(["Сборка 1","Сборка 2","Сборка 3"])");
  app.Screenshot("list");
}

TEST_F(Library, FiveHundredPacksRenderOnlyTheRowsInView) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  MakePacks(app, 500, "Пак");
  Reopen(app);
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-packs]')?.dataset.count === '500'", "500 packs"));
  const int tiles = app.Count("[data-testid=library-pack]");
  EXPECT_GT(tiles, 0);
  EXPECT_LT(tiles, 120) << "every pack was rendered";
  app.Eval("const l = document.querySelector('[data-testid=library-grid]'); l.scrollTop = l.scrollHeight; return true;");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=library-pack]')].some(e => e.textContent.includes('Пак 99'))", "the last rows"));
  app.Screenshot("scrolled-to-the-end");
}

TEST_F(Library, ThePackPageEditsClonesAndDeletesAPack) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  MakePacks(app, 1, "Своя");
  Reopen(app);
  const std::string id = FirstPackId(app);
  app.Click("[data-testid=library-pack]");
  app.WaitShown("[data-testid=pack-page]");
  app.WaitText("[data-testid=pack-name]", "Своя 1");
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.canEdit;").get<std::string>(), "true");
  app.Screenshot("overview");

  // Two mods in the pack's folder: one is switched off, the other deleted.
  const std::string dir = app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ")).dir;").get<std::string>();
  std::filesystem::create_directories(dir + "/mods");
  std::ofstream(dir + "/mods/sodium.jar") << "jar one";
  std::ofstream(dir + "/mods/lithium.jar") << "jar two";
  app.Click("[data-testid=pack-tab-mods]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-file]').length === 2", "two mods"));
  app.Screenshot("mods");
  app.Click("[data-testid=pack-file][data-name=\"sodium.jar\"] [data-testid=pack-file-disable]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-file][data-name=\"sodium.jar.disabled\"]')", "sodium switched off"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/mods/sodium.jar.disabled"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/mods/sodium.jar"));
  app.Click("[data-testid=pack-file][data-name=\"lithium.jar\"] [data-testid=pack-file-delete]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-file]').length === 1", "lithium gone"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/mods/lithium.jar"));
  app.Screenshot("mods-changed");

  // A server of the pack that nothing answers on: its ping says so.
  app.Eval("await window.go.modpacks.Service.AddPackServer(" + json::Marshal(id) + ", {name: 'Тихий', ip: '127.0.0.1', port: 9}); return true;");
  app.Click("[data-testid=pack-back]");
  app.WaitShown("[data-testid=library-pack]");
  app.Click("[data-testid=library-pack]");
  app.WaitShown("[data-testid=pack-tab-servers]");
  app.Click("[data-testid=pack-tab-servers]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-server-ping]')?.dataset.ok === 'false'", "the refused ping"));
  EXPECT_NE(app.Text("[data-testid=pack-server]").find("Тихий"), std::string::npos);
  app.Screenshot("servers");

  app.Click("[data-testid=pack-tab-settings]");
  app.WaitShown("[data-testid=pack-settings]");
  app.Type("[data-testid=pack-settings-name] input", "Своя 1 — правка");
  app.Type("[data-testid=pack-settings-short] input", "Коротко о сборке");
  app.Type("[data-testid=pack-settings-ram] input", "3072");
  app.Click("[data-testid=pack-settings-save]");
  app.WaitText("[data-testid=pack-name]", "Своя 1 — правка");
  // The fields are saved one after another: the name shows with the first,
  // the save is over only when the button is no longer busy.
  app.WaitFor("!document.querySelector('[data-testid=pack-settings-save]').hasAttribute('aria-busy')",
              "the save of every field to end");
  auto full = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ");");
  EXPECT_EQ(full["meta"]["name"], "Своя 1 — правка");
  EXPECT_EQ(full["meta"]["short_description"], "Коротко о сборке");
  EXPECT_EQ(full["meta"]["recommended_ram"], 3072);
  app.Screenshot("edited");

  app.Click("[data-testid=pack-clone]");
  ASSERT_TRUE(app.WaitFor("(document.querySelector('[data-testid=pack-page]')?.dataset.packId ?? " + json::Marshal(id) + ") !== " + json::Marshal(id), "the copy's page"));
  const std::string copy = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  app.Screenshot("clone");

  app.Click("[data-testid=pack-delete]");
  app.WaitShown("[data-testid=pack-delete-dialog]");
  EXPECT_NE(app.Text("[data-testid=pack-delete-dialog]").find("будут потеряны"), std::string::npos);
  app.Screenshot("delete-confirm");
  app.Click("[data-testid=pack-delete-confirm]");
  app.WaitShown("[data-testid=library-packs]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-pack]').length === 1", "one pack left"));
  EXPECT_EQ(FirstPackId(app), id);
  auto list = app.Eval("return (await window.go.modpacks.Service.List()).map(p => p.packId);");
  EXPECT_EQ(list.dump(), json::Value::array({id}).dump()) << "the copy " << copy << " stayed";
  app.Screenshot("after-delete");
}

TEST_F(Library, ImportShowsTheBackEndsPreviewForEachFormatOrItsRefusal) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string real = "/work/shared/fixtures/real/packs/";
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* step;
    std::string path;
    const char* format;
    const char* name;
  };
  const Case cases[] = {
      {"mrpack", Source("mr", {{"modrinth.index.json", slurp(real + "modrinth/fabric-1.19.3.json")}}, "Fabulously.mrpack"), "mrpack", ""},
      {"curseforge", Source("cf", {{"manifest.json", slurp(real + "curseforge/forge-1.20.1.json")}, {"overrides/config/a.cfg", "a=1"}}, "cf.zip"),
       "curseforge", ""},
      {"mmc",
       Source("mmc", {{"instance.cfg", "InstanceType=OneSix\nname=Моя MMC\n"},
                      {"mmc-pack.json", R"({"formatVersion":1,"components":[{"uid":"net.minecraft","version":"1.20.1"},)"
                                        R"({"uid":"net.fabricmc.fabric-loader","version":"0.15.11"}]})"},
                      {".minecraft/mods/a.jar", "jar"}}),
       "mmc", "Моя MMC"},
      {"plain", Source("plain", {{"mods/b.jar", "jar"}, {"config/b.cfg", "b"}, {"options.txt", "o"}}), "plain", ""},
  };
  app.Click("[data-testid=library-import]");
  app.WaitShown("[data-testid=library-import-dialog]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Clear(app, "[data-testid=library-import-path] input");
    app.Type("[data-testid=library-import-path] input", c.path);
    app.Click("[data-testid=library-import-preview-button]");
    ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-preview]')?.dataset.format === " + json::Marshal(std::string(c.format)) +
                                " || document.querySelector('[data-testid=library-import-error]')",
                            c.step));
    EXPECT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
    if (*c.name) {
      EXPECT_EQ(app.Text("[data-testid=library-import-name]"), c.name);
    }
    app.Screenshot(std::string("preview-") + c.step);
  }

  // A path that is not there is refused with the back end's words.
  Clear(app, "[data-testid=library-import-path] input");
  app.Type("[data-testid=library-import-path] input", tmp() / "missing.mrpack");
  app.Click("[data-testid=library-import-preview-button]");
  app.WaitShown("[data-testid=library-import-error]");
  EXPECT_FALSE(app.Text("[data-testid=library-import-error]").empty());
  app.Screenshot("refused");

  // The plain folder asks for its game version; its install then needs the
  // loader metadata, which the test's network does not reach, and the
  // refusal is shown as it came.
  Clear(app, "[data-testid=library-import-path] input");
  app.Type("[data-testid=library-import-path] input", cases[3].path);
  app.Click("[data-testid=library-import-preview-button]");
  app.WaitShown("[data-testid=library-import-version] input");
  app.Type("[data-testid=library-import-version] input", "1.20.1");
  app.Click("[data-testid=library-import-run]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-error]')?.textContent.includes('install minecraft/modloader:')",
                          "the install's refusal", std::chrono::milliseconds(180000)));
  app.Screenshot("install-refused");
}

// The world's loader metadata is reachable only under the real host name,
// which the launcher inside the test's network cannot resolve: the install
// that follows the form ends in the back end's refusal, shown as it came,
// with the player's draft kept.
TEST_F(Library, ANewPackTakesTheManifestsVersionsAndShowsTheInstallsRefusal) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=library-new]");
  app.WaitShown("[data-testid=library-new-dialog]");
  app.Click("[data-testid=library-new-create]");
  app.WaitShown("[data-testid=library-new-name-error]");
  app.Screenshot("refused-empty-name");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=library-new-version] option')].map(o => o.value).join() === '1.21.1,1.20.1'",
                          "the manifest's releases"));
  app.Type("[data-testid=library-new-name] input", "Новая");
  app.SetValue("[data-testid=library-new-version] select", "1.20.1");
  app.Type("[data-testid=library-new-memory] input", "3072");
  app.Screenshot("filled");
  app.Click("[data-testid=library-new-create]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-new-error]", std::chrono::milliseconds(180000)));
  EXPECT_NE(app.Text("[data-testid=library-new-error]").find("install minecraft/modloader:"), std::string::npos)
      << app.Text("[data-testid=library-new-error]");
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=library-new-name] input').value;").get<std::string>(), "Новая");
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=library-new-version] select').value;").get<std::string>(), "1.20.1");
  app.Screenshot("install-refused");
}

TEST_F(Library, TheVersionsPageListsTheManifestWithTheInstalledOnesFirst) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=nav-versions]");
  app.WaitShown("[data-testid=versions-list]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=versions-row]').length === 2", "the manifest's two releases"));
  auto rows = app.Eval("return [...document.querySelectorAll('[data-testid=versions-row]')].map(r => r.dataset.version + ':' + r.dataset.installed);");
  EXPECT_EQ(rows.dump(), R"(["1.21.1:false","1.20.1:false"])");
  app.Screenshot("versions");
}

TEST_F(Library, AFailedLaunchOpensTheCrashViewWithItsCause) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  // A version the world's manifest does not have: the launch fails.
  MakePacks(app, 1, "Сломанная", "0.0.1-none");
  Reopen(app);
  app.WaitShown("[data-testid=library-pack] [data-testid=library-play]");
  app.Click("[data-testid=library-pack] [data-testid=library-play]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-bar]')", "the game bar"));
  app.Screenshot("launching");
  app.WaitShown("[data-testid=crash-dialog]");
  EXPECT_FALSE(app.Text("[data-testid=crash-cause]").empty());
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=game-bar]')?.dataset.state ?? '';").get<std::string>(), "error");
  app.Screenshot("crash-view");
  app.Click("[data-testid=crash-dialog] button[aria-label=\"Закрыть\"]");
  app.WaitGone("[data-testid=crash-dialog]");
  app.Click("[data-testid=game-show-crash]");
  app.WaitShown("[data-testid=crash-view]");
  app.Screenshot("crash-again");
}

}  // namespace
}  // namespace kx::e2e
