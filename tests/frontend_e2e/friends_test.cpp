// The friends page against the development world: alina (user 1) in the
// launcher; her friends and strangers act through the world's control route.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "frontend_e2e/support/page.h"

namespace kx::e2e {
namespace {

class Friends : public PageTest {
 protected:
  Launcher& Open() {
    StartWorld();
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-friends]");
    EXPECT_TRUE(app.WaitShown("[data-testid=friends-page]"));
    EXPECT_TRUE(app.WaitShown(Row("boris")));
    EXPECT_TRUE(app.WaitShown(Row("vera")));
    return app;
  }

  static std::string Row(const std::string& login) { return "[data-testid=friend-row][data-user=\"" + login + "\"]"; }
  static std::string Presence(Launcher& app, const std::string& login) {
    auto v = app.Eval("return document.querySelector('" + Row(login) + "')?.dataset.presence ?? null;");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // A call as another player of the world: the reply's body.
  json::Value Act(int as, const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    auto r = world().Call("POST", "/_world/act", json::Value{{"as", as}, {"method", method}, {"path", path}, {"body", body}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["body"];
  }
};

TEST_F(Friends, FriendsShowWithPresenceThatFollowsTheirGamesLive) {
  auto& app = Open();
  ASSERT_TRUE(app.ok());
  // The seed: vera plays on a server, boris sits in the launcher.
  EXPECT_EQ(Presence(app, "vera"), "playing");
  EXPECT_NE(app.Text(Row("vera")).find("DevWorld SMP"), std::string::npos);
  EXPECT_NE(app.Text(Row("vera")).find("1.20.1"), std::string::npos);
  EXPECT_EQ(Presence(app, "boris"), "online");
  EXPECT_NE(app.Text(Row("boris")).find("В лаунчере"), std::string::npos);
  EXPECT_EQ(app.Text("[data-testid=friends-count]"), "Всего: 2 · В сети: 2");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=friends-link]')?.dataset.state === 'connected'", "live updates"));
  app.Screenshot("friends");

  // boris launches a pack on a server: his launcher posts its presence.
  Act(2, "POST", "/api/playin/update",
      {{"status", "playing"}, {"online_mod", "online"}, {"server_name", "Остров"}, {"is_local_game", false}, {"ip", nullptr},
       {"version", "1.20.1"}, {"modpack", {{"name", "Техно"}, {"version", "1.2"}}}});
  ASSERT_TRUE(app.WaitFor("document.querySelector('" + Row("boris") + "')?.dataset.presence === 'playing'", "boris plays"));
  const auto boris = app.Text(Row("boris"));
  EXPECT_NE(boris.find("Техно 1.2 · 1.20.1"), std::string::npos) << boris;
  EXPECT_NE(boris.find("Остров"), std::string::npos) << boris;
  EXPECT_TRUE(app.WaitShown(Row("boris") + " [data-testid=friend-since]"));
  // Players come first.
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('[data-testid=friend-row]')].map(r => r.dataset.user);").dump(),
            R"(["boris","vera"])");
  app.Screenshot("boris-plays");

  // vera's socket goes away: she is offline and no longer on her server.
  auto pushed = world().Call("POST", "/_world/push",
                             json::Value{{"user_id", 1}, {"frame", {{"type", "friend_offline"}, {"data", {{"user_id", 3}, {"status", "offline"}}}}}}.dump());
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  ASSERT_TRUE(app.WaitFor("document.querySelector('" + Row("vera") + "')?.dataset.presence === 'offline'", "vera offline"));
  EXPECT_EQ(app.Text(Row("vera")).find("DevWorld SMP"), std::string::npos);
  EXPECT_EQ(app.Text("[data-testid=friends-count]"), "Всего: 2 · В сети: 1");

  // boris quits the game and is back in the launcher.
  Act(2, "POST", "/api/playin/clear");
  ASSERT_TRUE(app.WaitFor("document.querySelector('" + Row("boris") + "')?.dataset.presence === 'online'", "boris back"));
  app.Screenshot("vera-offline-boris-back");
}

TEST_F(Friends, AnIncomingRequestIsAcceptedAndAFoundPlayerIsAskedAndCancelled) {
  auto& app = Open();
  ASSERT_TRUE(app.ok());
  const std::string gleb = "[data-testid=request-in][data-user=gleb]";
  ASSERT_TRUE(app.WaitShown(gleb));
  app.Screenshot("requests");

  app.Click(gleb + " [data-testid=request-accept]");
  ASSERT_TRUE(app.WaitShown(Row("gleb")));
  ASSERT_TRUE(app.WaitGone(gleb));
  EXPECT_EQ(Presence(app, "gleb"), "offline");
  EXPECT_TRUE(app.WaitText("[data-testid=toast-success]", "gleb теперь в друзьях"));
  // The world holds the friendship: gleb's own list names alina.
  EXPECT_NE(Act(4, "GET", "/api/friends").dump().find("\"alina\""), std::string::npos);
  app.Screenshot("accepted");

  // A new player the search finds by name.
  auto reg = world().Call("POST", "/user/registration",
                          json::Value{{"email", "dasha@devworld.test"}, {"username", "dasha"}, {"password", "devworld-5"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  app.Type("[data-testid=friends-search-input]", "dash");
  app.Click("[data-testid=friends-search-go]");
  const std::string dasha = "[data-testid=search-result][data-user=dasha]";
  ASSERT_TRUE(app.WaitShown(dasha + " [data-testid=search-add]"));
  app.Screenshot("found");
  app.Click(dasha + " [data-testid=search-add]");
  const std::string out = "[data-testid=request-out][data-user=dasha]";
  ASSERT_TRUE(app.WaitShown(out));
  ASSERT_TRUE(app.WaitShown(dasha + " [data-testid=search-sent]"));
  const auto dashaSees = Act(5, "GET", "/api/friends/requests");
  EXPECT_NE(dashaSees["incoming"].dump().find("\"alina\""), std::string::npos) << dashaSees.dump();
  app.Screenshot("sent");

  app.Click(out + " [data-testid=request-cancel]");
  ASSERT_TRUE(app.WaitGone(out));
  EXPECT_TRUE(app.WaitShown(dasha + " [data-testid=search-add]"));
  EXPECT_EQ(Act(5, "GET", "/api/friends/requests")["incoming"].dump(), "[]");
  app.Screenshot("cancelled");
}

TEST_F(Friends, ARequestArrivesLiveAndIsDeclined) {
  auto& app = Open();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=friends-link]')?.dataset.state === 'connected'", "live updates"));
  auto reg = world().Call("POST", "/user/registration",
                          json::Value{{"email", "egor@devworld.test"}, {"username", "egor"}, {"password", "devworld-5"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  // egor asks alina while her page is open: the request shows without a reload.
  auto sent = Act(5, "POST", "/api/friends/request", {{"public_id", 100001}});
  ASSERT_EQ(sent["status"], true) << sent.dump();
  const std::string egor = "[data-testid=request-in][data-user=egor]";
  ASSERT_TRUE(app.WaitShown(egor));
  app.Screenshot("arrived");

  app.Click(egor + " [data-testid=request-decline]");
  ASSERT_TRUE(app.WaitGone(egor));
  EXPECT_TRUE(app.WaitText("[data-testid=toast-success]", "Заявка от egor отклонена"));
  EXPECT_EQ(app.Count(Row("egor")), 0);
  EXPECT_EQ(Act(5, "GET", "/api/friends/requests")["outgoing"].dump(), "[]");
  app.Screenshot("declined");
}

TEST_F(Friends, AFailedListShowsTheErrorAndARetryBringsItBack) {
  StartWorld();
  auto fault = world().Call("POST", "/_world/faults",
                            json::Value{{"method", "GET"}, {"path", "/api/friends"}, {"kind", "status"}, {"status", 503},
                                        {"body", {{"status", false}, {"message", "Сервис друзей недоступен"}}}}.dump());
  ASSERT_EQ(fault.status, 200) << fault.body;
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-friends]");
  // The fault covers the requests' path too: both parts say so, each with the server's text.
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=friends-page] [role=alert]').length === 2", "both failed"));
  const auto page = app.Text("[data-testid=friends-page]");
  EXPECT_NE(page.find("Не удалось получить список друзей"), std::string::npos);
  EXPECT_NE(page.find("Не удалось получить заявки"), std::string::npos);
  EXPECT_NE(page.find("http 503"), std::string::npos);
  app.Screenshot("failed");

  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  app.Eval("document.querySelectorAll('[data-testid=friends-page] [role=alert] button').forEach(b => b.click()); return true;");
  ASSERT_TRUE(app.WaitShown(Row("boris")));
  ASSERT_TRUE(app.WaitShown("[data-testid=request-in][data-user=gleb]"));
  EXPECT_EQ(app.Count("[data-testid=friends-page] [role=alert]"), 0);
  app.Screenshot("retried");
}

}  // namespace
}  // namespace kx::e2e
