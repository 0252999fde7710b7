// The servers area against the development world: the public catalog
// (list, search, a server's page with its online chart, a vote, a review
// and its like) and a hosted server bought with the wallet (order, power,
// the live console, a world moved from a local pack, a backup).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "frontend_e2e/world_act.h"

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

class Servers : public AreaTabTest {
 protected:
  Servers() : AreaTabTest("servers") {}
};

// The catalog's last answer is kept across a restart of the launcher: with
// the world refusing the catalog, the next start shows it at once, and not
// an error, while the fresh answer is refused.
TEST_F(Servers, TheCatalogsLastAnswerShowsAfterARestartWhileTheWorldRefuses) {
  auto& app = Open("catalog");
  ASSERT_TRUE(app.ok());
  const std::string four = "document.querySelectorAll('[data-testid=servers-card]').length === 4";
  ASSERT_TRUE(app.WaitFor(four, "four seeded servers"));
  QuitLauncher();

  auto fault = world().Call("POST", "/_world/faults",
                            json::Value{{"method", "GET"}, {"path", "/api/v1/"}, {"kind", "status"}, {"status", 503}}.dump());
  ASSERT_EQ(fault.status, 200) << fault.body;
  const auto since = world().Call("GET", "/_world/requests").json().size();
  auto& again = Launch();
  ASSERT_TRUE(again.ok());
  again.WaitFirstPaint();
  again.Click("[data-testid=nav-servers]");
  ASSERT_TRUE(again.WaitShown("[data-testid=servers-page]"));
  again.Click("[data-testid=servers-tab-catalog]");
  ASSERT_TRUE(again.WaitFor(four, "the kept four servers"));
  // The world has refused the fresh list meanwhile, and the kept one stays.
  auto refused = [&] {
    auto r = world().Call("GET", "/_world/requests?since=" + std::to_string(since) + "&path=/api/v1/page/").json();
    return std::count_if(r.begin(), r.end(), [](const json::Value& x) { return x.value("status", 0) == 503; });
  };
  for (int i = 0; i < 600 && refused() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(refused(), 1);
  EXPECT_TRUE(again.WaitFor(four, "the kept servers still shown"));
  EXPECT_EQ(again.Count("[data-testid=servers-page] .kx-state--error"), 0);
  again.Screenshot("kept-catalog");
}

TEST_F(Servers, TheCatalogListsSearchesAndOpensAServerWithItsChartVotesAndReviews) {
  auto& app = Open("catalog");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitShown("[data-testid=servers-card]"));
  EXPECT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=servers-card]').length === 4", "four seeded servers"));
  app.Screenshot("catalog");

  // A category narrows the list to its servers; search narrows by name.
  app.Click("[data-testid=servers-cat-2]");
  EXPECT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=servers-card]')].map(e => e.dataset.serverId).join() === '2'",
                          "the mini-games category holds server 2 only"));
  app.Click("[data-testid=servers-cat-all]");
  app.Type("[data-testid=servers-search]", "анархия");
  EXPECT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=servers-card]')].map(e => e.dataset.serverId).join() === '4'",
                          "the search finds the anarchy server only"));
  app.Screenshot("searched");

  // The first server's page: its online history drawn from the world's 48 points.
  app.Eval("const i = document.querySelector('[data-testid=servers-search]');"
           "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
           "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  ASSERT_TRUE(app.WaitShown("[data-testid=servers-card][data-server-id=\"1\"]"));
  app.Click("[data-testid=servers-card][data-server-id=\"1\"]");
  ASSERT_TRUE(app.WaitShown("[data-testid=servers-detail][data-server-id=\"1\"]"));
  EXPECT_TRUE(app.WaitText("[data-testid=servers-address]", "play.devworld.test"));
  ASSERT_TRUE(app.WaitShown("[data-testid=servers-history-chart] canvas"));
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=servers-history-chart]').dataset.points;"), "48");
  const auto history = world().Call("GET", "/api/v1/server/1/online-history").json();
  int peak = 0;
  for (const auto& p : history) peak = std::max(peak, p["online"].get<int>());
  EXPECT_TRUE(app.WaitText("[data-testid=servers-history-peak]", std::to_string(peak)));
  EXPECT_TRUE(app.WaitText("[data-testid=servers-secure-runtime]", "Защищённый запуск"));
  app.Screenshot("server-page");

  // A vote needs a valid nick; a good one is counted by the catalog.
  const int votesBefore = world().Call("GET", "/api/v1/server/1").json()["server"]["stars_count"].get<int>();
  app.Type("[data-testid=servers-vote-nick] input", "a b");
  app.Click("[data-testid=servers-vote]");
  EXPECT_TRUE(app.WaitShown("[data-testid=servers-vote-nick-error]"));
  app.Eval("const i = document.querySelector('[data-testid=servers-vote-nick] input');"
           "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
           "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  app.Type("[data-testid=servers-vote-nick] input", "Alina_2");
  app.Click("[data-testid=servers-vote]");
  EXPECT_TRUE(app.WaitText("[data-testid=servers-vote-done]", "Голос учтён"));
  EXPECT_EQ(world().Call("GET", "/api/v1/server/1").json()["server"]["stars_count"].get<int>(), votesBefore + 1);
  EXPECT_TRUE(app.WaitText("[data-testid=servers-votes]", std::to_string(votesBefore + 1)));

  // A review goes to the catalog with its rating and shows in the list.
  app.Click("[data-testid=servers-rate-4]");
  app.Type("[data-testid=servers-review-text] textarea", "Отличный сервер, играем всей семьёй");
  app.Click("[data-testid=servers-review-send]");
  EXPECT_TRUE(app.WaitText("[data-testid=servers-reviews]", "Отличный сервер, играем всей семьёй"));
  const auto reviews = Act("GET", "/launcher/api/v1/review/1")["reviews"];
  ASSERT_EQ(reviews.size(), 2u) << reviews.dump();
  EXPECT_EQ(reviews[1]["rating"], 4);
  EXPECT_EQ(reviews[1]["login"], "alina");

  // A like on boris's review counts once and is taken back by a second click.
  const std::string boris = "[data-testid=servers-review][data-review-id=\"" + std::to_string(reviews[0]["id"].get<int>()) +
                            "\"] [data-testid=servers-review-like]";
  app.Click(boris);
  EXPECT_TRUE(app.WaitShown(boris + "[aria-pressed=true]"));
  EXPECT_EQ(Act("GET", "/launcher/api/v1/review/1")["reviews"][0]["likes"], 1);
  app.Click(boris);
  EXPECT_TRUE(app.WaitShown(boris + "[aria-pressed=false]"));
  EXPECT_EQ(Act("GET", "/launcher/api/v1/review/1")["reviews"][0]["likes"], 0);

  // The favourite mark lands in the player's favourites.
  app.Click("[data-testid=servers-favorite]");
  EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=servers-favorite]').getAttribute('aria-pressed') === 'true'", "marked"));
  app.Screenshot("voted-reviewed");
  app.Click("[data-testid=servers-back]");
  app.Click("[data-testid=servers-cat-favorites]");
  EXPECT_TRUE(app.WaitShown("[data-testid=servers-favorites] [data-testid=servers-card][data-server-id=\"1\"]"));
}

TEST_F(Servers, AHostedServerBoughtWithTheWalletRunsItsConsoleTakesAWorldAndABackup) {
  auto& app = Open("hosting");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-plan]"));
  EXPECT_TRUE(app.WaitText("[data-testid=hosting-balance]", "1\u00a0250"));

  // The biggest plan costs more than the wallet holds: the order says so.
  app.Click("[data-testid=hosting-plan][data-plan-id=p3] [data-testid=hosting-plan-order]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-order-dialog]"));
  app.SetValue("[data-testid=hosting-order-months]", "3");
  EXPECT_TRUE(app.WaitText("[data-testid=hosting-order-total]", "2\u00a0847"));
  EXPECT_TRUE(app.WaitShown("[data-testid=hosting-order-short]"));
  app.Screenshot("order-short");

  // Top up in the wallet (the payment page is the world's; reading the
  // payment's state pays it), then come back and order.
  app.Click("[data-testid=hosting-order-short] button");
  ASSERT_TRUE(app.WaitShown("[data-testid=wallet-topup-dialog]"));
  app.Type("[data-testid=wallet-amount] input", "2000");
  app.Click("[data-testid=wallet-topup-submit]");
  EXPECT_TRUE(app.WaitShown("[data-testid=wallet-payment-state][data-status=succeeded]"));
  app.Click("[data-testid=wallet-topup-close]");
  EXPECT_TRUE(app.WaitText("[data-testid=wallet-balance]", "3\u00a0250"));
  app.Click("[data-testid=nav-servers]");
  app.Click("[data-testid=servers-tab-hosting]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-plan]"));
  EXPECT_TRUE(app.WaitText("[data-testid=hosting-balance]", "3\u00a0250"));
  app.Click("[data-testid=hosting-plan][data-plan-id=p3] [data-testid=hosting-plan-order]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-order-dialog]"));
  app.Type("[data-testid=hosting-order-name] input", "Семейный сервер");
  app.SetValue("[data-testid=hosting-order-months]", "3");
  EXPECT_TRUE(app.WaitText("[data-testid=hosting-order-total]", "2\u00a0847"));
  app.Click("[data-testid=hosting-order-submit]");

  // The paid order opens the new server's panel; the wallet was charged.
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-panel][data-state=offline]"));
  const std::string uuid = app.Eval("return document.querySelector('[data-testid=hosting-panel]').dataset.uuid;").get<std::string>();
  EXPECT_EQ(Act("GET", "/api/payments/history")["balances"]["RUB"], "403.00");
  app.Screenshot("ordered");

  // Start it, open the console, send a command and see the daemon's answer.
  app.Click("[data-testid=hosting-start]");
  EXPECT_TRUE(app.WaitShown("[data-testid=hosting-panel][data-state=running]"));
  EXPECT_EQ(Act("GET", "/api/hosting/servers/" + uuid + "/status")["state"], "running");
  app.Click("[data-testid=hosting-tab-console]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-console][data-link=connected]"));
  EXPECT_TRUE(app.WaitText("[data-testid=hosting-console-out]", "Сервер создан"));
  app.Type("[data-testid=hosting-console-input]", "say привет");
  app.Click("[data-testid=hosting-console-send]");
  EXPECT_TRUE(app.WaitText("[data-testid=hosting-console-out]", "devworld ran: say привет"));
  app.Screenshot("console");

  // Stopping from the panel reaches the console as the daemon's status.
  app.Click("[data-testid=hosting-stop]");
  EXPECT_TRUE(app.WaitShown("[data-testid=hosting-panel][data-state=offline]"));

  // A local pack's world goes onto the server, stage by stage.
  auto made = app.Eval("return await window.go.modpacks.Service.Create({name: 'Мир для сервера', minecraftVersion: '1.21.1'});",
                       std::chrono::milliseconds(120000));
  ASSERT_TRUE(made.is_object()) << made.dump();
  const std::string packId = made.value("packId", std::string());
  ASSERT_FALSE(packId.empty()) << made.dump();
  // The world comes into the pack the way the library's import does.
  const fs::path source = std::string(tmp() / "Крепость");
  fs::create_directories(source / "region");
  std::ofstream(source / "level.dat", std::ios::binary) << std::string(4096, '\x0a');
  std::ofstream(source / "region/r.0.0.mca", std::ios::binary) << std::string(300000, 'r');
  app.Eval("return await window.go.modpacks.Service.ImportFiles(" + json::Marshal(packId) + ", 'saves', [" +
           json::Marshal(source.string()) + "]);");
  app.Click("[data-testid=hosting-tab-world]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-world]"));
  EXPECT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=hosting-world-pack] option')].some(o => o.value === " +
                          json::Marshal(packId) + ")", "the pack is offered"));
  app.SetValue("[data-testid=hosting-world-pack]", packId);
  EXPECT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=hosting-world-name] option')].some(o => o.value === 'Крепость')",
                          "the world is offered"));
  app.SetValue("[data-testid=hosting-world-name]", "Крепость");
  app.Click("[data-testid=hosting-world-send]");
  EXPECT_TRUE(app.WaitShown("[data-testid=hosting-world-progress][data-stage=done]"));
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=hosting-world-progress]').dataset.percent;"), "100");
  app.Screenshot("world-moved");
  const auto files = Act("GET", "/api/hosting/servers/" + uuid + "/files?directory=world/region")["files"];
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["name"], "r.0.0.mca");
  EXPECT_EQ(files[0]["size"], 300000);

  // The file browser shows the world; a backup is made and listed.
  app.Click("[data-testid=hosting-tab-files]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-file][data-name=world][data-dir=true]"));
  EXPECT_EQ(app.Count("[data-testid=hosting-file][data-name=\"kx-world-upload.zip\"]"), 0);
  app.Click("[data-testid=hosting-tab-backups]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-backups]"));
  app.Type("[data-testid=hosting-backup-name]", "После переноса");
  app.Click("[data-testid=hosting-backup-create]");
  EXPECT_TRUE(app.WaitShown("[data-testid=hosting-backup][data-name=\"После переноса\"]"));
  const auto backups = Act("GET", "/api/hosting/servers/" + uuid + "/backups")["backups"];
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_GT(backups[0]["size"].get<int>(), 300000);
  app.Screenshot("backup");

  // A file from the player's disk goes up through the dialog, its progress
  // shown to the end, and lands in the folder the browser shows.
  const std::string plugin = tmp() / "economy.jar";
  std::ofstream(plugin, std::ios::binary) << std::string(3 << 20, 'j');
  app.Click("[data-testid=hosting-tab-files]");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-file][data-name=plugins]"));
  app.Click("[data-testid=hosting-file][data-name=plugins] button");
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-files][data-dir=plugins]"));
  app.Click("[data-testid=hosting-upload]");
  AnswerFileDialog("Загрузить файлы на сервер", plugin);
  ASSERT_TRUE(app.WaitShown("[data-testid=hosting-file-progress][data-op=upload][data-finished=true]"));
  EXPECT_EQ(app.Eval("const p = document.querySelector('[data-testid=hosting-file-progress]'); return [p.dataset.done, p.dataset.total];"),
            json::Value::array({std::to_string(3 << 20), std::to_string(3 << 20)}));
  EXPECT_TRUE(app.WaitShown("[data-testid=hosting-file][data-name=\"economy.jar\"]"));
  json::Value jar;
  const auto listed = Act("GET", "/api/hosting/servers/" + uuid + "/files?directory=plugins");
  for (const auto& f : listed["files"])
    if (f["name"] == "economy.jar") jar = f;
  ASSERT_TRUE(jar.is_object());
  EXPECT_EQ(jar["size"], 3 << 20);
  app.Screenshot("uploaded");
}

}  // namespace
}  // namespace kx::e2e
