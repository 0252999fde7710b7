// The friends page against the development world: alina (user 1) in the
// launcher; her friends and strangers act through the world's control route.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/json.h"
#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/python_server.h"

namespace kx::e2e {
namespace {

class Friends : public PageTest {
 protected:
  Launcher& Open(std::vector<std::string> env = {}) {
    StartWorld();
    auto& app = Launch({.env = std::move(env), .signInAs = "alina@devworld.test", .password = "devworld-1"});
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
  // The server's own message in words, not its escaped JSON body; the
  // request as it went, in the details under them.
  auto words = app.Eval("return [...document.querySelectorAll('[data-testid=friends-page] [role=alert] .kx-error__words')].map(e => e.textContent);");
  EXPECT_EQ(words.dump(), R"(["Сервис друзей недоступен","Сервис друзей недоступен"])");
  const std::string details = app.Text("[data-testid=friends-page] [role=alert] .kx-error__details code");
  EXPECT_NE(details.find("/api/friends http 503"), std::string::npos) << details;
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=friends-page] [role=alert] .kx-error__details code').hidden;"), true);
  // What the player reads (the details folded) holds neither.
  const std::string shown = app.Eval("return document.querySelector('[data-testid=friends-page]').innerText;").get<std::string>();
  EXPECT_EQ(shown.find("\\u04"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("http 503"), std::string::npos) << shown;
  app.Screenshot("failed");

  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  app.Eval("document.querySelectorAll('[data-testid=friends-page] [role=alert] button').forEach(b => b.click()); return true;");
  ASSERT_TRUE(app.WaitShown(Row("boris")));
  ASSERT_TRUE(app.WaitShown("[data-testid=request-in][data-user=gleb]"));
  EXPECT_EQ(app.Count("[data-testid=friends-page] [role=alert]"), 0);
  app.Screenshot("retried");
}

// A friend's row starts a chat with him (the messenger opens on their
// conversation) and a call (the call window comes up calling him).
TEST_F(Friends, AFriendsRowStartsAChatAndACall) {
  // The call window's microphone is WebKit's mock capture.
  auto& app = Open({"KESTROVA_QA_MOCK_MEDIA=1"});
  ASSERT_TRUE(app.ok());
  app.Click(Row("boris") + " [data-testid=friend-write]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"]"));
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=shell]').dataset.area;"), "messenger");
  app.Screenshot("chat-from-the-row");

  app.Click("[data-testid=nav-friends]");
  ASSERT_TRUE(app.WaitShown(Row("boris")));
  // The world refuses the first start: a toast says so in words, the
  // request waits behind them.
  auto fault = world().Call("POST", "/_world/faults",
                            json::Value{{"method", "POST"}, {"path", "/api/calls"}, {"kind", "status"}, {"status", 503}, {"times", 1}}.dump());
  ASSERT_EQ(fault.status, 200) << fault.body;
  app.Click(Row("boris") + " [data-testid=friend-call]");
  ASSERT_TRUE(app.WaitText("[data-testid=toast-error] .kx-error__words", "Сервер сейчас недоступен (код 503)"));
  EXPECT_NE(app.Text("[data-testid=toast-error] .kx-error__details code").find("/api/calls http 503"), std::string::npos)
      << app.Text("[data-testid=toast-error]");
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=toast-error]').innerText.includes('http');"), false);
  app.Screenshot("call-refused");
  app.Click(Row("boris") + " [data-testid=friend-call]");
  auto call = app.ChildWindow("call");
  ASSERT_TRUE(call->ok());
  ASSERT_TRUE(call->WaitFor("document.querySelector('[data-testid=call-window]')?.dataset.phase === 'calling'", "the call to boris"));
  EXPECT_EQ(call->Text("[data-testid=call-title]"), "boris");
  call->Screenshot("call-from-the-row");
  call->Click("[data-testid=call-hangup]");
  EXPECT_TRUE(call->WaitClosed());
}

TEST_F(Friends, AFriendBlockedAfterAConfirmationIsMarkedUntilUnblocked) {
  auto& app = Open();
  ASSERT_TRUE(app.ok());
  app.Click(Row("boris") + " [data-testid=friend-block]");
  ASSERT_TRUE(app.WaitShown("[data-testid=block-confirm]"));
  EXPECT_EQ(Act(1, "GET", "/api/msg/blocks")["blocks"].dump(), "[]") << "nothing happens before the player confirms";
  app.Screenshot("confirm");
  app.Click("[data-testid=block-confirm-go]");
  ASSERT_TRUE(app.WaitGone("[data-testid=block-confirm]"));
  ASSERT_TRUE(app.WaitShown(Row("boris") + "[data-blocked=true] [data-testid=friend-unblock]"));
  EXPECT_TRUE(app.WaitText("[data-testid=toast-success]", "boris заблокирован"));
  const auto blocks = Act(1, "GET", "/api/msg/blocks")["blocks"];
  ASSERT_EQ(blocks.size(), 1u) << blocks.dump();
  EXPECT_EQ(blocks[0]["user"]["login"], "boris");
  EXPECT_EQ(app.Count(Row("vera") + "[data-blocked=true]"), 0);
  app.Screenshot("blocked");

  app.Click(Row("boris") + " [data-testid=friend-unblock]");
  ASSERT_TRUE(app.WaitShown(Row("boris") + ":not([data-blocked]) [data-testid=friend-block]"));
  EXPECT_EQ(Act(1, "GET", "/api/msg/blocks")["blocks"].dump(), "[]");
}

// Two players, each in a launcher of their own, against one world.
class FriendsTogether : public Friends {
 protected:
  static constexpr const char* kKick = "хост закрыл мир";
  // Work of the launcher itself: a game or pack installed from the world,
  // a rescan of a pack's files.
  static constexpr Millis kInstall = 240s;

  // A player's launcher on the friends page; peer empty: the test's main one.
  // signIn false: the player's launcher starts again, still signed in.
  Launcher& OpenAs(const std::string& peer, const std::string& login, int id, std::vector<std::string> env = {},
                   bool signIn = true) {
    LaunchOptions o{.env = std::move(env)};
    if (signIn) {
      o.signInAs = login + "@devworld.test";
      o.password = "devworld-" + std::to_string(id);
    }
    auto& app = peer.empty() ? Launch(o) : LaunchPeer(peer, o);
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-friends]");
    EXPECT_TRUE(app.WaitShown("[data-testid=friends-page]"));
    EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=friends-link]')?.dataset.state === 'connected'", "live updates"));
    return app;
  }

  // The game of the host: a server of the game's protocol on a loopback
  // port, and a game folder whose log says the world is open to LAN on it,
  // as the game writes when the player opens the world.
  std::string StartGame(const std::string& world) {
    const int port = GameServer();
    const std::string dir = tmp() / "host-game";
    std::filesystem::create_directories(dir + "/saves/" + world);
    tmp().Write("host-game/logs/latest.log",
                "[12:00:00] [Server thread/INFO]: Starting integrated minecraft server version 1.8.8\n"
                "[12:00:05] [Server thread/INFO]: Local game hosted on port " + std::to_string(port) + "\n");
    return dir;
  }

  // A player of the game logging in at the address app shows at selector:
  // it gets in and is sent off by the host's kick. What it saw.
  json::Value PlayAt(Launcher& app, const std::string& selector) {
    const auto address = app.Text(selector);
    if (!address.starts_with("127.0.0.1:")) {
      ADD_FAILURE() << "no local address: " << address;
      return nullptr;
    }
    auto played = Play(std::stoi(address.substr(address.find(':') + 1)));
    if (!played.is_object()) {
      ADD_FAILURE() << "the game client said: " << played.dump();
      return nullptr;
    }
    EXPECT_EQ(played["loggedIn"], true) << played.dump();
    EXPECT_EQ(played["kick"], (json::Value{{"text", kKick}})) << played.dump();
    return played;
  }

  // The server of the host's world, on a loopback port: its port.
  int GameServer() {
    env_.Set("NODE_PATH", kx::testing::SourceDir() + "/tests/node/node_modules");
    game_.emplace("tests/backend/p2p/mc_game_peer.js", std::vector<std::string>{"server", kKick}, "node");
    EXPECT_GT(game_->port(), 0);
    return game_->port();
  }

  // The player's steps in the world's game running from dir: the world he
  // enters, and the port he opens it to the network on (lines of its own
  // file, renamed in whole so the game never reads half of it).
  void InTheGame(const std::string& dir, const std::string& steps) {
    tmp().Write("game-steps.txt", steps);
    std::filesystem::rename(tmp() / "game-steps.txt", dir + "/devworld-world.txt");
  }

  // A player of the game logging in at port: what it saw.
  json::Value Play(int port) {
    proc::Command cmd{.path = "node", .args = {kx::testing::SourceDir() + "/tests/backend/p2p/mc_game_peer.js", "client", std::to_string(port)}};
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext ctx(Context::Background(), kWait);
    auto r = proc::Run(ctx, cmd);
    if (!r) {
      ADD_FAILURE() << "the game client: " << r.error().message();
      return nullptr;
    }
    return json::Value::parse(strings::TrimSpace(r->stdoutData), nullptr, false);
  }

  // boris's game shares its world; alina, whose launcher may use only the
  // given route, joins it from her page, and a player of the game logs in
  // through her join proxy.
  // viaInvite: boris invites her from his page and she accepts on hers;
  // otherwise she joins from his row in her list.
  void JoinThrough(const std::string& transports, const std::string& connectType, bool viaInvite) {
    StartWorld();
    auto& boris = OpenAs("boris", "boris", 2);
    ASSERT_TRUE(boris.ok());
    const std::string dir = StartGame("Мир Бориса");
    auto shared = boris.QAOk("POST", "/p2p/host/start",
                             json::Value{{"gameDir", dir}, {"version", "1.8.8"}, {"onlineMod", "online"}, {"canConnect", "friends"},
                                         {"worldName", "Мир Бориса"}, {"waitTimeoutMs", 30000}}.dump());
    ASSERT_TRUE(shared.is_object()) << shared.dump();
    ASSERT_TRUE(boris.WaitShown("[data-testid=play-host]"));
    EXPECT_TRUE(boris.WaitShown("[data-testid=play-host-nobody]"));
    EXPECT_EQ(boris.Text("[data-testid=play-host-world]"), "Мир Бориса");
    boris.Screenshot("boris-shares");

    auto& alina = OpenAs("", "alina", 1, {"KESTROVA_P2P_TRANSPORTS=" + transports});
    ASSERT_TRUE(alina.ok());
    ASSERT_TRUE(alina.WaitShown(Row("boris") + " [data-testid=friend-join]"));
    if (viaInvite) {
      ASSERT_TRUE(boris.WaitShown(Row("alina") + " [data-testid=friend-invite]"));
      boris.Click(Row("alina") + " [data-testid=friend-invite]");
      EXPECT_TRUE(boris.WaitText("[data-testid=toast-success]", "Приглашение отправлено: alina"));
      const std::string invite = "[data-testid=invite-in][data-user=boris]";
      ASSERT_TRUE(alina.WaitShown(invite));
      EXPECT_NE(alina.Text(invite).find("boris приглашает вас в свой мир"), std::string::npos);
      alina.Screenshot("alina-invited");
      alina.Click(invite + " [data-testid=invite-accept]");
      EXPECT_TRUE(alina.WaitGone(invite));
    } else {
      alina.Click(Row("boris") + " [data-testid=friend-join]");
    }
    ASSERT_TRUE(alina.WaitFor("document.querySelector('[data-testid=play-join]')?.dataset.state === 'ready'", "the join proxy"));
    EXPECT_NE(alina.Text("[data-testid=play-join]").find("«boris»"), std::string::npos);
    EXPECT_EQ(alina.Eval("return [...document.querySelectorAll('[data-testid=play-rung]')].map(r => r.dataset.state);").dump(),
              R"(["waiting","waiting","waiting"])");
    alina.Screenshot("alina-ready");

    auto played = PlayAt(alina, "[data-testid=play-address]");
    ASSERT_TRUE(played.is_object());
    EXPECT_EQ(played["chats"], (json::Value::array({"welcome from server", "server got: hello from client"}))) << played.dump();

    // The route the connection took, on her page and in boris's group.
    ASSERT_TRUE(alina.WaitFor("document.querySelector('[data-testid=play-join]')?.dataset.transport === '" + transports + "'", "the route"));
    EXPECT_EQ(alina.Eval("return document.querySelector('[data-testid=play-rung][data-kind=" + transports + "]').dataset.state;"), "used");
    alina.Screenshot("alina-played");
    EXPECT_TRUE(boris.WaitShown("[data-testid=play-member][data-user=alina][data-connect=" + connectType + "]"));
    boris.Screenshot("boris-sees-alina");

    alina.Click("[data-testid=play-leave]");
    ASSERT_TRUE(alina.WaitGone("[data-testid=play-join]"));
  }

  // Who may get boris's packs: nobody without asking him.
  void AskBeforeGiving(Launcher& boris) {
    boris.Click("[data-testid=nav-settings]");
    ASSERT_TRUE(boris.WaitShown("[data-testid=settings-page]"));
    boris.SetValue("[data-testid=settings-modpackGet] select", "nothing");
    boris.Click("[data-testid=settings-save]");
    ASSERT_TRUE(boris.WaitText("[data-testid=toast-success]", "Настройки сохранены"));
    boris.Click("[data-testid=nav-friends]");
    ASSERT_TRUE(boris.WaitShown("[data-testid=friends-page]"));
  }

  // boris's launcher says he plays the pack.
  void PlaysPack(const std::string& uuid, const std::string& fingerprint, const std::string& author) {
    Act(2, "POST", "/api/playin/update",
        {{"status", "playing"}, {"online_mod", "online"}, {"server_name", "Остров"}, {"is_local_game", false}, {"ip", nullptr},
         {"version", "1.20.1"},
         {"modpack", {{"name", "Техно"}, {"version", "1.2"}, {"author", author}, {"uuid", uuid}, {"fingerprint", fingerprint}}}});
  }

  // The start of a pack request: boris, who is asked before his packs go
  // to anyone, plays the pack that pack() makes in his launcher (its
  // presence record: uuid, fingerprint, author); alina asks his launcher
  // for it from his row.
  struct PackAsked {
    Launcher* boris = nullptr;
    Launcher* alina = nullptr;
  };
  PackAsked AskForHisPack(const std::function<std::array<std::string, 3>(Launcher&)>& pack) {
    auto& boris = OpenAs("boris", "boris", 2);
    if (!boris.ok()) return {};
    AskBeforeGiving(boris);
    const auto [uuid, fingerprint, author] = pack(boris);
    if (::testing::Test::HasFatalFailure()) return {};
    PlaysPack(uuid, fingerprint, author);
    auto& alina = OpenAs("", "alina", 1);
    if (!alina.ok()) return {};
    const std::string ask = Row("boris") + " [data-testid=friend-sync]";
    if (!alina.WaitShown(ask)) return {};
    alina.Click(ask);
    if (!alina.WaitShown("[data-testid=sync-card][data-status=running]")) return {};
    alina.Screenshot("alina-asks");
    return {&boris, &alina};
  }

  // borisOn: the area boris is in when he is asked (empty: his friends page).
  void AllowedPackArrives(const std::string& route, const std::string& routeText, const std::string& borisOn = "");

  kx::testing::EnvGuard env_;
  std::optional<kx::testing::PythonServer> game_;
};

TEST_F(FriendsTogether, ARequestFromOneLauncherIsAcceptedInTheOtherAndPresenceFollowsTheGame) {
  StartWorld();
  // vera and gleb are strangers: vera asks, gleb accepts.
  auto& vera = OpenAs("", "vera", 3);
  ASSERT_TRUE(vera.ok());
  auto& gleb = OpenAs("gleb", "gleb", 4);
  ASSERT_TRUE(gleb.ok());
  vera.Type("[data-testid=friends-search-input]", "gleb");
  vera.Click("[data-testid=friends-search-go]");
  const std::string found = "[data-testid=search-result][data-user=gleb]";
  ASSERT_TRUE(vera.WaitShown(found + " [data-testid=search-add]"));
  vera.Click(found + " [data-testid=search-add]");
  ASSERT_TRUE(vera.WaitShown("[data-testid=request-out][data-user=gleb]"));
  vera.Screenshot("vera-asked");
  const std::string asked = "[data-testid=request-in][data-user=vera]";
  ASSERT_TRUE(gleb.WaitShown(asked));
  gleb.Screenshot("gleb-asked");

  gleb.Click(asked + " [data-testid=request-accept]");
  ASSERT_TRUE(gleb.WaitShown(Row("vera")));
  ASSERT_TRUE(vera.WaitShown(Row("gleb")));
  EXPECT_TRUE(vera.WaitGone("[data-testid=request-out][data-user=gleb]"));
  // Both launchers are open: each is online to the other (vera's seeded
  // game still shows on gleb's side).
  EXPECT_EQ(Presence(vera, "gleb"), "online");
  EXPECT_NE(Presence(gleb, "vera"), "offline");
  vera.Screenshot("vera-friends");
  gleb.Screenshot("gleb-friends");

  // gleb's game opens its world: his launcher says so, and vera sees it.
  const std::string dir = StartGame("Остров Глеба");
  auto shared = gleb.QAOk("POST", "/p2p/host/start",
                          json::Value{{"gameDir", dir}, {"version", "1.8.8"}, {"onlineMod", "online"}, {"canConnect", "friends"},
                                      {"worldName", "Остров Глеба"}, {"waitTimeoutMs", 30000}}.dump());
  ASSERT_TRUE(shared.is_object()) << shared.dump();
  ASSERT_TRUE(vera.WaitFor("document.querySelector('" + Row("gleb") + "')?.dataset.presence === 'playing'", "gleb plays"));
  const auto row = vera.Text(Row("gleb"));
  EXPECT_NE(row.find("1.8.8"), std::string::npos) << row;
  EXPECT_NE(row.find("Остров Глеба"), std::string::npos) << row;
  EXPECT_TRUE(vera.WaitShown(Row("gleb") + " [data-testid=friend-join]"));
  // gleb's own page shows his world as shared.
  ASSERT_TRUE(gleb.WaitShown("[data-testid=play-host]"));
  EXPECT_EQ(gleb.Text("[data-testid=play-host-world]"), "Остров Глеба");
  vera.Screenshot("vera-sees-gleb-playing");
  gleb.Screenshot("gleb-shares");

  // The game ends: presence goes back to the launcher.
  gleb.QAOk("POST", "/p2p/host/stop");
  ASSERT_TRUE(vera.WaitFor("document.querySelector('" + Row("gleb") + "')?.dataset.presence === 'online'", "gleb back"));
  EXPECT_EQ(vera.Count(Row("gleb") + " [data-testid=friend-join]"), 0);
  ASSERT_TRUE(gleb.WaitGone("[data-testid=play-host]"));
  vera.Screenshot("vera-gleb-back");
}

TEST_F(FriendsTogether, AnInvitedFriendJoinsTheSharedWorldThroughTheRelay) { JoinThrough("relay", "proxy", true); }

TEST_F(FriendsTogether, AFriendJoinsTheSharedWorldThroughTheDirectPath) { JoinThrough("direct_ip", "direct_ip", false); }

// boris opens his shared world to everyone and lists it; alina finds it in
// the list of open worlds and her game enters it through the relay.
TEST_F(FriendsTogether, AWorldListedForEveryoneIsJoinedFromTheListThroughTheRelay) {
  StartWorld();
  auto& boris = OpenAs("boris", "boris", 2);
  ASSERT_TRUE(boris.ok());
  const std::string dir = StartGame("Мир Бориса");
  auto shared = boris.QAOk("POST", "/p2p/host/start",
                           json::Value{{"gameDir", dir}, {"version", "1.8.8"}, {"onlineMod", "online"}, {"canConnect", "friends"},
                                       {"worldName", "Мир Бориса"}, {"waitTimeoutMs", 30000}}.dump());
  ASSERT_TRUE(shared.is_object()) << shared.dump();
  ASSERT_TRUE(boris.WaitShown("[data-testid=play-host-options]"));
  boris.SetValue("[data-testid=play-host-access]", "all");
  boris.Check("[data-testid=play-host-listed]", true);
  ASSERT_TRUE(boris.WaitShown("[data-testid=play-host-listed-name]"));
  // The listing takes the world's own name until he gives another.
  EXPECT_EQ(boris.Eval("return document.querySelector('[data-testid=play-host-listed-name]').value;"), "Мир Бориса");
  boris.Type("[data-testid=play-host-listed-name]", "Остров для всех");
  boris.Click("[data-testid=play-host-save]");
  ASSERT_TRUE(boris.WaitText("[data-testid=toast-success]", "Настройки мира сохранены"));
  EXPECT_TRUE(boris.WaitText("[data-testid=play-host-access-now]", "Все"));
  boris.Screenshot("boris-lists");

  auto& alina = OpenAs("", "alina", 1);
  ASSERT_TRUE(alina.ok());
  const std::string listed = "[data-testid=shared-world][data-name=\"Остров для всех\"]";
  ASSERT_TRUE(alina.WaitShown(listed));
  EXPECT_NE(alina.Text(listed).find("boris"), std::string::npos) << alina.Text(listed);
  alina.Click(listed + " [data-testid=shared-join]");
  ASSERT_TRUE(alina.WaitShown("[data-testid=shared-joined]"));
  ASSERT_TRUE(PlayAt(alina, "[data-testid=shared-address]").is_object());
  alina.Screenshot("alina-in-listed-world");

  alina.Click("[data-testid=shared-leave]");
  EXPECT_TRUE(alina.WaitGone("[data-testid=shared-joined]"));
}

// A game server of her own machine that alina opens to friends by its
// address: a room of hers, named after her, until she closes it.
TEST_F(FriendsTogether, AServerOnThisMachineIsOpenedToFriendsByItsAddressAndClosed) {
  StartWorld();
  auto& alina = OpenAs("", "alina", 1);
  ASSERT_TRUE(alina.ok());
  (void)StartGame("Мир Алины");
  ASSERT_TRUE(alina.WaitShown("[data-testid=server-address]"));
  alina.Type("[data-testid=server-address]", "127.0.0.1:" + std::to_string(game_->port()));
  alina.Click("[data-testid=server-open]");
  ASSERT_TRUE(alina.WaitShown("[data-testid=server-room][data-room=room_1]"));
  const auto rooms = alina.QAOk("GET", "/p2p/status")["p2p"]["hosts"];
  ASSERT_EQ(rooms.size(), 1u) << rooms.dump();
  EXPECT_EQ(rooms.begin()->value("roomId", ""), "room_1") << rooms.dump();
  alina.Screenshot("alina-opened");
  alina.Click("[data-testid=server-room-close]");
  ASSERT_TRUE(alina.WaitShown("[data-testid=server-address]"));
  EXPECT_EQ(alina.QAOk("GET", "/p2p/status")["p2p"]["hosts"].size(), 0u);
}

// alina's world needs boris's pack: she asks his launcher for it; his,
// set to ask him, puts the question to him, and his "no" reaches her page.
TEST_F(FriendsTogether, APackAskedOfAFriendWhoDeclinesShowsHisAnswer) {
  StartWorld();
  const auto asked = AskForHisPack([](Launcher&) {
    return std::array<std::string, 3>{"4b5c9a1e-2f60-4c2b-9d0e-7a1b2c3d4e5f", "sha256:7d1e0c", "boris"};
  });
  ASSERT_TRUE(asked.alina);
  auto &boris = *asked.boris, &alina = *asked.alina;

  ASSERT_TRUE(boris.WaitShown("[data-testid=sync-prompt]"));
  EXPECT_NE(boris.Text("[data-testid=sync-prompt-text]").find("alina просит вашу сборку"), std::string::npos)
      << boris.Text("[data-testid=sync-prompt-text]");
  boris.Screenshot("boris-asked");
  boris.Click("[data-testid=sync-deny]");
  EXPECT_TRUE(boris.WaitGone("[data-testid=sync-prompt]"));

  ASSERT_TRUE(alina.WaitShown("[data-testid=sync-card][data-status=failed]"));
  EXPECT_NE(alina.Text("[data-testid=sync-error]").find("Друг не разрешил получить сборку"), std::string::npos)
      << alina.Text("[data-testid=sync-error]");
  alina.Screenshot("alina-declined");
  boris.Screenshot("boris-answered");
}

// boris's own pack, a mod and a config, is what alina lacks: his launcher
// asks him, he allows it, and her copy is his to the byte and by the
// fingerprint both launchers compute. route: how the files come, direct
// (his launcher announces a LAN address of the test's own network) or
// relay (no address to announce: the world's file channel).
void FriendsTogether::AllowedPackArrives(const std::string& route, const std::string& routeText, const std::string& borisOn) {
  if (route == "direct") {
    for (const char* cmd : {"ip link add kxlan0 type veth peer name kxpeer0", "ip addr add 10.77.0.1/24 dev kxlan0",
                            "ip link set kxlan0 up", "ip link set kxpeer0 up"})
      ASSERT_EQ(std::system(cmd), 0) << cmd;
  }
  StartWorld({"--public"});
  const std::map<std::string, std::string> files = {
      {"mods/techno.jar", "PK\x03\x04 techno mod " + std::string(70000, 't')},
      {"config/techno.toml", "[render]\nquality = \"fancy\"\n"},
  };
  std::string id, hostDir, fingerprint;
  const auto asked = AskForHisPack([&](Launcher& boris) -> std::array<std::string, 3> {
    auto made = boris.Eval("return await window.go.modpacks.Service.Create({name: 'Техно', minecraftVersion: '1.20.1'});", kInstall);
    EXPECT_TRUE(made.is_object()) << made.dump();
    if (!made.is_object()) return {};
    id = made["packId"].get<std::string>();
    hostDir = made["dir"].get<std::string>();
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(hostDir + "/" + path).parent_path());
      std::ofstream(hostDir + "/" + path, std::ios::binary) << bytes;
    }
    // The config goes with the pack only as he includes it; the rescan
    // that follows gives the fingerprint of both files.
    const auto done = boris.Eval("const id = " + json::Marshal(id) + ";"
                                 "await window.go.modpacks.Service.SetPackFileIncluded(id, 'config/techno.toml', true);"
                                 "const fp = await window.go.modpacks.Service.Rescan(id);"
                                 "return {fp, author: (await window.go.modpacks.Service.GetFull(id)).meta.author ?? ''};",
                                 kInstall);
    EXPECT_TRUE(done["fp"].is_string() && !done["fp"].get<std::string>().empty()) << done.dump();
    if (!done["fp"].is_string()) return {};
    fingerprint = done["fp"].get<std::string>();
    if (!borisOn.empty()) {
      boris.Click("[data-testid=nav-" + borisOn + "]");
      EXPECT_TRUE(boris.WaitShown("[data-testid=" + borisOn + "-page]"));
    }
    return {id, fingerprint, done["author"].is_string() ? done["author"].get<std::string>() : ""};
  });
  ASSERT_TRUE(asked.alina);
  auto &boris = *asked.boris, &alina = *asked.alina;

  // He is asked for the record, then for the files she lacks: both of
  // them. The files are asked for once her launcher has installed the
  // pack's game from the world, which may take long on a loaded machine.
  const std::tuple<const char*, const char*, Millis> prompts[] = {{"record", "alina просит вашу сборку", kWait},
                                                                  {"files", "alina просит файлы вашей сборки (2)", kInstall}};
  for (const auto& [step, text, limit] : prompts) {
    ASSERT_TRUE(boris.WaitShown("[data-testid=sync-prompt]", limit)) << step;
    EXPECT_NE(boris.Text("[data-testid=sync-prompt-text]").find(text), std::string::npos) << boris.Text("[data-testid=sync-prompt-text]");
    if (!borisOn.empty()) EXPECT_EQ(boris.Eval("return document.querySelector('[data-testid=shell]').dataset.area;"), borisOn);
    boris.Screenshot(std::string("boris-asked-") + step);
    boris.Click("[data-testid=sync-allow]");
    ASSERT_TRUE(boris.WaitGone("[data-testid=sync-prompt]")) << step;
  }

  ASSERT_TRUE(alina.WaitFor("document.querySelector('[data-testid=sync-card]')?.dataset.status !== 'running'", "the sync's end", kInstall));
  ASSERT_EQ(alina.Count("[data-testid=sync-card][data-status=completed]"), 1) << alina.Text("[data-testid=sync-card]");
  EXPECT_EQ(alina.Eval("return document.querySelector('[data-testid=sync-card]').dataset.route ?? null;"), route);
  EXPECT_NE(alina.Text("[data-testid=sync-card]").find("Канал: " + routeText), std::string::npos) << alina.Text("[data-testid=sync-card]");
  // The fingerprint her launcher computes over her copy is his.
  ASSERT_TRUE(alina.WaitShown("[data-testid=sync-fingerprint]", kInstall));
  EXPECT_EQ(alina.Text("[data-testid=sync-fingerprint]"), fingerprint);
  EXPECT_EQ(alina.Eval("return document.querySelector('[data-testid=sync-same]').dataset.same;"), "true");
  EXPECT_NE(alina.Text("[data-testid=sync-same]").find("Сборка совпадает с версией друга"), std::string::npos);
  alina.Screenshot("alina-synced");
  boris.Screenshot("boris-gave");

  // Her copy on disk, in the folder her launcher keeps it in.
  const auto local = alina.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ")).dir;");
  ASSERT_TRUE(local.is_string()) << local.dump();
  const std::string dir = local.get<std::string>();
  EXPECT_NE(dir, hostDir);
  for (const auto& [path, bytes] : files) {
    std::ifstream in(dir + "/" + path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << path;
  }
}

TEST_F(FriendsTogether, APackAFriendAllowsArrivesWithHisFingerprintAndBytes) { AllowedPackArrives("direct", "напрямую от друга"); }

TEST_F(FriendsTogether, APackAFriendAllowsComesThroughTheRelayWhenHisLauncherHasNoLANAddress) {
  AllowedPackArrives("relay", "через ретранслятор");
}

// The friend is asked wherever he is in his launcher: on his mods page the
// question comes, and his «Разрешить» there completes her sync.
TEST_F(FriendsTogether, APackRequestReachesTheFriendOnHisModsPageAndHisAllowCompletesTheSync) {
  AllowedPackArrives("relay", "через ретранслятор", "mods");
}

// boris plays his pack from his library: the game the world serves runs as
// a real JVM, and what it does reaches alina's list through his launcher
// alone. In a world he plays his pack's version; once he opens the world to
// the network his launcher shares it, alina's game joins it through the
// relay, and his change of who may join leaves his world in her list; when
// he stops the game he is back in the launcher.
TEST_F(FriendsTogether, AFriendsPackLaunchLeadsHisPresenceAndHisOpenedWorldIsJoined) {
  StartWorld({"--public"});
  auto& boris = OpenAs("boris", "boris", 2);
  ASSERT_TRUE(boris.ok());
  const auto made = boris.Eval("return await window.go.modpacks.Service.Create({name: 'Техно', minecraftVersion: '1.20.1'});", kInstall);
  ASSERT_TRUE(made.is_object()) << made.dump();
  const std::string dir = made["dir"].get<std::string>();
  auto& alina = OpenAs("", "alina", 1, {"KESTROVA_P2P_TRANSPORTS=relay"});
  ASSERT_TRUE(alina.ok());
  ASSERT_TRUE(alina.WaitShown(Row("boris")));
  EXPECT_EQ(Presence(alina, "boris"), "online");

  boris.Click("[data-testid=nav-library]");
  ASSERT_TRUE(boris.WaitShown("[data-testid=library-pack] [data-testid=library-play]"));
  boris.Click("[data-testid=library-pack] [data-testid=library-play]");
  ASSERT_TRUE(boris.WaitFor("document.querySelector('[data-testid=game-bar]')?.dataset.state === 'running'", "his game", kInstall))
      << boris.Text("[data-testid=game-bar]");
  boris.Click("[data-testid=nav-friends]");
  ASSERT_TRUE(boris.WaitShown("[data-testid=friends-page]"));

  const std::string playing = "document.querySelector('" + Row("boris") + "')?.dataset.presence === 'playing'";
  InTheGame(dir, "Мир Бориса\n");
  ASSERT_TRUE(alina.WaitFor(playing, "boris in his world"));
  EXPECT_NE(alina.Text(Row("boris")).find("Техно v1.0.0 · 1.20.1"), std::string::npos) << alina.Text(Row("boris"));
  EXPECT_EQ(alina.Count(Row("boris") + " [data-testid=friend-join]"), 0) << "a world not open to the network has no way in";
  alina.Screenshot("alina-sees-boris-play");

  InTheGame(dir, "Мир Бориса\n" + std::to_string(GameServer()) + "\n");
  ASSERT_TRUE(boris.WaitShown("[data-testid=play-host]"));
  EXPECT_EQ(boris.Text("[data-testid=play-host-world]"), "Мир Бориса");
  ASSERT_TRUE(alina.WaitShown(Row("boris") + " [data-testid=friend-join]"));
  EXPECT_TRUE(alina.WaitText(Row("boris"), "Мир Бориса"));
  boris.Screenshot("boris-shares");

  // Everyone may join now: the presence his launcher sends with it still
  // names his pack, version and world, and so does her list.
  alina.Eval("window.__frames = []; window.runtime.EventsOn('velkapi:ws:event', e => window.__frames.push(e.data)); return true;");
  boris.SetValue("[data-testid=play-host-access]", "all");
  boris.Click("[data-testid=play-host-save]");
  ASSERT_TRUE(boris.WaitText("[data-testid=toast-success]", "Настройки мира сохранены"));
  ASSERT_TRUE(boris.WaitText("[data-testid=play-host-access-now]", "Все"));
  ASSERT_TRUE(alina.WaitFor("window.__frames.some(f => f?.type === 'friend_playin_updated' && f.data?.play_in?.can_connect === 'all')",
                            "his presence with the new choice"));
  EXPECT_EQ(Presence(alina, "boris"), "playing");
  const auto row = alina.Text(Row("boris"));
  EXPECT_NE(row.find("Техно v1.0.0 · 1.20.1"), std::string::npos) << row;
  EXPECT_NE(row.find("Мир Бориса"), std::string::npos) << row;

  alina.Click(Row("boris") + " [data-testid=friend-join]");
  ASSERT_TRUE(alina.WaitFor("document.querySelector('[data-testid=play-join]')?.dataset.state === 'ready'", "the join proxy"));
  ASSERT_TRUE(PlayAt(alina, "[data-testid=play-address]").is_object());
  ASSERT_TRUE(alina.WaitFor("document.querySelector('[data-testid=play-join]')?.dataset.transport === 'relay'", "the route"));
  alina.Screenshot("alina-played");
  alina.Click("[data-testid=play-leave]");
  ASSERT_TRUE(alina.WaitGone("[data-testid=play-join]"));

  boris.Click("[data-testid=nav-library]");
  ASSERT_TRUE(boris.WaitShown("[data-testid=game-stop]"));
  boris.Click("[data-testid=game-stop]");
  ASSERT_TRUE(boris.WaitGone("[data-testid=game-bar]"));
  ASSERT_TRUE(alina.WaitFor("document.querySelector('" + Row("boris") + "')?.dataset.presence === 'online'", "boris back"));
  EXPECT_NE(alina.Text(Row("boris")).find("В лаунчере"), std::string::npos) << alina.Text(Row("boris"));
  EXPECT_EQ(alina.Count(Row("boris") + " [data-testid=friend-join]"), 0);
  alina.Screenshot("alina-boris-back");
}

}  // namespace
}  // namespace kx::e2e
