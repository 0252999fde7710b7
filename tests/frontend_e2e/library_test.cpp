// The library, pack and versions pages against the real pack store and game
// session of the launcher, with the development world behind them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "support/digest.h"
#include "support/tempdir.h"

namespace kx::e2e {
namespace {

class Library : public PageTest {
 protected:
  Launcher& Start(bool curseForge = false) {
    // The world's public side: Mojang's catalog and files, the loaders'
    // metadata and repository, the Java runtime, all reached through the
    // launcher's QA addresses; the CurseForge proxy's only when asked, as
    // its origin is an override the launcher otherwise never has.
    StartWorld({"--public"});
    LaunchOptions opts{.signInAs = "alina@devworld.test", .password = "devworld-1"};
    if (curseForge) opts.env = {"CURSEFORGE_API_BASE_URL=" + world().url()};
    auto& app = Launch(opts);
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

  // The real Fabric pack's manifest as a zip, its game and loader ones the
  // world serves and its files two the world's CurseForge proxy knows.
  std::string CurseForgeZip(const std::string& name, json::Value& manifest) {
    std::ifstream fixture(kx::testing::FixturesDir() + "/real/packs/curseforge/fabric-1.18.1.json", std::ios::binary);
    manifest = json::Value::parse(std::string(std::istreambuf_iterator<char>(fixture), {}));
    EXPECT_EQ(manifest["minecraft"]["version"], "1.18.1");
    manifest["minecraft"] = {{"version", "1.20.1"}, {"modLoaders", json::Value::array({{{"id", "fabric-0.16.10"}, {"primary", true}}})}};
    manifest["files"] = json::Value::array({{{"projectID", 348521}, {"fileID", 3485211}, {"required", true}},
                                            {{"projectID", 238222}, {"fileID", 2382221}, {"required", true}}});
    return Source(name, {{"manifest.json", manifest.dump(2)}, {"overrides/config/client.toml", "zoom = 3\n"}}, "client-mods.zip");
  }

  // The import dialog's preview of source, which must read as a CurseForge
  // pack without a refusal.
  void PreviewCurseForgeImport(Launcher& app, const std::string& source) {
    app.Click("[data-testid=library-import]");
    app.WaitShown("[data-testid=library-import-dialog]");
    app.Type("[data-testid=library-import-path] input", source);
    app.Click("[data-testid=library-import-preview-button]");
    ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-preview]')?.dataset.format === 'curseforge' || "
                            "document.querySelector('[data-testid=library-import-error]')",
                            "the preview"));
    ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  }

  // Runs the previewed import until it ends on the pack's page or in a refusal.
  bool RunImport(Launcher& app) {
    app.Click("[data-testid=library-import-run]");
    return app.WaitFor("document.querySelector('[data-testid=pack-page]') || document.querySelector('[data-testid=library-import-error]')",
                       "the import's end", std::chrono::milliseconds(240000));
  }

  struct Served {
    std::string path;
    int size;
    std::string bytes;
  };
  // The real Fabric pack's index as an .mrpack, its game and loader ones
  // the world serves and its files a mod and a resource pack the world's
  // file store gives.
  std::string Mrpack(const std::string& name, json::Value& index, std::vector<Served>& served) {
    std::ifstream fixture(kx::testing::FixturesDir() + "/real/packs/modrinth/fabric-1.19.3.json", std::ios::binary);
    index = json::Value::parse(std::string(std::istreambuf_iterator<char>(fixture), {}));
    EXPECT_EQ(index["dependencies"]["minecraft"], "1.19.3");
    index["dependencies"] = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.16.10"}};
    served = {{"mods/devworld-tooltips-1.1.1.jar", 3000, ""}, {"resourcepacks/devworld-look.zip", 1500, ""}};
    index["files"] = json::Value::array();
    for (auto& f : served) {
      const std::string file = f.path.substr(f.path.find('/') + 1);
      const std::string query = "/files/blob/" + file + "?size=" + std::to_string(f.size);
      auto got = world().Call("GET", query);
      EXPECT_EQ(got.status, 200) << query;
      f.bytes = got.body;
      index["files"].push_back({{"path", f.path},
                                {"hashes", {{"sha1", kx::testing::Sha1Hex(f.bytes)}, {"sha512", kx::testing::Sha512Hex(f.bytes)}}},
                                {"env", {{"client", "required"}, {"server", "required"}}},
                                {"downloads", json::Value::array({world().url() + query})},
                                {"fileSize", f.size}});
    }
    return Source(name, {{"modrinth.index.json", index.dump(1, '\t')}, {"overrides/config/devworld.properties", "tooltips=true\n"}},
                  "All the Mods.mrpack");
  }

  // The served files are in the pack's folder byte for byte.
  void ExpectFiles(const std::string& dir, const std::vector<Served>& served) {
    for (const auto& f : served) {
      std::ifstream in(dir + "/" + f.path, std::ios::binary);
      EXPECT_EQ(kx::testing::Sha1Hex(std::string(std::istreambuf_iterator<char>(in), {})), kx::testing::Sha1Hex(f.bytes)) << f.path;
    }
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

TEST_F(Library, FiveHundredPacksShowTheRowsInViewFirstAndThenTheWholeGridThatAScrollOnlyPaints) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  MakePacks(app, 500, "Пак");
  app.Click("[data-testid=nav-settings]");
  app.WaitShown("[data-testid=settings-page]");
  // The tiles the page holds once it first counts the 500 packs, before
  // anything later has run: those of the rows in view.
  auto first = app.Eval(R"(
    let seen = null;
    const look = () => {
      if (seen === null && document.querySelector('[data-testid=library-packs]')?.dataset.count === '500')
        seen = document.querySelectorAll('[data-testid=library-pack]').length;
    };
    const obs = new MutationObserver(look);
    obs.observe(document.body, { childList: true, subtree: true, attributes: true });
    kx.click('[data-testid=nav-library]');
    const ok = await kx.waitFor(() => { look(); return seen !== null; }, 60000);
    obs.disconnect();
    return ok ? seen : null;)");
  ASSERT_TRUE(first.is_number()) << first.dump();
  EXPECT_GT(first.get<int>(), 0);
  EXPECT_LT(first.get<int>(), 120) << "every pack was rendered at once";
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-pack]').length === 500", "every tile"));
  // Held whole, the grid scrolled to its end changes nothing in the page,
  // and its last row (names sort by their numbers) is the one at the end.
  auto scrolled = app.Eval(R"(
    const l = kx.find('[data-testid=library-grid]');
    let changes = 0;
    const obs = new MutationObserver((m) => { changes += m.length; });
    obs.observe(l, { childList: true, subtree: true, attributes: true, characterData: true });
    l.scrollTop = l.scrollHeight;
    await kx.nextFrame();
    await kx.nextFrame();
    changes += obs.takeRecords().length;
    obs.disconnect();
    const last = [...document.querySelectorAll('[data-testid=library-pack]')].find((e) => e.getAttribute('aria-label') === 'Пак 500');
    const box = l.getBoundingClientRect(), tile = last?.getBoundingClientRect();
    return { changes, atEnd: l.scrollTop + l.clientHeight >= l.scrollHeight - 1,
             lastInView: !!tile && tile.top >= box.top && tile.bottom <= box.bottom };)");
  EXPECT_EQ(scrolled["changes"], 0) << scrolled.dump();
  EXPECT_EQ(scrolled["atEnd"], true) << scrolled.dump();
  EXPECT_EQ(scrolled["lastInView"], true) << scrolled.dump();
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

  // A picture the player picks becomes the pack's icon, stored as WebP.
  EXPECT_EQ(app.Count("[data-testid=pack-page] img.library-icon"), 0);
  app.Eval("const c = document.createElement('canvas'); c.width = c.height = 96;"
           "const g = c.getContext('2d'); g.fillStyle = '#3b82f6'; g.fillRect(0, 0, 96, 96);"
           "g.fillStyle = '#facc15'; g.fillRect(24, 24, 48, 48);"
           "const png = await new Promise(r => c.toBlob(r, 'image/png'));"
           "const dt = new DataTransfer(); dt.items.add(new File([png], 'icon.png', {type: 'image/png'}));"
           "const input = document.querySelector('[data-testid=pack-settings-icon] input[type=file]');"
           "input.files = dt.files; input.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-page] img.library-icon"));
  std::ifstream logo(dir + "/logo.webp", std::ios::binary);
  std::string webp(std::istreambuf_iterator<char>(logo), {});
  ASSERT_GE(webp.size(), 12u) << "no logo.webp in " << dir;
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  app.Screenshot("icon");

  // The copy reports its steps; the page shows them while it runs.
  app.Eval("window.__clone = {stages: [], shown: []};"
           "window.runtime.EventsOn('modpack:clone:progress', p => window.__clone.stages.push(p.stage));"
           "new MutationObserver(() => { const p = document.querySelector('[data-testid=pack-clone-progress]');"
           "  if (p) window.__clone.shown.push(p.dataset.stage); }).observe(document.body, {subtree: true, childList: true, attributes: true});"
           "return true;");
  app.Click("[data-testid=pack-clone]");
  ASSERT_TRUE(app.WaitFor("(document.querySelector('[data-testid=pack-page]')?.dataset.packId ?? " + json::Marshal(id) + ") !== " + json::Marshal(id), "the copy's page"));
  const std::string copy = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto cloned = app.Eval("return window.__clone;");
  EXPECT_EQ(cloned["stages"].front(), "prepare") << cloned.dump();
  EXPECT_EQ(cloned["stages"].back(), "done") << cloned.dump();
  EXPECT_FALSE(cloned["shown"].empty()) << "the copy's progress never showed";
  app.WaitText("[data-testid=pack-name]", "Своя 1 — правка — копия");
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
  const std::string real = kx::testing::FixturesDir() + "/real/packs/";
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

  // The plain folder asks for its game version; while the loader metadata
  // answers 503 its install is refused, shown as it came.
  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/prism-meta/v1/net.minecraft/1.20.1.json","kind":"status","status":503})");
  Clear(app, "[data-testid=library-import-path] input");
  app.Type("[data-testid=library-import-path] input", cases[3].path);
  app.Click("[data-testid=library-import-preview-button]");
  app.WaitShown("[data-testid=library-import-version] input");
  app.Type("[data-testid=library-import-version] input", "1.20.1");
  app.Click("[data-testid=library-import-run]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-error]')?.textContent.includes('install minecraft/modloader:')",
                          "the install's refusal", std::chrono::milliseconds(180000)));
  app.Screenshot("install-refused");

  // With the metadata back, the same folder and the instance install from
  // the world and open as packs of the library, their files carried over.
  world().Call("DELETE", "/_world/faults");
  app.Click("[data-testid=library-import-run]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-page]') || document.querySelector('[data-testid=library-import-error]')",
                          "the imported pack", std::chrono::milliseconds(240000)));
  ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  const std::string plain = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto plainFull = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(plain) + ");");
  EXPECT_EQ(plainFull["meta"]["minecraft_version"], "1.20.1") << plainFull.dump();
  EXPECT_TRUE(std::filesystem::exists(plainFull["dir"].get<std::string>() + "/mods/b.jar"));
  app.Screenshot("imported-plain");

  app.Click("[data-testid=pack-back]");
  app.WaitShown("[data-testid=library-import]");
  app.Click("[data-testid=library-import]");
  app.WaitShown("[data-testid=library-import-dialog]");
  app.Type("[data-testid=library-import-path] input", cases[2].path);
  app.Click("[data-testid=library-import-preview-button]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-preview]')?.dataset.format === 'mmc'", "the instance's preview"));
  app.Click("[data-testid=library-import-run]");
  ASSERT_TRUE(app.WaitFor("(document.querySelector('[data-testid=pack-page]')?.dataset.packId ?? " + json::Marshal(plain) + ") !== " + json::Marshal(plain),
                          "the instance's pack page", std::chrono::milliseconds(240000)));
  app.WaitText("[data-testid=pack-name]", "Моя MMC");
  const std::string mmc = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto mmcFull = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(mmc) + ");");
  EXPECT_EQ(mmcFull["meta"]["minecraft_version"], "1.20.1") << mmcFull.dump();
  EXPECT_TRUE(std::filesystem::exists(mmcFull["dir"].get<std::string>() + "/mods/a.jar"));
  app.Screenshot("imported-mmc");
}

// A published .mrpack taken to its end against the world: the index is the
// real pack's, except for what the world cannot serve (it has no 1.19.3
// and none of the real files behind their hashes): the game and loader are
// ones it serves, the files come from its file server. The page shows the
// preview, then the progress while the files are held back a moment, then
// the pack, and the pack holds the files, the override and the loader.
TEST_F(Library, AnMrpackImportRunsToTheEndAndThePackHoldsItsFiles) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  json::Value index;
  std::vector<Served> served;
  const std::string archive = Mrpack("mr-run", index, served);

  app.Click("[data-testid=library-import]");
  app.WaitShown("[data-testid=library-import-dialog]");
  app.Type("[data-testid=library-import-path] input", archive);
  app.Click("[data-testid=library-import-preview-button]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-preview]')?.dataset.format === 'mrpack' || "
                          "document.querySelector('[data-testid=library-import-error]')",
                          "the preview"));
  ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  EXPECT_EQ(app.Text("[data-testid=library-import-name]"), index["name"].get<std::string>());
  app.Screenshot("preview");

  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/files/blob/","kind":"slow","delay_ms":3000,"times":1})");
  app.Click("[data-testid=library-import-run]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-import-progress]"));
  app.Screenshot("importing");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-page]') || document.querySelector('[data-testid=library-import-error]')",
                          "the imported pack", std::chrono::milliseconds(240000)));
  ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  app.WaitText("[data-testid=pack-name]", index["name"].get<std::string>());
  const std::string id = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto full = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ");");
  EXPECT_EQ(full["meta"]["minecraft_version"], "1.20.1") << full.dump();
  EXPECT_EQ(full["meta"]["modloader"]["type"], "fabric") << full.dump();
  EXPECT_EQ(full["meta"]["modloader"]["version"], "0.16.10") << full.dump();
  const std::string dir = full["dir"].get<std::string>();
  ExpectFiles(dir, served);
  std::ifstream cfg(dir + "/config/devworld.properties");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cfg), {}), "tooltips=true\n");
  app.Click("[data-testid=pack-tab-mods]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-file][data-name=\"devworld-tooltips-1.1.1.jar\"]')", "the mod on its tab"));
  app.Screenshot("imported");
}

// A pack memory that is not a whole number of megabytes («4G») is refused
// with the range before anything is saved, and the stored one stays.
TEST_F(Library, APackMemoryThatIsNoWholeNumberIsRefusedAndTheStoredOneStays) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  MakePacks(app, 1, "Память");
  Reopen(app);
  const std::string id = FirstPackId(app);
  app.Click("[data-testid=library-pack]");
  app.WaitShown("[data-testid=pack-tab-settings]");
  app.Click("[data-testid=pack-tab-settings]");
  app.WaitShown("[data-testid=pack-settings]");
  Clear(app, "[data-testid=pack-settings-ram] input");
  app.Type("[data-testid=pack-settings-ram] input", "3072");
  app.Click("[data-testid=pack-settings-save]");
  ASSERT_TRUE(app.WaitFor("!document.querySelector('[data-testid=pack-settings-save]').hasAttribute('aria-busy')", "the save"));
  const auto ram = [&] { return app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ")).meta.recommended_ram;"); };
  ASSERT_EQ(ram(), 3072);
  for (const char* typed : {"4G", "4096 МБ"}) {
    SCOPED_TRACE(typed);
    Clear(app, "[data-testid=pack-settings-ram] input");
    app.Type("[data-testid=pack-settings-ram] input", typed);
    app.Click("[data-testid=pack-settings-save]");
    ASSERT_TRUE(app.WaitShown("[data-testid=pack-settings-error]"));
    EXPECT_NE(app.Text("[data-testid=pack-settings-error]").find("0 или от 512 до 65"), std::string::npos) << app.Text("[data-testid=pack-settings-error]");
    EXPECT_EQ(ram(), 3072);
  }
  app.Screenshot("memory-refused");
}

// A MultiMC or Prism instances folder of three instances is listed with
// each one's game, loader and mods; one of them is taken, previewed and
// imported as a pack.
TEST_F(Library, AnInstancesFolderOfThreeIsListedAndOneOfThemImported) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string root = tmp() / "instances";
  const auto instance = [&](const std::string& dir, const std::string& name, const std::string& loader, int mods) {
    std::map<std::string, std::string> files = {{"instance.cfg", "InstanceType=OneSix\nname=" + name + "\n"},
                                                {"mmc-pack.json", R"({"formatVersion":1,"components":[{"uid":"net.minecraft","version":"1.20.1"})" +
                                                                      (loader.empty() ? "" : R"(,{"uid":")" + loader + R"(","version":"0.15.11"})") + "]}"}};
    for (int i = 0; i < mods; ++i) files[".minecraft/mods/m" + std::to_string(i) + ".jar"] = "jar " + std::to_string(i);
    Source("instances/" + dir, files);
  };
  instance("a", "Альфа", "net.fabricmc.fabric-loader", 2);
  instance("b", "Бета", "", 0);
  instance("c", "Гамма", "net.fabricmc.fabric-loader", 1);
  std::filesystem::create_directories(root + "/not-an-instance");

  app.Click("[data-testid=library-import]");
  app.WaitShown("[data-testid=library-import-dialog]");
  app.Type("[data-testid=library-import-path] input", root);
  app.Click("[data-testid=library-import-instances]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-import-instance]').length === 3 || "
                          "document.querySelector('[data-testid=library-import-error]')",
                          "the three instances"));
  ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('[data-testid=library-import-instance]')].map(e => e.dataset.name);").dump(),
            json::Value::parse(R"(["Альфа","Бета","Гамма"])").dump());
  EXPECT_NE(app.Text("[data-testid=library-import-instance][data-name=\"Альфа\"]").find("модов: 2"), std::string::npos)
      << app.Text("[data-testid=library-import-instance-list]");
  app.Screenshot("instances");

  app.Click("[data-testid=library-import-instance][data-name=\"Гамма\"] [data-testid=library-import-instance-take]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-import-preview]')?.dataset.format === 'mmc'", "the instance's preview"));
  EXPECT_EQ(app.Text("[data-testid=library-import-name]"), "Гамма");
  ASSERT_TRUE(RunImport(app));
  ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  app.WaitText("[data-testid=pack-name]", "Гамма");
  const std::string id = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto full = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ");");
  EXPECT_TRUE(std::filesystem::exists(full["dir"].get<std::string>() + "/mods/m0.jar")) << full.dump();
  app.Screenshot("imported");

  // A folder that cannot be read is refused in words.
  app.Click("[data-testid=pack-back]");
  app.Click("[data-testid=library-import]");
  app.WaitShown("[data-testid=library-import-dialog]");
  app.Type("[data-testid=library-import-path] input", root + "/missing");
  app.Click("[data-testid=library-import-instances]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-import-error]"));
  EXPECT_NE(app.Text("[data-testid=library-import-error]").find("папка недоступна"), std::string::npos) << app.Text("[data-testid=library-import-error]");
}

// Two installs at once: an import the page's bridge started under its own
// id and a Fabric pack made in the dialog. The dialog shows only its own
// install's reports, and its «Отмена» ends that install while the import
// goes on to its end with every file.
TEST_F(Library, TwoInstallsAtOnceEachHearOnlyItsOwnProgressAndOneIsCancelledAlone) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  json::Value index;
  std::vector<Served> served;
  const std::string archive = Mrpack("mr-beside", index, served);

  // The import's files come slowly (within the downloader's wait for an
  // answer), so it still runs while the other one is made and cancelled.
  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/files/blob/","kind":"slow","delay_ms":40000,"times":2})");
  app.Eval("window.__beside = {reports: []};"
           "window.runtime.EventsOn('filesync:status', p => p?.tempId === 'beside' && window.__beside.reports.push(p));"
           "window.__besideRun = window.go.modpacks.Service.ImportPack({sourcePath: " + json::Marshal(archive) + ", clientTempId: 'beside'})"
           "  .then(r => window.__beside.done = r, e => window.__beside.error = String(e));"
           "return true;");
  // Past its game and loader (the loader's repository is held back for the
  // dialog's install only), at its files.
  ASSERT_TRUE(app.WaitFor("window.__beside.reports.some(r => r.packId && r.percent === 62) || 'error' in window.__beside",
                          "the import at its files", std::chrono::milliseconds(180000)))
      << app.Eval("return window.__beside;").dump();
  const std::string besideId = app.Eval("return window.__beside.reports.find(r => r.packId)?.packId ?? '';").get<std::string>();
  ASSERT_FALSE(besideId.empty()) << app.Eval("return window.__beside;").dump();

  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/fabric-maven/","kind":"slow","delay_ms":40000,"times":20})");
  app.Click("[data-testid=library-new]");
  app.WaitShown("[data-testid=library-new-dialog]");
  app.Type("[data-testid=library-new-name] input", "Отменяемая");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-version] select')?.value === '1.21.1'", "the newest release"));
  app.WaitShown("[data-testid=library-new-loader-fabric]");
  app.Click("[data-testid=library-new-loader-fabric]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-loader-version] select')?.value !== ''", "the loader's version"));
  // What the dialog's progress shows, each time it changes.
  app.Eval("window.__shown = [];"
           "new MutationObserver(() => {"
           "  const p = document.querySelector('[data-testid=library-new-progress]');"
           "  if (p) window.__shown.push({stage: p.dataset.stage, packId: p.dataset.packId, text: p.textContent});"
           "}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});"
           "return true;");
  app.Click("[data-testid=library-new-create]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-progress]')?.dataset.stage === 'prepare_pack_base'",
                          "the dialog's install at its game and loader", std::chrono::milliseconds(120000)))
      << app.Eval("return window.__shown;").dump();
  ASSERT_FALSE(app.Eval("return 'done' in window.__beside || 'error' in window.__beside;").get<bool>())
      << "the import ended before the two ran together: " << app.Eval("return window.__beside;").dump();
  app.Screenshot("two-installs");
  const std::string ownId = app.Eval("return document.querySelector('[data-testid=library-new-progress]').dataset.packId;").get<std::string>();
  ASSERT_FALSE(ownId.empty());
  EXPECT_NE(ownId, besideId);

  app.Click("[data-testid=library-new-cancel]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-new-error]", std::chrono::milliseconds(60000)));
  EXPECT_EQ(app.Text("[data-testid=library-new-error]"), "Установка отменена");
  EXPECT_EQ(app.Count("[data-testid=library-new-progress]"), 0);
  app.Screenshot("one-cancelled");
  auto shown = app.Eval("return window.__shown;");
  ASSERT_FALSE(shown.empty());
  for (const auto& s : shown) {
    EXPECT_NE(s.value("packId", ""), besideId) << "the dialog showed the import's report: " << s.dump();
    EXPECT_NE(s.value("stage", ""), "import_pack") << s.dump();
  }

  ASSERT_TRUE(app.WaitFor("'done' in window.__beside || 'error' in window.__beside", "the import's end", std::chrono::milliseconds(240000)));
  auto beside = app.Eval("return window.__beside;");
  ASSERT_FALSE(beside.contains("error")) << beside.dump();
  EXPECT_EQ(beside["done"]["packId"], besideId);
  EXPECT_EQ(beside["reports"].back()["status"], "completed") << beside.dump();
  ExpectFiles(beside["done"]["dir"].get<std::string>(), served);
  auto packs = app.Eval("return (await window.go.modpacks.Service.List()).map(p => p.packId);");
  EXPECT_EQ(packs.dump(), json::Value::array({besideId}).dump()) << "the cancelled pack " << ownId << " was registered";
  // The cancelled install's id names nothing any more.
  EXPECT_FALSE(app.Eval("return await window.go.modpacks.Service.CancelInstall('beside');").get<bool>());
}

// A published CurseForge zip (the real Fabric pack's manifest) taken to its
// end: the game and loader become ones the world serves, and its files two
// the world's CurseForge proxy knows, fetched through the proxy's records.
TEST_F(Library, ACurseForgeZipImportsToTheEndWithItsFilesFromTheProxy) {
  auto& app = Start(true);
  ASSERT_TRUE(app.ok());
  json::Value manifest;
  const std::string zip = CurseForgeZip("cf-run", manifest);

  ASSERT_NO_FATAL_FAILURE(PreviewCurseForgeImport(app, zip));
  app.Eval("window.__warnings = []; window.runtime.EventsOn('filesync:status', p => p?.warnings && window.__warnings.push(...p.warnings));"
           "return true;");
  ASSERT_TRUE(RunImport(app));
  ASSERT_EQ(app.Count("[data-testid=library-import-error]"), 0) << app.Text("[data-testid=library-import-error]");
  EXPECT_EQ(app.Eval("return window.__warnings;").dump(), "[]") << "files were passed over";
  app.WaitText("[data-testid=pack-name]", manifest["name"].get<std::string>());
  const std::string id = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto full = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ");");
  EXPECT_EQ(full["meta"]["minecraft_version"], "1.20.1") << full.dump();
  EXPECT_EQ(full["meta"]["modloader"]["type"], "fabric") << full.dump();
  const std::string dir = full["dir"].get<std::string>();
  const std::pair<const char*, const char*> jars[] = {{"clothconfig-1.0.0.jar", "348521/file/3485211"},
                                                      {"ironchests-1.0.0.jar", "238222/file/2382221"}};
  for (const auto& [jar, file] : jars) {
    SCOPED_TRACE(jar);
    auto served = world().Call("GET", std::string("/api/mods/curseforge/project/") + file + "/download");
    ASSERT_EQ(served.status, 200);
    std::ifstream in(dir + "/mods/" + jar, std::ios::binary);
    EXPECT_EQ(kx::testing::Sha1Hex(std::string(std::istreambuf_iterator<char>(in), {})), kx::testing::Sha1Hex(served.body))
        << full["meta"]["files"].dump();
  }
  std::ifstream cfg(dir + "/config/client.toml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cfg), {}), "zoom = 3\n");
  app.Click("[data-testid=pack-tab-mods]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-file]').length === 2", "the two mods on their tab"));
  app.Screenshot("imported");
}

// A file the pack requires that the proxy does not know ends the import
// with its cause on the page, and no pack is left without it.
TEST_F(Library, ACurseForgeZipWhoseRequiredFileTheProxyLacksIsRefused) {
  auto& app = Start(true);
  ASSERT_TRUE(app.ok());
  json::Value manifest;
  const std::string zip = CurseForgeZip("cf-lacking", manifest);
  world().Call("POST", "/_world/faults",
               R"({"method":"GET","path":"/api/mods/curseforge/project/238222/install-meta","kind":"status","status":404,"body":{"error":"project not found"}})");

  ASSERT_NO_FATAL_FAILURE(PreviewCurseForgeImport(app, zip));
  ASSERT_TRUE(RunImport(app));
  ASSERT_EQ(app.Count("[data-testid=pack-page]"), 0) << "the import stood without its required file";
  const std::string error = app.Text("[data-testid=library-import-error]");
  EXPECT_NE(error.find("файл CurseForge 238222/2382221 не получен"), std::string::npos) << error;
  app.Screenshot("refused");
  auto packs = app.Eval("return (await window.go.modpacks.Service.List()).map(p => p.packId);");
  EXPECT_EQ(packs.dump(), "[]") << "the half-made pack stayed";
}

// While the loader metadata answers 503, the install that follows the form
// ends in the back end's refusal, shown as it came, with the player's draft
// kept.
TEST_F(Library, ANewPackTakesTheManifestsVersionsAndShowsTheInstallsRefusal) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/prism-meta/v1/net.minecraft/1.20.1.json","kind":"status","status":503})");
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

// The whole way of a pack made on the page: the form with Fabric and the
// versions the metadata lists, the install from the world (the loader's
// repository held back for a moment so its progress shows), the pack page,
// Play to the running game through every phase, stop, the exit, and the
// time played in the statistics and on the tile.
TEST_F(Library, AFabricPackMadeOnThePagePlaysToRunningAndStops) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=library-new]");
  app.WaitShown("[data-testid=library-new-dialog]");
  app.Type("[data-testid=library-new-name] input", "Фабрика");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-version] select')?.value === '1.21.1'", "the newest release"));
  app.WaitShown("[data-testid=library-new-loader-fabric]");
  app.Click("[data-testid=library-new-loader-fabric]");
  // The loader versions come from the metadata's index for this game version.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-loader-version] select')?.options.length > 10 && "
                          "document.querySelector('[data-testid=library-new-loader-version] select').value !== ''",
                          "the loader's versions"));
  const std::string loader = app.Eval("return document.querySelector('[data-testid=library-new-loader-version] select').value;").get<std::string>();
  app.Screenshot("fabric-chosen");

  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/fabric-maven/","kind":"slow","delay_ms":3000,"times":1})");
  app.Click("[data-testid=library-new-create]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-new-progress]"));
  EXPECT_EQ(app.Count("[data-testid=library-new-cancel]"), 1);
  app.Screenshot("installing");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-page]') || document.querySelector('[data-testid=library-new-error]')",
                          "the installed pack", std::chrono::milliseconds(240000)));
  ASSERT_EQ(app.Count("[data-testid=library-new-error]"), 0) << app.Text("[data-testid=library-new-error]");
  app.WaitText("[data-testid=pack-name]", "Фабрика");
  const std::string id = app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  auto full = app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ");");
  EXPECT_EQ(full["meta"]["minecraft_version"], "1.21.1") << full.dump();
  EXPECT_EQ(full["meta"]["modloader"]["type"], "fabric") << full.dump();
  EXPECT_EQ(full["meta"]["modloader"]["version"], loader) << full.dump();
  EXPECT_NE(app.Text("[data-testid=pack-page]").find("Fabric"), std::string::npos);
  app.Screenshot("installed");

  // Every phase the back end reports, and every one the bar shows.
  app.Eval("window.__mc = {events: [], shown: [], exits: []};"
           "window.runtime.EventsOn('mc:state', s => {"
           "  window.__mc.events.push(s.state);"
           "  if (s.state === 'running') window.__mc.runningAt ??= Date.now();"
           "});"
           "window.runtime.EventsOn('mc:exit', e => window.__mc.exits.push(e));"
           "new MutationObserver(() => {"
           "  const s = document.querySelector('[data-testid=game-bar]')?.dataset.state;"
           "  if (s && window.__mc.shown.at(-1) !== s) window.__mc.shown.push(s);"
           "}).observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['data-state']});"
           "return true;");
  app.Click("[data-testid=pack-play]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-bar]')?.dataset.state === 'running'", "the running game",
                          std::chrono::milliseconds(240000)))
      << app.Eval("return window.__mc;").dump() << app.Text("[data-testid=game-bar]");
  auto seen = app.Eval("return window.__mc;");
  std::vector<std::string> events;
  for (const auto& e : seen["events"]) events.push_back(e.get<std::string>());
  auto at = [&](const std::string& state) { return std::find(events.begin(), events.end(), state) - events.begin(); };
  ASSERT_LT(at("running"), static_cast<long>(events.size())) << seen.dump();
  EXPECT_LT(at("launching"), at("starting")) << seen.dump();
  EXPECT_LT(at("starting"), at("running")) << seen.dump();
  EXPECT_EQ(seen["shown"].back(), "running") << seen.dump();
  app.WaitShown("[data-testid=game-elapsed]");
  // The time played grows while the game runs.
  const std::string first = app.Text("[data-testid=game-elapsed]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-elapsed]')?.textContent !== " + json::Marshal(first), "the clock to tick"));
  EXPECT_NE(app.Text("[data-testid=game-bar]").find("Фабрика"), std::string::npos) << app.Text("[data-testid=game-bar]");
  auto status = app.Eval("return await window.go.system.Service.MinecraftStatus();");
  EXPECT_EQ(status["packId"], id) << status.dump();
  EXPECT_GT(status.value("pid", 0), 0) << status.dump();
  app.Screenshot("running");

  // The game's console as it runs: its lines, the account's token masked,
  // and a search that narrows them.
  app.Click("[data-testid=game-log-toggle]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-log-text]')?.textContent.includes('Setting user: alina')", "the game's lines"))
      << app.Text("[data-testid=game-log]");
  const std::string console = app.Text("[data-testid=game-log-text]");
  EXPECT_NE(console.find("[Render thread/INFO]: devworld game "), std::string::npos) << console;
  EXPECT_NE(console.find("Fabric Loader"), std::string::npos) << console;
  app.Type("[data-testid=game-log-search]", "lwjgl");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=game-log-text]').textContent.split('\\n').length === 1", "one matching line"));
  EXPECT_NE(app.Text("[data-testid=game-log-text]").find("Backend library: LWJGL"), std::string::npos);
  app.Screenshot("game-log");

  // A session counts once it has lasted 15 s from the game's running: the
  // clock the bar shows passes that, and so does the time since the page
  // heard "running" (the bar counts from the process start, which comes
  // well before on a busy machine).
  ASSERT_TRUE(app.WaitFor("/Идёт (1[6-9]|[2-5][0-9]) с|мин/.test(document.querySelector('[data-testid=game-elapsed]')?.textContent ?? '') && "
                          "Date.now() - window.__mc.runningAt > 16000",
                          "a session long enough to count"));

  app.Click("[data-testid=game-stop]");
  ASSERT_TRUE(app.WaitFor("window.__mc.exits.length === 1", "mc:exit"));
  app.WaitGone("[data-testid=game-bar]");
  EXPECT_NE(::kill(static_cast<pid_t>(status.value("pid", 0)), 0), 0) << "the game still runs";
  // The session is counted for the pack: the tile says how long it was played.
  auto stats = app.Eval("return await window.go.system.Service.PlayStats();");
  bool counted = false;
  for (const auto& e : stats["entries"])
    if (e.value("key", "") == id) counted = e.value("sessions", 0) == 1 && e.value("seconds", 0) >= 1 && e.value("lastPlayedAt", 0) > 0;
  EXPECT_TRUE(counted) << stats.dump();
  app.Click("[data-testid=pack-back]");
  app.WaitShown("[data-testid=library-pack]");
  ASSERT_TRUE(app.WaitFor("!document.querySelector('[data-testid=library-pack]').textContent.includes('Не запускалась')", "the tile's play time"))
      << app.Text("[data-testid=library-pack]");
  app.Screenshot("stopped");
}

// A game that starts and then crashes: the crash view opens on its own
// with the cause the diagnostics read from the game's output, the log's
// lines, and the diagnostic archive made on request.
TEST_F(Library, AGameThatCrashesOpensTheCrashViewWithItsCauseAndMakesTheArchive) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  MakePacks(app, 1, "Падающая", "1.20.1");
  Reopen(app);
  const std::string id = FirstPackId(app);
  const std::string dir = app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ")).dir;").get<std::string>();
  std::ofstream(dir + "/devworld-crash.txt") << "[Render thread/ERROR]: Unreported exception thrown!\n"
                                                "java.lang.IllegalStateException: Rendering failed\n"
                                                "Caused by: java.lang.NullPointerException: devworld texture atlas is null\n";
  app.Click("[data-testid=library-pack] [data-testid=library-play]");
  ASSERT_TRUE(app.WaitShown("[data-testid=crash-dialog]", std::chrono::milliseconds(240000)));
  EXPECT_NE(app.Text("[data-testid=crash-cause]").find("NullPointerException"), std::string::npos) << app.Text("[data-testid=crash-cause]");
  EXPECT_NE(app.Text("[data-testid=crash-log]").find("devworld texture atlas is null"), std::string::npos);
  app.Screenshot("crash-view");

  app.Click("[data-testid=crash-dialog] [data-testid=crash-archive]");
  ASSERT_TRUE(app.WaitShown("[data-testid=crash-archive-path]"));
  const std::string shown = app.Text("[data-testid=crash-archive-path]");
  const auto at = shown.find('/');
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string archive = strings::TrimSpace(shown.substr(at));
  EXPECT_TRUE(std::filesystem::is_regular_file(archive)) << archive;
  EXPECT_NE(archive.find("diagnostic-report-"), std::string::npos) << archive;
  app.Screenshot("archive-made");
}

// The pack's Java settings from its page: a refusal shows at the field in
// the back end's words, the saved settings come back when the page opens
// again, and the game the pack starts runs on the chosen runtime with the
// typed options, each one argument of the JVM's own command line.
TEST_F(Library, JavaSettingsOfAPackReachTheGamesCommandLine) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  MakePacks(app, 1, "Джава", "1.20.1");
  Reopen(app);
  const std::string id = FirstPackId(app);
  app.Click("[data-testid=library-pack]");
  app.WaitShown("[data-testid=pack-tab-settings]");
  app.Click("[data-testid=pack-tab-settings]");
  app.WaitShown("[data-testid=pack-java-args] textarea");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-java-runtime] option').length > 1", "the runtimes"));

  app.Type("[data-testid=pack-java-args] textarea", "-Xmx600m net.minecraft.Other");
  app.Click("[data-testid=pack-java-save]");
  app.WaitShown("[data-testid=pack-java-args-error]");
  EXPECT_NE(app.Text("[data-testid=pack-java-args-error]").find("«net.minecraft.Other» не параметр JVM"), std::string::npos)
      << app.Text("[data-testid=pack-java-args-error]");
  app.Screenshot("java-refused");

  app.Eval("const a = document.querySelector('[data-testid=pack-java-args] textarea');"
           "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(a, '');"
           "a.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  app.Type("[data-testid=pack-java-args] textarea", "-Xmx600m \"-Dkx.note=два слова\" -Dkx.plain=1");
  app.SetValue("[data-testid=pack-java-runtime] select", "21");
  app.Click("[data-testid=pack-java-save]");
  app.WaitGone("[data-testid=pack-java-args-error]");
  ASSERT_TRUE(app.WaitFor("!document.querySelector('[data-testid=pack-java-save]').hasAttribute('aria-busy')", "the save"));
  auto stored = app.Eval("return await window.go.modpacks.Service.GetPackJavaSettings(" + json::Marshal(id) + ");");
  EXPECT_EQ(stored["args"], "-Xmx600m \"-Dkx.note=два слова\" -Dkx.plain=1") << stored.dump();
  EXPECT_EQ(stored["runtime"], "21") << stored.dump();
  app.Screenshot("java-saved");

  app.Click("[data-testid=pack-back]");
  app.WaitShown("[data-testid=library-pack]");
  app.Click("[data-testid=library-pack]");
  app.WaitShown("[data-testid=pack-tab-settings]");
  app.Click("[data-testid=pack-tab-settings]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-java-runtime] select')?.value === '21'", "the saved runtime"));
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=pack-java-args] textarea').value;"),
            "-Xmx600m \"-Dkx.note=два слова\" -Dkx.plain=1");

  app.Click("[data-testid=pack-play]");
  ASSERT_TRUE(app.WaitFor("['running', 'error'].includes(document.querySelector('[data-testid=game-bar]')?.dataset.state)", "the game",
                          std::chrono::milliseconds(240000)));
  ASSERT_EQ(app.Eval("return document.querySelector('[data-testid=game-bar]').dataset.state;"), "running")
      << app.Text("[data-testid=game-bar]");
  auto status = app.Eval("return await window.go.system.Service.MinecraftStatus();");
  const int pid = status.value("pid", 0);
  ASSERT_GT(pid, 0) << status.dump();
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
  ASSERT_FALSE(argv.empty());
  const std::string all = strings::Join(argv, " | ");
  EXPECT_NE(argv[0].find("/java/21/"), std::string::npos) << all;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-Dkx.note=два слова"), argv.end()) << all;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-Dkx.plain=1"), argv.end()) << all;
  EXPECT_EQ(std::count_if(argv.begin(), argv.end(), [](const std::string& a) { return a.starts_with("-Xmx"); }), 1) << all;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-Xmx600m"), argv.end()) << all;
  app.Screenshot("running");
  app.Click("[data-testid=game-stop]");
  app.WaitGone("[data-testid=game-bar]");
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

  // Installing the older one runs it from the world; once it is stopped it
  // is listed first, as installed.
  app.Click("[data-testid=versions-row][data-version=\"1.20.1\"] button");
  ASSERT_TRUE(app.WaitFor("['running', 'error'].includes(document.querySelector('[data-testid=game-bar]')?.dataset.state)", "the installed game",
                          std::chrono::milliseconds(240000)));
  ASSERT_EQ(app.Eval("return document.querySelector('[data-testid=game-bar]').dataset.state;"), "running")
      << app.Text("[data-testid=game-bar]");
  app.Click("[data-testid=game-stop]");
  app.WaitGone("[data-testid=game-bar]");
  app.Click("[data-testid=nav-versions]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=versions-row]')?.dataset.installed === 'true'", "the installed version first"));
  rows = app.Eval("return [...document.querySelectorAll('[data-testid=versions-row]')].map(r => r.dataset.version + ':' + r.dataset.installed);");
  EXPECT_EQ(rows.dump(), R"(["1.20.1:true","1.21.1:false"])");
  app.Screenshot("installed-first");
}

// «Установить и играть» installs before the game runs. The player stops
// the game when the bar's clock has passed the 15 s a session needs: the
// session is counted and the library says when the version was played.
TEST_F(Library, AVersionInstalledAndPlayedFromTheVersionsPageIsCounted) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=nav-versions]");
  app.WaitShown("[data-testid=versions-row][data-version=\"1.20.1\"] button");
  // The game's jar comes slowly: the install takes 20 s before the game runs.
  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/mojang/piston-data/","kind":"slow","delay_ms":20000,"times":1})");
  const auto clicked = std::chrono::steady_clock::now();
  app.Click("[data-testid=versions-row][data-version=\"1.20.1\"] button");
  ASSERT_TRUE(app.WaitFor("['running', 'error'].includes(document.querySelector('[data-testid=game-bar]')?.dataset.state)", "the installed game",
                          std::chrono::milliseconds(240000)));
  ASSERT_EQ(app.Eval("return document.querySelector('[data-testid=game-bar]').dataset.state;"), "running")
      << app.Text("[data-testid=game-bar]");
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(20)) << "the install was not held back";
  app.WaitShown("[data-testid=game-elapsed]");
  ASSERT_TRUE(app.WaitFor("/Идёт (1[6-9]|[2-5][0-9]) с|мин/.test(document.querySelector('[data-testid=game-elapsed]')?.textContent ?? '')",
                          "the bar's clock past 15 s", std::chrono::milliseconds(60000)));
  app.Screenshot("version-running");
  app.Click("[data-testid=game-stop]");
  app.WaitGone("[data-testid=game-bar]");

  auto stats = app.Eval("return await window.go.system.Service.PlayStats();");
  bool counted = false;
  for (const auto& e : stats["entries"])
    if (e.value("kind", "") == "vanilla" && e.value("key", "") == "1.20.1") counted = e.value("sessions", 0) == 1 && e.value("seconds", 0) >= 15;
  EXPECT_TRUE(counted) << stats.dump();
  const std::string row = "[data-testid=library-version][data-version=\"1.20.1\"]";
  app.WaitShown(row);
  ASSERT_TRUE(app.WaitFor("!document.querySelector(" + json::Marshal(row) + ").textContent.includes('Не запускалась')", "the version's last play"))
      << app.Text(row);
  app.Screenshot("version-counted");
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
