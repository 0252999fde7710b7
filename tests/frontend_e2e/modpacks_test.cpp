// The published-pack catalog and the publisher's page against the
// development world's catalog: lists, search, categories, a pack's page with
// its screenshots, reviews written and reported, and the player's packs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>

#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "support/digest.h"
#include "support/tempdir.h"

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

// Fixture for the tests below. Each test calls Start() first, because it brings up the world that
// Catalog(), Publish() and direct calls to world() talk to. The usual path is MakeVanillaPack()
// for a local pack, Publish() to put it into the catalog, then InstallFromCatalog() from the same
// launcher or a peer. What the page shows is then compared with what the world itself answers, so
// a screen that merely looks right does not pass. The pack id doubles as the entry's id in the
// catalog's routes.
class Modpacks : public PageTest {
 protected:
  // StartWorld() has to come before Launch(), since the environment handed to the launcher is
  // built from world().url().
  Launcher& Start() {
    StartWorld({"--public"});
    // The world is the upload service too.
    auto& app = Launch({.env = {"KESTROVA_QA_UPLOAD_URL=" + world().url()},
                        .signInAs = "alina@devworld.test",
                        .password = "devworld-1"});
    // A launcher that failed to start is handed back as it is, without waiting for a paint.
    // gtest's ASSERT macros need a function returning void, so the check is left to the tests,
    // each of which asserts app.ok() straight after Start().
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    return app;
  }

  // Returns once the page is there, which says nothing about its list: the rows may still be
  // loading. Tests that depend on the rows wait for a count or for a given row afterwards.
  void OpenArea(Launcher& app) {
    app.Click("[data-testid=nav-modpacks]");
    app.WaitShown("[data-testid=modpacks-page]");
  }

  // The world's catalog as its list route gives it.
  json::Value Catalog(const std::string& query = "") {
    // The query is pasted on as it stands, so it must begin with an ampersand and already be
    // percent-encoded: "&categoryId=2" gives /modpacks?perPage=100&categoryId=2. At most one page
    // of 100 packs is asked for, so comparing its size with the number of rows suits a small
    // world.
    return world().Call("GET", "/modpacks?perPage=100" + query).json()["items"];
  }

  // Builds a JavaScript condition for WaitFor() rather than counting at once. The comparison is
  // exact, so it can wait for a list to shrink after a search as well as to fill: with n = 1 it
  // holds only when a single row is left.
  std::string CountIs(size_t n) {
    return "document.querySelectorAll('[data-testid=modpacks-result]').length === " + std::to_string(n);
  }

  // A vanilla pack of the player's, made from a share manifest, with files
  // (path inside the pack folder -> bytes) put in; its pack id.
  std::string MakeVanillaPack(Launcher& app, const std::string& name, const std::map<std::string, std::string>& files) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // import on the next one reads a complete file. Marshal() supplies the quotes and escapes for
    // the name, so a name with quotes or Cyrillic still gives valid JSON.
    const std::string share = tmp() / "vanilla.kxshare";
    std::ofstream(share) << R"({"kind":"kestrova-pack-share","v":1,"name":)" << json::Marshal(name)
                         << R"(,"minecraft_version":"1.21.1","modloader":{"type":"vanilla","version":""},"files":[]})";
    // Marshal() serves here to write a JavaScript string literal: a JSON string can be dropped
    // into the script as it is, whatever characters the path holds. The other service calls quote
    // their ids in the same way.
    auto imported = app.Eval("return await window.go.modpacks.Service.ImportSharedManifest(" + json::Marshal(share) + ");");
    EXPECT_TRUE(imported.is_object()) << imported.dump();
    // EXPECT_TRUE records the failure but goes on, so the helper has to leave by itself before it
    // reads pack_id. The empty id is the sign of failure, and the tests assert that it is not
    // empty.
    if (!imported.is_object()) return "";
    const std::string packId = imported["pack_id"].get<std::string>();
    for (const auto& e : fs::recursive_directory_iterator(instancesDir())) {
      // The pack's folder is recognised by two signs: it holds a meta.vekta, and its name contains
      // the first eight characters of the pack id. For an id starting "1a2b3c4d" a folder named
      // "x-1a2b3c4d" would fit. Folders of other packs are passed over, so the files land in the
      // new pack alone.
      if (e.path().filename() != "meta.vekta" || e.path().parent_path().filename().string().find(packId.substr(0, 8)) == std::string::npos) continue;
      for (const auto& [rel, bytes] : files) {
        const fs::path at = e.path().parent_path() / rel;
        // A key may run through several folders, such as saves/Мир у реки/level.dat, and ofstream
        // creates none of them. Without this step the open would fail silently and the file would
        // be missing.
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << bytes;
      }
    }
    return packId;
  }

  // The pack's files recorded and the pack published through the service;
  // the fingerprint computed over its files.
  std::string Publish(Launcher& app, const std::string& packId) {
    // The rescan goes first because the files were written straight to disk, past the launcher. It
    // records them in the pack, and its return value is the fingerprint that the second-root test
    // later compares with the installed copy's.
    const json::Value fp = app.Eval("return await window.go.modpacks.Service.RescanFiles(" + json::Marshal(packId) + ");");
    auto published = app.Eval("return await window.go.modpacks.Service.PublishPack(" + json::Marshal(packId) + ");");
    EXPECT_TRUE(published.is_object() && published["completed"] == true) << published.dump();
    // An answer that is not a string becomes an empty fingerprint instead of an exception from
    // get(). A test that needs the value must check for empty; the others ignore the result and
    // rely on the completed check above.
    return fp.is_string() ? fp.get<std::string>() : "";
  }

  // The catalog's pack found by name and installed from its page; true when
  // the install ended without an error (then until shown shows).
  bool InstallFromCatalog(Launcher& app, const std::string& name, const std::string& shown) {
    // The search has to narrow the catalog to exactly one row, since the click that follows names
    // no uuid. The name given must therefore match no other pack in the world, or the wait runs
    // out and the result is false.
    OpenArea(app);
    app.Type("[data-testid=modpacks-search]", name);
    if (!app.WaitFor(CountIs(1), "the published pack")) return false;
    app.Click("[data-testid=modpacks-result]");
    app.WaitShown("[data-testid=modpacks-install]");
    app.Click("[data-testid=modpacks-install]");
    app.WaitShown("[data-testid=modpacks-install-progress]");
    app.Screenshot("installing");
    // The selector lists the error next to the expected element, so a failed install ends the wait
    // at once instead of using up the three minutes. The shown text is pasted inside a
    // single-quoted JavaScript string, so it must hold no single quote of its own.
    if (!app.WaitFor("document.querySelector('[data-testid=modpacks-install-error], " + shown + "')", "the install's end",
                     std::chrono::minutes(3)))
      return false;
    // The error's text goes into the test's log here, while the return value below repeats the
    // same check so that the caller can stop with ASSERT_TRUE.
    EXPECT_EQ(app.Count("[data-testid=modpacks-install-error]"), 0) << app.Text("[data-testid=modpacks-install-error]");
    return app.Count("[data-testid=modpacks-install-error]") == 0;
  }
};

// The expected values for names, counts and order are read from the world when the test runs, so
// most checks follow the world's data. The download count, the update date and the category and
// version filters are fixed and have to change along with that data.
TEST_F(Modpacks, TheCatalogListsSearchesAndFiltersTheWorldsPacks) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const json::Value all = Catalog();
  // Items 0 and 2 are used by index further down, so a world with fewer than three packs has to
  // stop the test here.
  ASSERT_GE(all.size(), 3u);
  OpenArea(app);
  // The text is read once, in the next statement, so all rows must be present first. Otherwise a
  // list that was still loading would be reported as missing names.
  ASSERT_TRUE(app.WaitFor(CountIs(all.size()), "every published pack"));
  const std::string list = app.Text("[data-testid=modpacks-results]");
  for (const auto& p : all) EXPECT_NE(list.find(p["name"].get<std::string>()), std::string::npos) << p["name"];
  // The author and the catalog's own numbers, formatted for the player.
  EXPECT_NE(list.find(all[0]["author"].get<std::string>()), std::string::npos) << list;
  // The thousands are set apart by a no-break space, U+00A0. A plain space in the expected text
  // would look the same in the log and never match.
  EXPECT_NE(list.find("Установок: 1\u00a0200"), std::string::npos) << list;
  EXPECT_NE(list.find("обновлена 20 ноября 2025"), std::string::npos) << list;
  // A browser also reports complete for an image that failed to load; only a naturalWidth above
  // zero shows that a picture was really decoded.
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=modpacks-result] img')].every(i => i.complete && i.naturalWidth > 0)", "icons"));
  app.Screenshot("catalog");

  // Sorting by downloads puts the world's most installed pack first.
  const std::string top = all[0]["name"].get<std::string>();
  EXPECT_NE(app.Text("[data-testid=modpacks-result]").find(top), std::string::npos);

  // The third pack is taken so that the row left after the search is not the one that stood first
  // already. Were the search ignored, the count would stay at the full size and the wait would
  // fail.
  const std::string name = all[2]["name"].get<std::string>();
  app.Type("[data-testid=modpacks-search]", name);
  ASSERT_TRUE(app.WaitFor(CountIs(1), "one match"));
  EXPECT_NE(app.Text("[data-testid=modpacks-result]").find(name), std::string::npos);
  app.Screenshot("searched");
  // The search is emptied before the category is tried, because filters add up: with the name
  // still in force the category's count would be too small.
  app.SetValue("[data-testid=modpacks-search]", "");
  ASSERT_TRUE(app.WaitFor(CountIs(all.size()), "all again"));

  // A category lists exactly the packs the world files under it.
  const json::Value magic = Catalog("&categoryId=2");
  // With an empty answer the wait below would ask for zero rows and be satisfied by a list that
  // shows nothing for some other reason.
  ASSERT_FALSE(magic.empty());
  // The options arrive after the page. A select cannot take a value it has no option for, so
  // category 2 is chosen only once there is more than one option to choose from.
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=modpacks-category] option').length > 1", "categories"));
  app.SetValue("[data-testid=modpacks-category]", "2");
  ASSERT_TRUE(app.WaitFor(CountIs(magic.size()), "the magic packs"));
  // The category stays set, so this asks for packs of category 2 that are also for 1.12.2. The
  // world has none, and the page must show its empty state instead of keeping the old rows.
  app.SetValue("[data-testid=modpacks-game-version]", "1.12.2");
  app.WaitShown("[data-testid=modpacks-empty]");
  app.Screenshot("empty");
}

// The number of reviews is taken from the world before the page is opened and serves as the
// baseline: first exactly that many must be listed, then one more after sending. This needs a pack
// the signed-in player has not reviewed yet, since a second review by the same player replaces the
// first and the number would not grow.
TEST_F(Modpacks, APacksPageShowsItsScreenshotsAndTakesAReviewAndAReport) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const json::Value pack = Catalog()[1];
  const std::string uuid = pack["uuid"].get<std::string>();
  const size_t reviews = world().Call("GET", "/modpacks/" + uuid + "/reviews").json()["items"].size();
  OpenArea(app);
  ASSERT_TRUE(app.WaitFor(CountIs(Catalog().size()), "the catalog"));
  // The row is picked by uuid, so the test opens the pack whose data it holds, however the list is
  // sorted.
  app.Click("[data-testid=modpacks-result][data-uuid=\"" + uuid + "\"]");
  app.WaitText("[data-testid=modpacks-pack-title]", pack["name"].get<std::string>());
  // The author's Markdown is shown as text with its marks, not as raw marks.
  app.WaitShown("[data-testid=modpacks-description] h1");
  EXPECT_EQ(app.Text("[data-testid=modpacks-description]").find("**"), std::string::npos);
  EXPECT_NE(app.Text("[data-testid=modpacks-facts]").find(pack["minecraft_version"].get<std::string>()), std::string::npos);
  // The count stands before the check of each image because every() is true for an empty list;
  // without it the wait would succeed before a single screenshot had been added.
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=modpacks-shot] img').length === " +
                              std::to_string(pack["screenshots"].size()) +
                              " && [...document.querySelectorAll('[data-testid=modpacks-shot] img')].every(i => i.complete && i.naturalWidth > 0)",
                          "the screenshots"));
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=modpacks-review]').length === " + std::to_string(reviews),
                          "the world's reviews"));
  app.Screenshot("pack");
  app.Click("[data-testid=modpacks-shot]");
  app.WaitShown("[data-testid=modpacks-shot-view] img");
  app.Screenshot("screenshot-open");
  // Escape is sent to the open view itself, and the wait for it to go matters: an overlay still on
  // the screen could take the clicks meant for the review form.
  app.Press("[data-testid=modpacks-shot-view]", "Escape");
  app.WaitGone("[data-testid=modpacks-shot-view]");

  // Without a rating there is nothing to send; with one the review arrives
  // and is listed under the player's name.
  EXPECT_TRUE(app.Eval("return document.querySelector('[data-testid=modpacks-review-send]').disabled;").get<bool>());
  app.Click("[data-testid=modpacks-rate-4]");
  app.Type("[data-testid=modpacks-review-text]", "Хорошая сборка, без вылетов");
  app.Click("[data-testid=modpacks-review-send]");
  // Either toast ends the wait, so a refused review fails on the next statement with the page's
  // own error text rather than as a timeout that explains nothing.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=toast-success], [data-testid=toast-error]')", "the answer"));
  ASSERT_EQ(app.Count("[data-testid=toast-error]"), 0) << app.Text("[data-testid=toast-error]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=modpacks-review]').length === " + std::to_string(reviews + 1),
                          "the new review"))
      << world().Call("GET", "/_world/requests").body;
  // The page could add the new row by itself, so the reviews are read again from the world to show
  // that the review was stored there.
  const json::Value stored = world().Call("GET", "/modpacks/" + uuid + "/reviews").json()["items"];
  bool found = false;
  for (const auto& r : stored) {
    // All three fields are compared on the same entry. Checked one by one over the list, a rating
    // of 4 from one player and the text from another would pass.
    if (r["login"] == "alina" && r["comment"] == "Хорошая сборка, без вылетов" && r["rating"] == 4) found = true;
  }
  EXPECT_TRUE(found) << stored.dump();
  EXPECT_NE(app.Text("[data-testid=modpacks-reviews]").find("Хорошая сборка, без вылетов"), std::string::npos);
  app.Screenshot("reviewed");

  app.Click("[data-testid=modpacks-report]");
  app.WaitShown("[data-testid=modpacks-report-dialog]");
  app.SetValue("[data-testid=modpacks-report-reason]", "copyright");
  app.Type("[data-testid=modpacks-report-details]", "Чужие текстуры");
  app.Screenshot("report");
  app.Click("[data-testid=modpacks-report-send]");
  app.WaitText("[data-testid=toast-success]", "Жалоба отправлена");
  app.WaitGone("[data-testid=modpacks-report-dialog]");
  // The log line carries the method, the full path with its /api prefix, which the paths given to
  // Call() leave out, and the status. A report that was sent but refused has another status and
  // does not match.
  EXPECT_TRUE(world().log().Has("POST /api/modpacks/" + uuid + "/reports 200")) << world().log().All();
}

// alina's review of vera's pack: vera, its owner, answers it on the pack's
// page; boris reports it; alina sees the answer and deletes her review
// after a confirmation.
TEST_F(Modpacks, AReviewIsAnsweredByTheOwnerReportedByAnotherAndDeletedByItsWriter) {
  // Three launchers share one world here, each signed in as another player, and all stay running.
  // The order is fixed by the data: the review must exist before the owner can answer it and
  // another player report it, and the deletion comes last because it takes the answer with it.
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  json::Value pack;
  for (const auto& p : Catalog())
    if (p["author"] == "vera" && pack.is_null()) pack = p;
  ASSERT_TRUE(pack.is_object()) << "the world has no pack of vera's";
  const std::string uuid = pack["uuid"].get<std::string>();
  // An ASSERT inside a lambda leaves only the lambda, not the test. The callers therefore wrap
  // each call in ASSERT_NO_FATAL_FAILURE, which stops the test when the pack could not be opened.
  // The last wait also needs at least one review on the page, so the pack must have one before
  // alina writes hers.
  const auto openPack = [&](Launcher& who) {
    who.Click("[data-testid=nav-modpacks]");
    who.WaitShown("[data-testid=modpacks-page]");
    ASSERT_TRUE(who.WaitShown("[data-testid=modpacks-result][data-uuid=\"" + uuid + "\"]"));
    who.Click("[data-testid=modpacks-result][data-uuid=\"" + uuid + "\"]");
    who.WaitText("[data-testid=modpacks-pack-title]", pack["name"].get<std::string>());
    ASSERT_TRUE(who.WaitShown("[data-testid=modpacks-review]"));
  };
  // The prefix narrows a selector to alina's row. Each review has its own buttons under the same
  // test ids, so without it a click could answer, report or delete somebody else's review.
  const std::string alinas = "[data-testid=modpacks-review][data-login=alina]";
  // Asks the world anew on every call, so the same lambda gives the review's id, then its reply,
  // and at the end null once the review is gone. Both returns must have the same type, hence the
  // explicit json::Value() for the null case.
  const auto stored = [&] {
    const json::Value items = world().Call("GET", "/modpacks/" + uuid + "/reviews").json()["items"];
    for (const auto& r : items)
      if (r["login"] == "alina") return r;
    return json::Value();
  };

  ASSERT_NO_FATAL_FAILURE(openPack(app));
  app.Click("[data-testid=modpacks-rate-3]");
  app.Type("[data-testid=modpacks-review-text]", "Где же карта мира? Жду её");
  app.Click("[data-testid=modpacks-review-send]");
  // Her review takes the place of any she wrote before, and is hers.
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('" + alinas + "')].some(r => r.dataset.mine === 'true' && "
                          "r.textContent.includes('Где же карта мира'))", "alina's own review"));
  // The writer is no owner: no answer, and no report of her own review.
  EXPECT_EQ(app.Count(alinas + " [data-testid=modpacks-review-answer]"), 0);
  EXPECT_EQ(app.Count(alinas + " [data-testid=modpacks-review-report]"), 0);
  // The id is kept now because the report's route contains it and the check for boris's report
  // needs it; after the deletion there would be nothing left to read it from.
  const std::string rid = stored()["id"].get<std::string>();

  auto& vera = LaunchPeer("vera", {.signInAs = "vera@devworld.test", .password = "devworld-3"});
  ASSERT_TRUE(vera.ok());
  vera.WaitFirstPaint();
  ASSERT_NO_FATAL_FAILURE(openPack(vera));
  // The same button was absent on alina's page and must be present here, so the pair of checks
  // shows that it depends on who owns the pack, not on the review.
  ASSERT_TRUE(vera.WaitShown(alinas + " [data-testid=modpacks-review-answer]"));
  vera.Click(alinas + " [data-testid=modpacks-review-answer]");
  vera.Type(alinas + " [data-testid=modpacks-reply-text]", "Карта будет в следующей сборке");
  vera.Click(alinas + " [data-testid=modpacks-reply-send]");
  ASSERT_TRUE(vera.WaitText(alinas + " [data-testid=modpacks-review-reply]", "Карта будет в следующей сборке"));
  EXPECT_EQ(stored()["reply"]["comment"], "Карта будет в следующей сборке") << stored().dump();
  vera.Screenshot("owner-answered");

  auto& boris = LaunchPeer("boris", {.signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  boris.WaitFirstPaint();
  ASSERT_NO_FATAL_FAILURE(openPack(boris));
  // Boris neither wrote the review nor owns the pack, the third case: no answer button, but the
  // report button that the writer herself does not get.
  EXPECT_EQ(boris.Count(alinas + " [data-testid=modpacks-review-answer]"), 0) << "boris owns no answer here";
  boris.Click(alinas + " [data-testid=modpacks-review-report]");
  boris.WaitShown("[data-testid=modpacks-review-report-dialog]");
  boris.SetValue("[data-testid=modpacks-review-report-reason]", "spam");
  boris.Screenshot("report-review");
  boris.Click("[data-testid=modpacks-review-report-send]");
  boris.WaitText("[data-testid=toast-success]", "Жалоба отправлена");
  EXPECT_TRUE(world().log().Has("POST /api/modpacks/" + uuid + "/reviews/" + rid + "/reports 200")) << world().log().Tail(20);

  // alina's page reads the reviews again: the answer stands under hers.
  app.Click("[data-testid=modpacks-back]");
  // Her page was opened before vera answered. Leaving the pack and opening it again makes the page
  // load the reviews afresh, which the wait for the reply then relies on.
  ASSERT_NO_FATAL_FAILURE(openPack(app));
  ASSERT_TRUE(app.WaitText(alinas + " [data-testid=modpacks-review-reply]", "Карта будет в следующей сборке"));
  app.Click(alinas + " [data-testid=modpacks-review-delete]");
  app.WaitShown("[data-testid=modpacks-review-delete-dialog]");
  app.Screenshot("delete-asks");
  app.Click("[data-testid=modpacks-review-delete-confirm]");
  // The row must vanish from the page and, in the next check, the review from the world. Either
  // one alone could happen without the other.
  ASSERT_TRUE(app.WaitGone(alinas));
  EXPECT_TRUE(stored().is_null()) << stored().dump();
  app.Screenshot("deleted");
}

// A share manifest from a friend: dropped on the page, and handed over as a
// kestrova:// link (as the desktop opens a .kxshare file). Each shows what
// the import would make before any pack exists; only the player's word
// adds it, and the library then shows it with the manifest's files.
TEST_F(Modpacks, AShareManifestOpensByDropAndByDeepLinkWithItsPreviewFirst) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  // Source is the part that decides: with "modrinth" the manifest can be added, with "somewhere"
  // the very same file entry is refused. The rest stays equal, so the refusal can come from
  // nothing else.
  auto manifest = [](const std::string& name, const std::string& source) {
    return R"({"kind":"kestrova-pack-share","v":1,"name":)" + json::Marshal(name) +
           R"(,"minecraft_version":"1.21.11","modloader":{"type":"fabric","version":"0.16.10"},"pack_version":"2.1",)"
           R"("files":[{"type":"mod","name":"Chunky","version":"1.4.55","path":"mods/Chunky-Fabric-1.4.55.jar",)"
           R"("source":)" + json::Marshal(source) + R"(,"project_id":"fALzjamp","version_id":"1CpEkmcD",)"
           R"("url":"https://cdn.modrinth.com/data/fALzjamp/versions/1CpEkmcD/Chunky-Fabric-1.4.55.jar"}]})";
  };
  // Counts packs on disk by their meta.vekta and returns the folder names. This is how the test
  // tells a mere preview, which must leave the number unchanged, from a real import, which raises
  // it by one.
  auto packs = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(instancesDir()))
      if (e.path().filename() == "meta.vekta") names.push_back(e.path().parent_path().filename().string());
    return names;
  };
  // The file name holds a space and Cyrillic letters, so the drop also has to carry such a path
  // through unharmed.
  const fs::path dropped = tmp() / "от друга.kxshare";
  std::ofstream(dropped) << manifest("От друга", "modrinth");
  OpenArea(app);

  app.Drop("[data-testid=modpacks-page]", {{.name = dropped.filename().string(), .content = kx::testing::Slurp(dropped.string()), .path = dropped.string()}});
  app.WaitText("[data-testid=modpacks-share-name]", "От друга");
  const std::string shown = app.Text("[data-testid=modpacks-share-preview]");
  // The search is case-sensitive and the manifest says "fabric" and "modrinth" in lower case.
  // Finding "Fabric" and "Modrinth" therefore shows that the preview turns the raw values into
  // display names.
  for (const char* part : {"1.21.11", "Fabric", "2.1", "Modrinth", "1.4.55"}) EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
  EXPECT_EQ(app.Count("[data-testid=modpacks-share-file][data-path=\"mods/Chunky-Fabric-1.4.55.jar\"]"), 1);
  EXPECT_TRUE(packs().empty()) << "nothing is made before the player agrees";
  app.Screenshot("dropped-preview");
  app.Click("[data-testid=modpacks-share-add]");
  app.WaitShown("[data-testid=modpacks-share-added]");
  ASSERT_EQ(packs().size(), 1u);
  app.Click("[data-testid=modpacks-share-go]");
  app.WaitText("[data-testid=pack-name]", "От друга");
  // The folder name is tied to the page through the first eight characters of the pack id, the
  // same rule by which MakeVanillaPack() finds its folder.
  EXPECT_NE(packs()[0].find(app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId.slice(0, 8);").get<std::string>()),
            std::string::npos);
  app.Screenshot("in-library");

  // A file that is no share manifest, and one the import would refuse.
  app.Click("[data-testid=nav-modpacks]");
  app.WaitShown("[data-testid=modpacks-page]");
  // This test never writes notes.txt; the drop merely describes it. The file is turned away with a
  // toast, without opening a preview, unlike the well-formed but refused manifest below.
  app.Drop("[data-testid=modpacks-page]", {{.name = "notes.txt", .content = "x", .path = tmp() / "notes.txt"}});
  app.WaitText("[data-testid=toast-error]", "Это не файл .kxshare");
  const fs::path foreign = tmp() / "foreign.kxshare";
  std::ofstream(foreign) << manifest("Чужая", "somewhere");
  app.Drop("[data-testid=modpacks-page]", {{.name = "foreign.kxshare", .content = kx::testing::Slurp(foreign.string()), .path = foreign.string()}});
  app.WaitText("[data-testid=modpacks-share-refused]", "файл «Chunky» не из проверенного источника");
  // The preview of a refused manifest still opens and gives the reason, but it must not offer a
  // way on. The count of packs after closing confirms that nothing was made.
  EXPECT_TRUE(app.Eval("return document.querySelector('[data-testid=modpacks-share-add]').disabled;").get<bool>());
  app.Screenshot("refused");
  app.Press("[data-testid=modpacks-share-dialog]", "Escape");
  app.WaitGone("[data-testid=modpacks-share-dialog]");
  EXPECT_EQ(packs().size(), 1u);

  // The same kind of manifest as a link, handed over by a second start as
  // the desktop does when the player opens a .kxshare file.
  const fs::path linked = tmp() / "linked.kxshare";
  std::ofstream(linked) << manifest("По ссылке", "modrinth");
  app.Click("[data-testid=nav-library]");
  // The launcher is still running on the library page when the second start comes, so the preview
  // can only appear if the link was passed on to the running one and brought it to the share
  // dialog by itself.
  ASSERT_TRUE(app.StartAgain({"kestrova://modpacks/share?file=" + linked.string()}));
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=shell]')?.dataset.lastDeeplink?.startsWith('kestrova://modpacks/share?file=')", "the link"));
  app.WaitText("[data-testid=modpacks-share-name]", "По ссылке");
  // The first pack is still the only one while the preview is open: a link, like a drop, makes
  // nothing until it is confirmed. After the click below the number is two.
  EXPECT_EQ(packs().size(), 1u);
  app.Screenshot("linked-preview");
  app.Click("[data-testid=modpacks-share-add]");
  app.WaitShown("[data-testid=modpacks-share-added]");
  EXPECT_EQ(packs().size(), 2u);
}

// Follows one pack through the player's own tab. While it has no files of its own it can be
// shared; once it holds a jar known to no catalog, sharing is closed and publishing is the way
// that remains. The checks of sharing therefore have to come before the jar is put in.
TEST_F(Modpacks, ThePlayersPacksAreListedForPublishingAndSharing) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  // One file of the pack's own, larger than one upload chunk (8 MiB).
  std::string jar((9 << 20) + 7, '\0');
  // Fills the jar with a pattern that depends on the position: byte 0 is 0x00 and byte 1 is 0xBB.
  // The file has 9437191 bytes, so a first chunk of 8388608 leaves 1048583 for a second. Lost,
  // repeated or swapped chunks would change the content, which a file of equal bytes might hide.
  for (size_t i = 0; i < jar.size(); ++i) jar[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string sha = kx::testing::Sha256Hex(jar);
  const std::string share = tmp() / "mine.kxshare";
  std::ofstream(share) << R"({"kind":"kestrova-pack-share","v":1,"name":"Моя сборка","minecraft_version":"1.21.11",)"
                          R"("modloader":{"type":"fabric","version":"0.16.10"},"files":[]})";
  OpenArea(app);
  app.Click("[data-testid=modpacks-tab-mine]");
  app.WaitShown("[data-testid=modpacks-mine]");
  app.Type("[data-testid=modpacks-share-path]", share);
  app.Click("[data-testid=modpacks-share-open]");
  app.WaitText("[data-testid=modpacks-share-name]", "Моя сборка");
  app.Click("[data-testid=modpacks-share-add]");
  app.WaitShown("[data-testid=modpacks-share-added]");
  app.Press("[data-testid=modpacks-share-dialog]", "Escape");
  app.WaitText("[data-testid=modpacks-local]", "Моя сборка");
  app.Screenshot("mine");

  // Sharing writes a manifest that opens as the same pack.
  app.Click("[data-testid=modpacks-share]");
  app.WaitShown("[data-testid=modpacks-shared]");
  const std::string shown = app.Text("[data-testid=modpacks-shared]");
  // Takes everything from the first slash to the end as the manifest's path. This needs a message
  // that has no slash before the path and no words after it; otherwise the exists check fails and
  // prints the text.
  const std::string path = shown.substr(shown.find('/'));
  ASSERT_TRUE(fs::exists(path)) << shown;
  auto manifest = json::Value::parse(kx::testing::Slurp(path));
  EXPECT_EQ(manifest["name"], "Моя сборка");
  EXPECT_EQ(manifest["minecraft_version"], "1.21.11");
  app.Screenshot("shared");

  // This world was just started and the player has made a single pack, so every meta.vekta found
  // belongs to it and no pack id is compared, unlike in MakeVanillaPack().
  for (const auto& e : fs::recursive_directory_iterator(instancesDir())) {
    if (e.path().filename() != "meta.vekta") continue;
    fs::create_directories(e.path().parent_path() / "mods");
    std::ofstream(e.path().parent_path() / "mods" / "extra.jar", std::ios::binary) << jar;
  }
  // The library's rescan records the file the player put in (with its hash).
  const std::string packId = app.Eval("return document.querySelector('[data-testid=modpacks-local]').dataset.pack;").get<std::string>();
  // Writing into the folder alone tells the launcher nothing. Until the rescan the pack still
  // counts as having no mods, and the sharing button would stay enabled.
  app.Eval("return await window.go.modpacks.Service.RescanFiles(" + json::Marshal(packId) + ");");
  // The list reads the rescanned pack when the tab opens again.
  app.Click("[data-testid=modpacks-tab-catalog]");
  app.Click("[data-testid=modpacks-tab-mine]");
  app.WaitText("[data-testid=modpacks-local]", "модов: 1");
  // A file from no catalog cannot travel in a share manifest; the page says why.
  app.WaitShown("[data-testid=modpacks-not-shareable]");
  EXPECT_TRUE(app.Eval("return document.querySelector('[data-testid=modpacks-share]').disabled;").get<bool>());

  // Publishing puts the pack into the catalog under the player's name.
  app.Click("[data-testid=modpacks-publish]");
  // Success and failure are waited for together, and the assertion after it tells them apart and
  // prints the page's message when the publishing failed.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=modpacks-published], [data-testid=modpacks-publish-error]')",
                          "the publish's end"));
  ASSERT_EQ(app.Count("[data-testid=modpacks-publish-error]"), 0) << app.Text("[data-testid=modpacks-publish-error]");
  app.Screenshot("published");
  // Catalog() pastes its query into the address unchanged, so the Cyrillic search word is given
  // already percent-encoded.
  const json::Value listed = Catalog("&search=" + std::string("%D0%9C%D0%BE%D1%8F"));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["author"], "alina");
  EXPECT_EQ(listed[0]["minecraft_version"], "1.21.11");
  // The file arrived whole: the world's store serves it byte for byte.
  auto stored = world().Call("GET", "/modpacks/files/" + sha + "/extra.jar");
  EXPECT_EQ(stored.status, 200);
  // The bodies are compared inside EXPECT_TRUE on purpose of the log: EXPECT_EQ would print both
  // values, over nine million bytes each, where the two sizes are enough to see a cut upload.
  EXPECT_TRUE(stored.body == jar) << stored.body.size() << " bytes stored of " << jar.size();
  app.Click("[data-testid=modpacks-tab-catalog]");
  app.Type("[data-testid=modpacks-search]", "Моя сборка");
  ASSERT_TRUE(app.WaitFor(CountIs(1), "the published pack in the catalog"));
  app.Click("[data-testid=modpacks-result]");
  app.WaitText("[data-testid=modpacks-pack-title]", "Моя сборка");
  app.Screenshot("published-in-catalog");
}

// The pack page says where the pack stands in the catalog and offers what
// fits: «Опубликовать» with categories and keywords, which the catalog then
// lists; «Обновить публикацию» once the pack has changed, with its progress;
// taking the publication down only after a confirmation.
TEST_F(Modpacks, ThePackPagePublishesWithCategoriesAndKeywordsRepublishesAndUnpublishesAfterAsking) {
  // The steps build on each other, since the entry made by the first publish is what is
  // republished, edited and finally taken down. Visits to the library in between make the page
  // read the pack's state again, because changes made through the service or on disk do not have
  // to reach an open page.
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string packId = MakeVanillaPack(app, "Страница публикации", {{"mods/own.jar", std::string(40000, 'o')}});
  ASSERT_FALSE(packId.empty());
  app.Eval("return await window.go.modpacks.Service.RescanFiles(" + json::Marshal(packId) + ");");
  // The library reads its packs when it opens: it is left and opened again.
  OpenArea(app);
  app.Click("[data-testid=nav-library]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]"));
  app.Click("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
  app.WaitShown("[data-testid=pack-publication]");
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-publish]")) << app.Text("[data-testid=pack-publication]");
  EXPECT_NE(app.Text("[data-testid=pack-publication-status]").find("не опубликована"), std::string::npos);
  // The pack's own file comes from no catalog: the page state warns of it.
  EXPECT_EQ(app.Count("[data-testid=pack-publish-warning]"), 1) << app.Text("[data-testid=pack-publication]");
  app.Screenshot("unpublished");

  app.Click("[data-testid=pack-publish]");
  app.WaitShown("[data-testid=pack-publish-dialog]");
  // The checkboxes come from the catalog and appear after the dialog. All four must be there
  // before two are ticked by id.
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-publish-category]').length === 4", "the catalog's categories"));
  app.Click("[data-testid=pack-publish-category][data-id=\"2\"] input");
  app.Click("[data-testid=pack-publish-category][data-id=\"3\"] input");
  // The third word repeats the first in another case. The entry must end up with just "магия" and
  // "острова": the line is split at commas, spaces are trimmed, and a repeat that differs only in
  // case is dropped in favour of the first spelling.
  app.Type("[data-testid=pack-publish-keywords] input", "магия, острова, Магия");
  app.Screenshot("publish-dialog");
  app.Click("[data-testid=pack-publish-confirm]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-unpublish], [data-testid=pack-publication-error]')", "the publish's end",
                          std::chrono::minutes(2)));
  ASSERT_EQ(app.Count("[data-testid=pack-publication-error]"), 0) << app.Text("[data-testid=pack-publication-error]");
  app.WaitText("[data-testid=pack-publication-status]", "Сборка опубликована в каталоге. В каталоге эта же сборка.");
  auto entry = world().Call("GET", "/modpacks/" + packId).json()["item"];
  std::vector<std::string> cats;
  for (const auto& c : entry["categories"]) cats.push_back(c["name"].get<std::string>());
  // Both names and their order are compared: the boxes with ids 2 and 3 must come back as these
  // two categories, with none added.
  EXPECT_EQ(cats, (std::vector<std::string>{"Магия", "Выживание"})) << entry.dump();
  EXPECT_EQ(entry["keywords"], json::Value::parse(R"(["магия","острова"])")) << entry.dump();
  // The catalog's filter by category finds it.
  bool filtered = false;
  for (const auto& p : Catalog("&category_id=3")) filtered = filtered || p["uuid"] == packId;
  EXPECT_TRUE(filtered);
  app.Screenshot("published");

  // A changed pack: its publication is behind and is brought up to date.
  const std::string dir = app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(packId) + ")).dir;").get<std::string>();
  // The mods folder exists already because own.jar was put there, so the stream can create the
  // file without making folders first.
  std::ofstream(dir + "/mods/second.jar", std::ios::binary) << std::string(30000, 's');
  app.Eval("return await window.go.modpacks.Service.RescanFiles(" + json::Marshal(packId) + ");");
  app.Click("[data-testid=pack-back]");
  app.Click("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
  // The button depends on the local pack, the launcher's idea of its state and the catalog's
  // entry. When it does not appear, all three are printed so that the one that disagrees can be
  // found.
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-republish]"))
      << app.Text("[data-testid=pack-publication]")
      << app.Eval("return await window.go.modpacks.Service.GetPageState(" + json::Marshal(packId) + ");").dump()
      << world().Call("GET", "/modpacks/" + packId).body;
  EXPECT_NE(app.Text("[data-testid=pack-publication-status]").find("изменилась после публикации"), std::string::npos);
  // The listener is set up before the click, or the first stages would be gone before anyone
  // collected them. The list hangs on window so that it outlives this script and a later Eval()
  // can read it.
  app.Eval("window.__pubProgress = []; window.runtime.EventsOn('modpack:update-publication:progress', p => window.__pubProgress.push(p.stage));"
           "return true;");
  app.Click("[data-testid=pack-republish]");
  // Both signs are needed for the end: the status must say the catalog has this build, and the
  // button must be gone. An error ends the wait too and is reported by the next assertion.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-publication-error]') || "
                          "(document.querySelector('[data-testid=pack-publication-status]')?.textContent.includes('эта же сборка') && "
                          "!document.querySelector('[data-testid=pack-republish]'))",
                          "the publication brought up to date", std::chrono::minutes(2)));
  ASSERT_EQ(app.Count("[data-testid=pack-publication-error]"), 0) << app.Text("[data-testid=pack-publication-error]");
  auto stages = app.Eval("return window.__pubProgress;");
  EXPECT_EQ(stages.front(), "prepare") << stages.dump();
  EXPECT_EQ(stages.back(), "done") << stages.dump();
  // The newest build stands first among the versions, and it must count two mods, own.jar and
  // second.jar. With one, the old build would still be on top.
  EXPECT_EQ(world().Call("GET", "/modpacks/" + packId).json()["item"]["versions"][0]["mod_count"], 2);
  app.Screenshot("republished");

  // The owner changes the entry's text and puts the pack's icon up as its logo.
  app.Eval("const c = document.createElement('canvas'); c.width = c.height = 96;"
           "const g = c.getContext('2d'); g.fillStyle = '#16a34a'; g.fillRect(0, 0, 96, 96);"
           "const url = c.toDataURL('image/png');"
           "await window.go.modpacks.Service.SetPackIconBase64(" + json::Marshal(packId) + ", url.slice(url.indexOf(',') + 1)); return true;");
  app.Click("[data-testid=pack-back]");
  app.Click("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-publication-edit]"));
  // The address of the logo is noted before the edit, since the later check is that it has
  // changed. Read afterwards, there would be nothing to compare it with.
  const std::string oldLogo = world().Call("GET", "/modpacks/" + packId).json()["item"]["icon_url"].get<std::string>();
  app.Click("[data-testid=pack-publication-edit]");
  app.WaitShown("[data-testid=pack-publish-dialog]");
  // Two texts and the logo are changed while the keywords field is left alone. The entry must then
  // have the new texts and still the old keywords, so an untouched field may not be sent as an
  // order to clear it.
  app.Type("[data-testid=pack-edit-short] input", "Острова и магия для двоих");
  app.Type("[data-testid=pack-edit-description] textarea", "Новое описание сборки");
  app.Click("[data-testid=pack-edit-logo] input");
  app.Screenshot("edit-entry");
  app.Click("[data-testid=pack-publish-confirm]");
  app.WaitText("[data-testid=toast-success]", "Публикация изменена");
  auto edited = world().Call("GET", "/modpacks/" + packId).json()["item"];
  EXPECT_EQ(edited["short_description"], "Острова и магия для двоих") << edited.dump();
  EXPECT_EQ(edited["description"], "Новое описание сборки");
  EXPECT_EQ(edited["keywords"], json::Value::parse(R"(["магия","острова"])")) << "keywords left empty stay";
  const std::string logo = edited["icon_url"].get<std::string>();
  EXPECT_NE(logo, oldLogo);
  // The pack's icon as the launcher stores it (WebP) is what the catalog got.
  const std::string served = world().Call("GET", logo.substr(world().url().size())).body;
  // A WebP file starts with "RIFF", then four bytes of length, then "WEBP" at offset 8. The icon
  // was handed over as PNG, so this shows that the stored form was uploaded and not the picture as
  // given.
  EXPECT_TRUE(served.starts_with("RIFF") && served.substr(8, 4) == "WEBP") << logo << " " << served.size();

  // Unpublishing asks first; «Отмена» keeps the entry.
  app.Click("[data-testid=pack-unpublish]");
  app.WaitShown("[data-testid=pack-unpublish-dialog]");
  EXPECT_NE(app.Text("[data-testid=pack-unpublish-dialog]").find("пропадёт из каталога"), std::string::npos);
  app.Screenshot("unpublish-asks");
  app.Press("[data-testid=pack-unpublish-dialog]", "Escape");
  app.WaitGone("[data-testid=pack-unpublish-dialog]");
  // Closing the dialog must leave the entry alone, so the world is asked directly before the
  // dialog is opened a second time and confirmed.
  EXPECT_EQ(world().Call("GET", "/modpacks/" + packId).status, 200);
  app.Click("[data-testid=pack-unpublish]");
  app.WaitShown("[data-testid=pack-unpublish-dialog]");
  app.Click("[data-testid=pack-unpublish-confirm]");
  // The publish button coming back is the page's sign that the pack counts as unpublished again.
  // The world is then asked separately whether the entry is really gone.
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-publish]", std::chrono::minutes(1))) << app.Text("[data-testid=pack-publication]");
  EXPECT_NE(world().Call("GET", "/modpacks/" + packId).status, 200) << "the entry stayed in the catalog";
  app.Screenshot("unpublished-again");
}

// A pack gets a world put in, a server added and then edited, and a file
// from outside copied in and marked to travel with it, all on its page;
// the published build holds each of them.
TEST_F(Modpacks, APackGetsAWorldAServerAndATravellingFileOnItsPageAndThePublishedBuildHoldsThem) {
  // Each of the three additions is checked twice: in the local pack right after it is made on the
  // page, and at the end in the build the catalog returns. A failure thus shows whether the page
  // did not record it or the publishing lost it.
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string packId = MakeVanillaPack(app, "Полная сборка", {{"saves/Мир у реки/level.dat", std::string(5000, 'L')}});
  ASSERT_FALSE(packId.empty());
  const std::string outside = tmp() / "notes";
  fs::create_directories(outside);
  std::ofstream(outside + "/readme.txt") << "Сборка для своих\n";
  OpenArea(app);
  app.Click("[data-testid=nav-library]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]"));
  app.Click("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
  app.WaitShown("[data-testid=pack-page]");
  // Asks the service afresh on each call, so the servers and later the files are read after the
  // step that changed them and not from one early copy.
  const auto full = [&] { return app.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(packId) + ");"); };

  app.Click("[data-testid=pack-tab-worlds]");
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-world][data-name=\"Мир у реки\"] [data-testid=pack-world-include]"));
  app.Click("[data-testid=pack-world][data-name=\"Мир у реки\"] [data-testid=pack-world-include]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-world][data-name=\"Мир у реки\"]')?.dataset.included === 'true'", "the world in the pack"));
  app.Screenshot("world-included");

  app.Click("[data-testid=pack-tab-servers]");
  app.Click("[data-testid=pack-server-add]");
  app.WaitShown("[data-testid=pack-server-form]");
  app.Type("[data-testid=pack-server-name] input", "Наш сервер");
  app.Type("[data-testid=pack-server-ip] input", "play.devworld.test");
  // The highest port number is 65535, so 70000 has to be refused. The form stays open with the
  // name and address kept, and afterwards the port alone is typed again. The message about it
  // appears in the address field's error element.
  app.Type("[data-testid=pack-server-port] input", "70000");
  app.Click("[data-testid=pack-server-save]");
  app.WaitShown("[data-testid=pack-server-ip-error]");
  app.Screenshot("server-port-refused");
  app.Type("[data-testid=pack-server-port] input", "25570");
  app.Click("[data-testid=pack-server-save]");
  ASSERT_TRUE(app.WaitText("[data-testid=pack-server]", "Наш сервер"));
  app.Click("[data-testid=pack-server-edit]");
  app.WaitShown("[data-testid=pack-server-form]");
  app.Type("[data-testid=pack-server-name] input", "Наш сервер — новый");
  app.Type("[data-testid=pack-server-port] input", "25571");
  app.Click("[data-testid=pack-server-save]");
  // Address and port are shown as one text, so the wait ends when the edited port is on the page.
  // The count after it must be one: an edit that added a second server instead of replacing the
  // first would fail there.
  ASSERT_TRUE(app.WaitText("[data-testid=pack-server]", "play.devworld.test:25571"));
  EXPECT_EQ(app.Count("[data-testid=pack-server]"), 1);
  const json::Value servers = full()["meta"]["multiplayer"]["servers"];
  ASSERT_EQ(servers.size(), 1u) << servers.dump();
  EXPECT_EQ(servers[0]["name"], "Наш сервер — новый");
  EXPECT_EQ(servers[0]["port"], 25571);
  app.Screenshot("server-edited");

  app.Click("[data-testid=pack-tab-files]");
  app.WaitShown("[data-testid=pack-browser]");
  app.Type("[data-testid=pack-browser-source] input", outside + "/readme.txt");
  app.Click("[data-testid=pack-browser-copy]");
  // The copy lands in the pack's top folder, which is why the entry's path is the bare
  // "readme.txt". Copying does not yet make it travel; that takes the separate click below.
  ASSERT_TRUE(app.WaitShown("[data-testid=pack-entry][data-path=\"readme.txt\"] [data-testid=pack-entry-include]"));
  // The copy's toast stands over the row's end until it goes.
  app.WaitGone("[data-testid=toast-success]");
  app.Click("[data-testid=pack-entry][data-path=\"readme.txt\"] [data-testid=pack-entry-include]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-entry][data-path=\"readme.txt\"]')?.dataset.travels === 'true'", "the file marked to travel"));
  app.Screenshot("file-travels");
  const json::Value files = full()["meta"]["files"];
  bool recorded = false;
  // Being listed is not enough: the entry must also be marked with provision "owner". value()
  // supplies an empty string for entries without that key, where a plain lookup would not do.
  for (const auto& f : files) recorded = recorded || (f["path"] == "readme.txt" && f.value("provision", "") == "owner");
  EXPECT_TRUE(recorded) << files.dump();

  Publish(app, packId);
  // This is the build as the catalog returns it, not the local pack that full() reads, so what is
  // found in it has gone through the publishing.
  auto remote = app.Eval("return await window.go.modpacks.Service.GetRemoteMetaPack(" + json::Marshal(packId) + ");");
  bool file = false, world = false;
  for (const auto& f : remote["files"]) file = file || f["path"] == "readme.txt";
  for (const auto& w : remote["worlds"]) world = world || w.value("name", "") == "Мир у реки";
  EXPECT_TRUE(file) << remote["files"].dump();
  EXPECT_TRUE(world) << remote.dump();
  ASSERT_EQ(remote["multiplayer"]["servers"].size(), 1u) << remote["multiplayer"].dump();
  EXPECT_EQ(remote["multiplayer"]["servers"][0]["ip"], "play.devworld.test");
}

// The pack's gallery gets a screenshot and a video link on the Screenshots
// tab; a picture of the pack opens in the viewer; a screenshot already in
// the catalog is removed only after a confirmation.
TEST_F(Modpacks, ThePacksGalleryTakesAPictureAndAVideoAndAPublishedScreenshotGoesAfterAsking) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  std::map<std::string, std::string> files;
  // The pictures are fetched from the world because the page has to decode them; arbitrary bytes
  // under a .png name would never reach a naturalWidth above zero.
  for (const char* name : {"a.png", "b.png"}) files[std::string("screenshots/") + name] = world().Call("GET", std::string("/files/shot/") + name).body;
  const std::string packId = MakeVanillaPack(app, "С галереей", files);
  ASSERT_FALSE(packId.empty());
  // The pack is published before its screenshots, since each of them is added to an entry the
  // catalog must already have. The check for two below is the starting point for the later
  // deletion.
  Publish(app, packId);
  for (const char* name : {"a.png", "b.png"})
    app.Eval("return await window.go.modpacks.Service.PublishPackScreenshot(" + json::Marshal(packId) + ", " + json::Marshal(std::string(name)) + ");");
  ASSERT_EQ(world().Call("GET", "/modpacks/" + packId + "/screenshots").json()["screenshots"].size(), 2u);
  OpenArea(app);
  app.Click("[data-testid=nav-library]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]"));
  app.Click("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
  app.WaitShown("[data-testid=pack-tab-screenshots]");
  app.Click("[data-testid=pack-tab-screenshots]");
  // Counts just the images that were decoded, so two tiles with one broken preview do not pass.
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=pack-shot] img')].filter(i => i.complete && i.naturalWidth > 0).length === 2",
                          "the two previews"));
  app.Click("[data-testid=pack-shot][data-name=\"a.png\"] .library-thumb__img");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=pack-shot-view] img')?.naturalWidth > 0", "the picture in the viewer"));
  app.Screenshot("viewer");
  app.Press("[data-testid=pack-shot-view]", "Escape");
  app.WaitGone("[data-testid=pack-shot-view]");

  app.Click("[data-testid=pack-shot][data-name=\"b.png\"] [data-testid=pack-shot-to-gallery]");
  // The type is checked as well as the number, because the video added next is an item of the same
  // gallery and would be counted just the same.
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-gallery-item][data-type=image]').length === 1", "the picture in the gallery"));
  app.Type("[data-testid=pack-gallery-video] input", "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  app.Click("[data-testid=pack-gallery-video-add]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-gallery-item]').length === 2", "the video in the gallery"))
      << app.Text("[data-testid=pack-gallery]");
  // The gallery is read from the pack's stored data, which shows that both items were saved and do
  // not merely stand on the page.
  const json::Value gallery = app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(packId) + ")).meta.gallery;");
  ASSERT_EQ(gallery.size(), 2u) << gallery.dump();
  app.Screenshot("gallery");

  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-shot-published]').length === 2", "the catalog's screenshots"));
  app.Click("[data-testid=pack-shot-published] [data-testid=pack-shot-published-delete]");
  app.WaitShown("[data-testid=pack-shots-confirm]");
  // With the question still open the world must hold both screenshots. After the answer the page
  // and the world are each expected to have one.
  EXPECT_EQ(world().Call("GET", "/modpacks/" + packId + "/screenshots").json()["screenshots"].size(), 2u) << "removed before the answer";
  app.Screenshot("delete-asks");
  app.Click("[data-testid=pack-shots-confirm-yes]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-shot-published]').length === 1", "one screenshot left"));
  EXPECT_EQ(world().Call("GET", "/modpacks/" + packId + "/screenshots").json()["screenshots"].size(), 1u);
}

// boris's copy of alina's published pack: once alina publishes a new build,
// his library card and the pack's page say «Доступно обновление», and the
// update brings his copy to the new build with its progress.
TEST_F(Modpacks, AnInstalledCatalogPackShowsItsUpdateAndIsBroughtToTheNewBuild) {
  // Two launchers play the two sides: alina's publishes, boris's installs. He must have the first
  // build before the second is published, or his copy would be current from the start and no
  // update would show.
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string packId = MakeVanillaPack(app, "Обновляемая", {{"mods/first.jar", std::string(30000, 'f')}});
  ASSERT_FALSE(packId.empty());
  Publish(app, packId);

  auto& boris = LaunchPeer("boris", {.env = {"KESTROVA_QA_UPLOAD_URL=" + world().url()}, .signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  boris.WaitFirstPaint();
  ASSERT_TRUE(InstallFromCatalog(boris, "Обновляемая", "[data-testid=modpacks-installed]"));

  // alina's pack gets a file and its publication a new build.
  const std::string dir = app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(packId) + ")).dir;").get<std::string>();
  // Written under a new name beside first.jar, so the new build differs from the installed one by
  // exactly one file, and finding that file in boris's copy proves the update arrived.
  std::ofstream(dir + "/mods/second.jar", std::ios::binary) << std::string(20000, 's');
  app.Eval("return await window.go.modpacks.Service.RescanFiles(" + json::Marshal(packId) + ");");
  auto updated = app.Eval("return await window.go.modpacks.Service.UpdatePublishedBuild(" + json::Marshal(packId) + ");", std::chrono::minutes(2));
  ASSERT_EQ(updated["completed"], true) << updated.dump();

  boris.Click("[data-testid=nav-library]");
  // When the mark is missing, the statuses the service works out for all of his packs are printed,
  // which tells a wrong status from a card that does not show it.
  ASSERT_TRUE(boris.WaitShown("[data-testid=library-pack] [data-testid=library-pack-update]"))
      << boris.Eval("return await window.go.modpacks.Service.ResolveLocalPublishedUpdateStatuses((await window.go.modpacks.Service.List()).map(p => p.packId));").dump();
  boris.Screenshot("card-update");
  boris.Click("[data-testid=library-pack]");
  ASSERT_TRUE(boris.WaitShown("[data-testid=pack-update-available]"));
  boris.Click("[data-testid=pack-update]");
  // The update button may disappear as soon as the work starts, so the progress must be gone as
  // well before the update counts as finished. An error ends the wait early.
  ASSERT_TRUE(boris.WaitFor("document.querySelector('[data-testid=pack-publication-error]') || "
                            "(!document.querySelector('[data-testid=pack-update]') && !document.querySelector('[data-testid=pack-publication-progress]'))",
                            "the update's end", std::chrono::minutes(3)));
  ASSERT_EQ(boris.Count("[data-testid=pack-publication-error]"), 0) << boris.Text("[data-testid=pack-publication-error]");
  boris.Screenshot("updated");
  // The id of boris's copy is read from his own page and not assumed to be the one alina's pack
  // has.
  const std::string mine = boris.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  const json::Value copy = boris.Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(mine) + ");");
  bool second = false;
  for (const auto& f : copy["meta"]["files"]) second = second || f["path"] == "mods/second.jar";
  EXPECT_TRUE(second) << copy["meta"]["files"].dump();
  boris.Click("[data-testid=pack-back]");
  // Back in the library the card must lose its mark too, so the state there is worked out again
  // after the update.
  ASSERT_TRUE(boris.WaitGone("[data-testid=library-pack-update]"));
}

// Screenshots go with a publication: picked from the pack's folder, put in
// order (one taken back), sent after the pack through the catalog's upload,
// kept by the world byte for byte in that order and shown on the pack's page.
TEST_F(Modpacks, APackIsPublishedWithItsScreenshotsInTheChosenOrder) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  // Three real pictures of different colours in the pack's screenshots folder.
  std::map<std::string, std::string> png, files;
  // The same bytes are kept twice: under the path inside the pack for MakeVanillaPack(), and under
  // the bare name for comparison with what the world serves at the end.
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    png[name] = world().Call("GET", std::string("/files/shot/") + name).body;
    files[std::string("screenshots/") + name] = png[name];
  }
  const std::string packId = MakeVanillaPack(app, "Со снимками", files);
  ASSERT_FALSE(packId.empty());
  OpenArea(app);
  app.Click("[data-testid=modpacks-tab-mine]");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=modpacks-shot-pick] img')].filter(i => i.complete && i.naturalWidth > 0).length === 3",
                          "the three previews"));
  // Picking in the order c, a, b gives that list; taking c back leaves a, b; moving b one place
  // earlier gives b, a. The result differs from both the names' order and the order of picking, so
  // neither could pass for it.
  for (const char* name : {"c.png", "a.png", "b.png"}) app.Click(std::string("[data-testid=modpacks-shot-pick][data-name=\"") + name + "\"]");
  app.Click("[data-testid=modpacks-shot-chosen][data-name=\"c.png\"] [data-testid=modpacks-shot-remove]");
  app.Click("[data-testid=modpacks-shot-chosen][data-name=\"b.png\"] [data-testid=modpacks-shot-earlier]");
  const auto order = [&] {
    return app.Eval("return [...document.querySelectorAll('[data-testid=modpacks-shot-chosen]')].map(e => e.dataset.name);");
  };
  ASSERT_EQ(order(), json::Value::parse(R"(["b.png","a.png"])"));
  app.Screenshot("chosen");

  app.Click("[data-testid=modpacks-publish]");
  // Waits for the screenshots' own sign and not for the pack's, because the pictures are sent
  // after the pack and could still be on their way when the pack is done.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=modpacks-shots-uploaded], [data-testid=modpacks-publish-error]')",
                          "the publish's end"));
  ASSERT_EQ(app.Count("[data-testid=modpacks-publish-error]"), 0) << app.Text("[data-testid=modpacks-publish-error]");
  app.Screenshot("published");
  // The world holds the two pictures, whole and in the chosen order.
  auto shots = world().Call("GET", "/modpacks/" + packId + "/screenshots").json()["screenshots"];
  ASSERT_EQ(shots.size(), 2u) << shots.dump();
  // The order is judged by the position stored with each picture, so the reply is sorted by it
  // first; the order in which the world happens to list them does not matter.
  std::sort(shots.begin(), shots.end(), [](const json::Value& x, const json::Value& y) { return x["position"] < y["position"]; });
  const std::string base = world().url();
  for (size_t i = 0; i < 2; ++i) {
    const std::string url = shots[i]["url"].get<std::string>();
    ASSERT_TRUE(url.starts_with(base)) << url;
    // Position 0 must hold b.png and position 1 a.png. Call() takes a path, so the world's own
    // address is cut off the front, which is why the prefix is asserted first.
    EXPECT_TRUE(world().Call("GET", url.substr(base.size())).body == png[i == 0 ? "b.png" : "a.png"]) << i;
  }

  app.Click("[data-testid=modpacks-tab-catalog]");
  app.Type("[data-testid=modpacks-search]", "Со снимками");
  ASSERT_TRUE(app.WaitFor(CountIs(1), "the published pack"));
  app.Click("[data-testid=modpacks-result]");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=modpacks-shot] img')].filter(i => i.complete && i.naturalWidth > 0).length === 2",
                          "both screenshots on the pack's page"));
  app.Screenshot("on-the-page");
}

// A published build installs into the library from its page: the pack is
// published, its local copy removed, and the catalog's install brings it
// back with the published file's bytes and the build's fingerprint.
TEST_F(Modpacks, APublishedPackInstallsIntoTheLibraryWithProgress) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string jar(200000, 'v');
  const std::string packId = MakeVanillaPack(app, "Ванильная", {{"mods/extra.jar", jar}});
  ASSERT_FALSE(packId.empty());
  Publish(app, packId);
  const json::Value listed = Catalog("&search=" + std::string("%D0%92%D0%B0%D0%BD%D0%B8%D0%BB%D1%8C%D0%BD%D0%B0%D1%8F"));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string uuid = listed[0]["uuid"].get<std::string>();
  // Asked before the local pack is deleted: if the build had been published without its file, the
  // install could not bring it back, and the cause would be harder to see there.
  ASSERT_EQ(listed[0]["versions"][0]["mod_count"], 1) << "the build lists the file";
  app.Eval("return await window.go.modpacks.Service.Delete(" + json::Marshal(packId) + ");");
  for (const auto& e : fs::recursive_directory_iterator(instancesDir())) {
    // Were the original file still there, the search after the install would find it and pass
    // without anything having been downloaded.
    ASSERT_NE(e.path().filename(), "extra.jar") << "the local copy is gone before the install";
  }

  ASSERT_TRUE(InstallFromCatalog(app, "Ванильная", "[data-testid=modpacks-installed-dir]"));
  app.Screenshot("installed");
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(instancesDir())) {
    // Name and bytes must both fit, so an empty or cut file under the right name does not count.
    if (e.path().filename() == "extra.jar" && kx::testing::Slurp(e.path()) == jar) found = true;
  }
  EXPECT_TRUE(found) << "the published file in the installed pack";
  // The catalog now counts the install.
  EXPECT_EQ(world().Call("GET", "/modpacks/" + uuid).json()["item"]["download_count"], 1);
}

// The same published build installed into a second game root: the page
// computes the copy's fingerprint there and finds it the publisher's (the
// one the first root's pack has); a file changed afterwards shows as a
// difference.
TEST_F(Modpacks, ABuildInstalledIntoASecondGameRootHasThePublishersFingerprint) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string jar(150000, 'f');
  const std::string packId = MakeVanillaPack(app, "Дважды", {{"mods/extra.jar", jar}});
  ASSERT_FALSE(packId.empty());
  const std::string first = Publish(app, packId);
  // An empty fingerprint would make the comparison with the copy's worthless, so the test stops
  // here if the rescan gave none.
  ASSERT_FALSE(first.empty());

  // Another player's machine beside the first: his own game root.
  auto& other = LaunchPeer("boris", {.env = {"KESTROVA_QA_UPLOAD_URL=" + world().url()},
                                     .signInAs = "boris@devworld.test",
                                     .password = "devworld-2"});
  // The peer keeps its data in a folder of its own under the test's temporary one. The search
  // below goes through this root and not through instancesDir(), where the publisher's original
  // would be found.
  const std::string second = tmp() / "peer-boris/games";
  ASSERT_TRUE(other.ok());
  other.WaitFirstPaint();
  ASSERT_TRUE(InstallFromCatalog(other, "Дважды", "[data-testid=modpacks-fingerprint]"));
  EXPECT_EQ(other.Eval("return document.querySelector('[data-testid=modpacks-fingerprint]').dataset.value;"), first);
  // Data attributes are strings in the page, so the expected value is the word "true" and not a
  // boolean.
  EXPECT_EQ(other.Eval("return document.querySelector('[data-testid=modpacks-fingerprint]').dataset.match;"), "true");
  other.Screenshot("boris-same-fingerprint");
  fs::path copy;
  for (const auto& e : fs::recursive_directory_iterator(second))
    if (e.path().filename() == "extra.jar") copy = e.path();
  ASSERT_FALSE(copy.empty()) << "the build's file in the second root";
  EXPECT_TRUE(kx::testing::Slurp(copy) == jar);

  // The copy changed behind the launcher's back no longer matches.
  std::ofstream(copy, std::ios::binary | std::ios::app) << "changed";
  // The page is left and opened again so that the fingerprint is computed over the files as they
  // are now, with seven bytes more at the end of the jar.
  other.Click("[data-testid=modpacks-back]");
  other.Click("[data-testid=modpacks-result]");
  ASSERT_TRUE(other.WaitFor("document.querySelector('[data-testid=modpacks-fingerprint]')?.dataset.match === 'false'", "the difference"));
  // The value itself must differ too, so the page did compute a new fingerprint and did not just
  // turn its mark over.
  EXPECT_NE(other.Eval("return document.querySelector('[data-testid=modpacks-fingerprint]').dataset.value;"), first);
  other.Screenshot("boris-changed-copy");
}

}  // namespace
}  // namespace kx::e2e
