// The sign-in page, the account menu and the profile page against the
// development world: an account registered in the page signs in, out and
// in again, and outlives a restart; the service's refusals show at their
// fields; pictures dropped on the profile page reach the world's store as
// they were; and no password or token is left anywhere the page or the
// launcher writes, apart from the session store itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

#include "core/files.h"
#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "support/shell.h"

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;

constexpr const char* kEmail = "novichok@devworld.test";
constexpr const char* kNick = "novichok";
constexpr const char* kPassword = "Pa55-novichok-secret";

std::string q(const std::string& testId) { return "[data-testid=\"" + testId + "\"]"; }

class Accounts : public PageTest {
 protected:
  void waitSignIn(Launcher& app) {
    ASSERT_TRUE(app.WaitShown(q("signin")));
    ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=shell]').dataset.area === 'signin'", "the sign-in area"));
  }

  void waitSignedInAs(Launcher& app, const std::string& nick) {
    ASSERT_TRUE(app.WaitText(q("account-menu-name"), nick));
    ASSERT_TRUE(app.WaitGone(q("signin")));
  }

  void signOut(Launcher& app) {
    app.Click(q("account-menu"));
    ASSERT_TRUE(app.WaitShown(q("account-menu-popup")));
    app.Screenshot("menu-open");
    app.Click(q("account-menu-signout"));
    ASSERT_TRUE(app.WaitShown(q("account-signout-dialog")));
    // What leaves with the session is said before it leaves.
    EXPECT_NE(app.Text(q("account-signout-dialog")).find("Сборки, миры, настройки"), std::string::npos);
    app.Screenshot("sign-out-asked");
    app.Click(q("account-signout-confirm"));
    waitSignIn(app);
  }

  void login(Launcher& app, const std::string& who, const std::string& password) {
    app.Click(q("signin-tab-login"));
    ASSERT_TRUE(app.WaitShown(q("signin-login-form")));
    app.Type(q("signin-login-input"), who);
    app.Type(q("signin-password-input"), password);
    app.Click(q("signin-login-submit"));
  }

  // Every secret the run handed out: the passwords typed, every token the
  // world issued and the tokens a session store file holds.
  std::vector<std::string> secrets(const std::vector<std::string>& passwords) {
    std::vector<std::string> out = passwords;
    const auto issued = world().Call("GET", "/_world/secrets").json();
    EXPECT_TRUE(issued.is_array());
    if (issued.is_array())
      for (const auto& t : issued) out.push_back(t.get<std::string>());
    for (const auto& p : fs::recursive_directory_iterator(dataDir())) {
      if (!p.is_regular_file() || p.path().filename() != "session_store.json") continue;
      const auto doc = json::Value::parse(Slurp(p.path()), nullptr, false);
      collectStrings(doc, out);
    }
    return out;
  }

  static void collectStrings(const json::Value& v, std::vector<std::string>& out) {
    if (v.is_string()) {
      // Tokens are long; short values (names, flags, times) are not secrets.
      if (v.get<std::string>().size() >= 16) out.push_back(v.get<std::string>());
      // A split entry may hold a JSON document of its own.
      const auto inner = json::Value::parse(v.get<std::string>(), nullptr, false);
      if (inner.is_object() || inner.is_array()) collectStrings(inner, out);
      return;
    }
    if (v.is_object() || v.is_array())
      for (const auto& x : v) collectStrings(x, out);
  }

  // Besides the places given: the launcher's output, every file under its
  // data and instances folders but the session store (the UI memory and the
  // request cache among them) and a file the test wrote, the day traces,
  // the page's local and session storage and its document.
  void expectNoSecretLeft(Launcher& app, const std::vector<std::string>& found,
                          std::vector<std::pair<std::string, std::string>> places = {},
                          const std::string& testsOwnFile = "") {
    ASSERT_FALSE(found.empty());
    places.emplace_back("launcher output", app.log().All());
    places.emplace_back("world log", world().log().All());
    for (const auto& dir : {dataDir(), instancesDir()}) {
      if (!fs::is_directory(dir)) continue;
      for (const auto& p : fs::recursive_directory_iterator(dir)) {
        if (!p.is_regular_file() || p.path().filename() == "session_store.json") continue;
        if (!testsOwnFile.empty() && p.path().filename() == testsOwnFile) continue;
        places.emplace_back(p.path().string(), Slurp(p.path()));
      }
    }
    // The day traces (the sign-in's among them) beside the executable.
    const std::string traces = kx::testing::BinaryDir() + "/logs";
    if (fs::is_directory(traces))
      for (const auto& p : fs::directory_iterator(traces))
        if (p.is_regular_file()) places.emplace_back(p.path().string(), Slurp(p.path()));
    auto page = app.Eval(
        "const all = (s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)).join('\\n');"
        "return all(localStorage) + '\\n' + all(sessionStorage) + '\\n' + document.documentElement.outerHTML;");
    places.emplace_back("page storage and document", page.is_string() ? page.get<std::string>() : "");
    for (const auto& s : found)
      for (const auto& [where, text] : places)
        EXPECT_EQ(text.find(s), std::string::npos) << "a secret (" << s.substr(0, 6) << "…) is in " << where;
  }
};

TEST_F(Accounts, ARegisteredAccountSignsInOutAndOutlivesARestart) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  waitSignIn(app);
  app.Screenshot("first-start");

  app.Click(q("signin-tab-register"));
  ASSERT_TRUE(app.WaitShown(q("signin-register-form")));
  app.Type(q("signin-email-input"), kEmail);
  app.Type(q("signin-username-input"), kNick);
  app.Type(q("signin-new-password-input"), kPassword);
  app.Type(q("signin-repeat-input"), kPassword);
  app.Screenshot("register-filled");
  app.Click(q("signin-register-submit"));
  waitSignedInAs(app, kNick);
  app.Screenshot("registered");

  // The menu names the account and its kind.
  app.Click(q("account-menu"));
  ASSERT_TRUE(app.WaitShown(q("account-menu-popup")));
  EXPECT_EQ(app.Text(q("account-menu-kind")), "Аккаунт Kestrova");
  EXPECT_EQ(app.Eval("return kx.find('[data-testid=account-menu-official]').dataset.state;"), "none");
  app.Click(q("account-menu"));
  ASSERT_TRUE(app.WaitGone(q("account-menu-popup")));

  signOut(app);
  app.Screenshot("signed-out");

  login(app, kEmail, kPassword);
  waitSignedInAs(app, kNick);
  const auto found = secrets({kPassword});

  // A new start finds the session where the last one left it.
  auto& again = Launch();
  ASSERT_TRUE(again.ok());
  waitSignedInAs(again, kNick);
  again.Screenshot("restarted-signed-in");

  signOut(again);
  expectNoSecretLeft(again, found);

  // Signed out stays signed out across a start.
  auto& third = Launch();
  ASSERT_TRUE(third.ok());
  waitSignIn(third);
  expectNoSecretLeft(third, found);
}

// A session begun or ended behind the page's back (the control server
// stands in for a tray action or a deep link) reaches the page in place,
// in the document it had.
TEST_F(Accounts, ASignInAndASignOutMadeOutsideThePageAreFollowedInPlace) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  waitSignIn(app);
  app.Eval("window.__kxSameDocument = true; return null;");
  app.Screenshot("signed-out");

  const auto in = app.QAOk("POST", "/auth/login",
                           json::Value{{"email", "alina@devworld.test"}, {"password", "devworld-1"}}.dump());
  ASSERT_TRUE(in.is_object() && in.value("ok", false)) << in.dump();
  waitSignedInAs(app, "alina");
  app.Screenshot("signed-in-from-outside");

  app.QAOk("POST", "/auth/logout");
  waitSignIn(app);
  ASSERT_TRUE(app.WaitShown(q("account-menu-signin"))) << "the title bar still names the account that left";
  EXPECT_EQ(app.Eval("return window.__kxSameDocument === true;"), true) << "the page was loaded anew";
  app.Screenshot("signed-out-from-outside");
}

TEST_F(Accounts, TheServiceRefusalsShowAtTheirFields) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  waitSignIn(app);

  // The page's own checks send nothing.
  app.Click(q("signin-tab-register"));
  ASSERT_TRUE(app.WaitShown(q("signin-register-form")));
  app.Type(q("signin-email-input"), "не-почта");
  app.Type(q("signin-username-input"), "ab");
  app.Type(q("signin-new-password-input"), "short");
  app.Type(q("signin-repeat-input"), "other");
  app.Click(q("signin-register-submit"));
  ASSERT_TRUE(app.WaitText(q("signin-email-error"), "Почта выглядит неверно"));
  EXPECT_EQ(app.Text(q("signin-username-error")), "Ник — от 3 до 16 символов");
  EXPECT_EQ(app.Text(q("signin-new-password-error")), "Пароль — не короче 8 символов");
  EXPECT_EQ(app.Text(q("signin-repeat-error")), "Пароли не совпадают");
  app.Screenshot("register-checked-in-page");
  EXPECT_EQ(world().Call("GET", "/_world/requests").body.find("/user/registration"), std::string::npos);

  // A nickname someone has: the service's word, at the nickname.
  app.Type(q("signin-email-input"), "someone-new@devworld.test");
  app.Type(q("signin-username-input"), "boris");
  app.Type(q("signin-new-password-input"), kPassword);
  app.Type(q("signin-repeat-input"), kPassword);
  app.Click(q("signin-register-submit"));
  ASSERT_TRUE(app.WaitText(q("signin-username-error"), "Пользователь уже существует"));
  EXPECT_EQ(app.Text(q("signin-username-error")), "Пользователь уже существует");
  app.Screenshot("nickname-taken");

  // A wrong password: the service's word, at the password, which is emptied.
  login(app, "alina@devworld.test", "not-her-password");
  ASSERT_TRUE(app.WaitText(q("signin-password-error"), "Неверный логин или пароль"));
  EXPECT_EQ(app.Text(q("signin-password-error")), "Неверный логин или пароль") << "the server's message, not its reply";
  EXPECT_EQ(app.Eval("return kx.find('[data-testid=signin-password-input]').value;"), "");
  app.Screenshot("wrong-password");

  login(app, "alina@devworld.test", "devworld-1");
  waitSignedInAs(app, "alina");
  expectNoSecretLeft(app, secrets({kPassword, "not-her-password", "devworld-1"}));
}

// This build carries no Microsoft application id, so the chain stops before
// the browser: the page shows the service's classified text, its code, and
// a way to try again that runs the sign-in anew.
TEST_F(Accounts, AFailedMicrosoftSignInShowsItsTextAndOffersARetry) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  waitSignIn(app);
  EXPECT_EQ(app.Text(q("signin-microsoft")), "Войти через Microsoft");
  app.Click(q("signin-microsoft"));
  ASSERT_TRUE(app.WaitShown(q("signin-microsoft-error")));
  EXPECT_EQ(app.Eval("return kx.find('[data-testid=signin-microsoft-error]').dataset.code;"), "unknown");
  EXPECT_NE(app.Text(q("signin-microsoft-error")).find("Не удалось войти с помощью Microsoft"), std::string::npos);
  EXPECT_EQ(app.Text(q("signin-microsoft")), "Попробовать снова");
  app.Screenshot("microsoft-failed");

  const auto before = world().Call("GET", "/_world/requests").body;
  app.Click(q("signin-microsoft"));
  ASSERT_TRUE(app.WaitShown(q("signin-microsoft-error")));
  EXPECT_EQ(app.Text(q("signin-microsoft")), "Попробовать снова");
  // Nothing reached the maker's sign-in without a Minecraft token.
  EXPECT_EQ(world().Call("GET", "/_world/requests").body.find("/user/auth"), std::string::npos) << before;
}

// The whole official chain against the world's fakes of Microsoft, Xbox
// Live, XSTS and the Minecraft services: an "xdg-open" first on PATH plays
// the system browser, fetching the authorize address's consent page and
// following the answer the test chose to the launcher's loopback page.
TEST_F(Accounts, AMicrosoftSignInRunsTheChainToASignedInAccountAndARefusalShowsItsText) {
  StartWorld({"--public"});
  const json::Value& ms = world().info()["microsoft"];
  ASSERT_TRUE(ms.is_object() && ms.contains("login")) << world().info().dump();
  const std::string bin = tmp() / "browser", answer = tmp() / "browser/answer";
  fs::create_directories(bin);
  {
    std::ofstream(bin + "/xdg-open") << R"sh(#!/bin/sh
choice=$(cat "$KX_E2E_CONSENT_ANSWER")
page=$(curl -sS "$1") || exit 1
next=$(printf '%s' "$page" | grep -o "id=\"$choice\" href=\"[^\"]*\"" | sed -e 's/.*href="//' -e 's/"$//' -e 's/&amp;/\&/g')
exec curl -sS -L -o /dev/null "$next"
)sh";
  }
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  LaunchOptions opts{.env = {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "KX_E2E_CONSENT_ANSWER=" + answer,
                             "KESTROVA_QA_MICROSOFT_LOGIN_URL=" + ms["login"].get<std::string>(),
                             "KESTROVA_QA_XBOX_USER_URL=" + ms["xbox_user"].get<std::string>(),
                             "KESTROVA_QA_XSTS_URL=" + ms["xsts"].get<std::string>(),
                             "KESTROVA_QA_MINECRAFT_SERVICES_URL=" + ms["minecraft"].get<std::string>(),
                             "KESTROVA_QA_MICROSOFT_GRAPH_URL=" + ms["graph"].get<std::string>(),
                             "KESTROVA_QA_MICROSOFT_CLIENT_ID=00000000-0000-4000-8000-0000000e2e00"}};
  auto& app = Launch(opts);
  ASSERT_TRUE(app.ok());
  waitSignIn(app);

  // The player says no on Microsoft's page: its word comes back through
  // the loopback page, and no token is asked for.
  ASSERT_TRUE(kx::WriteFile(answer, "deny"));
  app.Click(q("signin-microsoft"));
  ASSERT_TRUE(app.WaitShown(q("signin-microsoft-error")));
  EXPECT_EQ(app.Eval("return kx.find('[data-testid=signin-microsoft-error]').dataset.code;"), "cancelled");
  EXPECT_EQ(app.Text(q("signin-microsoft-error")), "Вход в браузере отменён");
  EXPECT_EQ(app.Text(q("signin-microsoft")), "Попробовать снова");
  app.Screenshot("microsoft-refused");
  const std::string refused = world().Call("GET", "/_world/requests?path=/ms/").body;
  EXPECT_NE(refused.find("/oauth2/v2.0/authorize/answer"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("/oauth2/v2.0/token"), std::string::npos) << refused;

  // Yes this time: the code, the chain, the maker's sign-in with the
  // Minecraft token, and the account menu names the linked account.
  ASSERT_TRUE(kx::WriteFile(answer, "accept"));
  app.Click(q("signin-microsoft"));
  waitSignedInAs(app, "alina");
  app.Screenshot("microsoft-signed-in");
  const auto chain = world().Call("GET", "/_world/requests").json();
  std::vector<std::string> paths;
  for (const auto& r : chain)
    if (r["status"] == 200) paths.push_back(r["path"].get<std::string>());
  for (const char* want : {"/ms/login/consumers/oauth2/v2.0/token", "/ms/xbox/user/authenticate",
                           "/ms/xsts/xsts/authorize", "/ms/minecraft/authentication/login_with_xbox",
                           "/ms/minecraft/entitlements/mcstore", "/ms/minecraft/minecraft/profile", "/user/auth"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want << " was not answered";
  app.Click(q("account-menu"));
  ASSERT_TRUE(app.WaitShown(q("account-menu-popup")));
  EXPECT_EQ(app.Text(q("account-menu-kind")), "Аккаунт Kestrova + Microsoft");
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=account-menu-official]').dataset.state === 'ok'",
                          "the official account usable"));
  app.Screenshot("microsoft-menu");
  app.Click(q("account-menu"));
  ASSERT_TRUE(app.WaitGone(q("account-menu-popup")));

  // The tokens of the whole chain (the code, Microsoft's, Xbox Live's,
  // XSTS's, the Minecraft token and the maker's) stay in the secret store.
  expectNoSecretLeft(app, secrets({}));
}

// The built launcher through a sign-in typed in the page, a shared socket
// whose server echoes the client's headers and tokens back, and a game that
// crashes with a report naming its tokens, the crash view and the
// diagnostic archive made: nothing it wrote (files, traces, its own output,
// the archive's entries, the page) holds the password or a token the world
// gave it.
TEST_F(Accounts, NothingTheLauncherWritesThroughASignInAnEchoAndACrashHoldsASecret) {
  StartWorld({"--public"});
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  waitSignIn(app);
  login(app, "alina@devworld.test", "devworld-1");
  waitSignedInAs(app, "alina");
  const auto found = secrets({"devworld-1"});
  ASSERT_GT(found.size(), 1u) << "the world issued the session's tokens";

  // The server echoes what the client sent it: its request headers and the
  // tokens, as fields and inside text, on the launcher's shared socket.
  ASSERT_TRUE(world().log().WaitFor("GET /api/ws 101", kWait)) << "the launcher's realtime socket";
  const std::string echoType = "echo_" + std::to_string(::getpid());
  json::Value headers = json::Value::object(), tokens = json::Value::array();
  std::string request = "GET /api/ws HTTP/1.1\r\n";
  for (size_t i = 1; i < found.size(); ++i) {
    tokens.push_back(found[i]);
    request += "Authorization: Bearer " + found[i] + "\r\n";
  }
  headers["Authorization"] = "Bearer " + found[1];
  headers["Cookie"] = "kx_session=" + found.back();
  const json::Value frame = {{"type", echoType},
                             {"data", {{"headers", headers}, {"request", request}, {"Access_Token", found[1]},
                                       {"seen", {{"refresh_token", found.back()}, {"tokens", tokens}}}}}};
  // The socket is the world's once its handshake ends, a moment after the
  // line; one the launcher is replacing (a renewal after the sign-in makes
  // it connect again) takes the frame and closes, so the push goes again
  // until the launcher's trace shows it.
  const std::string traces = kx::testing::BinaryDir() + "/logs";
  const auto traced = [&] {
    std::string all;
    for (const auto& p : fs::directory_iterator(traces))
      if (p.path().filename().string().starts_with("p2p-trace-")) all += Slurp(p.path());
    return all;
  };
  bool echoed = false;
  for (const auto until = std::chrono::steady_clock::now() + kWait; !echoed && std::chrono::steady_clock::now() < until;) {
    const int sent =
        world().Call("POST", "/_world/push", json::Value{{"user_id", 1}, {"frame", frame}}.dump()).json().value("sent", 0);
    for (int i = 0; sent > 0 && i < 40 && !echoed; ++i) {
      echoed = traced().find("type=" + echoType) != std::string::npos;
      if (!echoed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(echoed) << "the echo reached the shared socket's trace";

  // A game whose crash report names the tokens the launch holds (the
  // maker's launcher and refresh tokens; the game's own token is renewed on
  // the way) in words no pattern knows.
  auto pack = app.Eval("return await window.go.modpacks.Service.Create({name: 'Секреты', minecraftVersion: '1.20.1'});",
                       std::chrono::milliseconds(240000));
  ASSERT_TRUE(pack.is_object()) << pack.dump();
  const std::string dir = pack.value("dir", "");
  ASSERT_TRUE(fs::is_directory(dir)) << pack.dump();
  {
    // The newest of each kind: one a renewal replaced is no longer the
    // launch's to know (and no longer valid).
    // The world's tokens are "dw-<kind>-<user>-<serial>-<random>".
    const auto serial = [](const std::string& t) {
      const auto a = t.find('-', t.find('-', 3) + 1);
      return a == std::string::npos ? 0L : std::atol(t.c_str() + a + 1);
    };
    std::string launcherToken, refreshToken;
    for (const auto& t : secrets({})) {
      for (auto [kind, newest] : {std::pair{"dw-launcher-", &launcherToken}, std::pair{"dw-refresh-", &refreshToken}})
        if (t.starts_with(kind) && (newest->empty() || serial(t) > serial(*newest))) *newest = t;
    }
    std::ofstream crash(dir + "/devworld-crash.txt");
    crash << "[Render thread/ERROR]: Unreported exception thrown!\n";
    for (const auto& t : {launcherToken, refreshToken})
      if (!t.empty()) crash << "java.lang.IllegalStateException: token " << t << "\n";
  }
  // The library reads its packs each time it opens.
  app.Click("[data-testid=nav-settings]");
  ASSERT_TRUE(app.WaitShown("[data-testid=settings-page]"));
  app.Click("[data-testid=nav-library]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-pack] [data-testid=library-play]"));
  app.Click("[data-testid=library-pack] [data-testid=library-play]");
  ASSERT_TRUE(app.WaitShown("[data-testid=crash-dialog]", std::chrono::milliseconds(240000)));
  EXPECT_NE(app.Text("[data-testid=crash-log]").find("token [REDACTED]"), std::string::npos)
      << app.Text("[data-testid=crash-log]");
  app.Click("[data-testid=crash-dialog] [data-testid=crash-archive]");
  ASSERT_TRUE(app.WaitShown("[data-testid=crash-archive-path]"));
  app.Screenshot("crash-archived");
  const std::string shown = app.Text("[data-testid=crash-archive-path]");
  ASSERT_NE(shown.find('/'), std::string::npos) << shown;
  const std::string archive = shown.substr(shown.find('/'));
  const std::string entries = kx::testing::ShellOutput("unzip -p '" + archive + "'");
  EXPECT_NE(entries.find("token [REDACTED]"), std::string::npos) << "the archive holds the masked crash lines";

  expectNoSecretLeft(app, found, {{"the diagnostic archive's entries", entries}, {"the crash view", app.Text("[data-testid=crash-log]")}},
                     "devworld-crash.txt");
}

TEST_F(Accounts, AnAvatarAndASkinFromFilesReachTheWorldAsTheyWere) {
  StartWorld();
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  waitSignedInAs(app, "alina");
  app.Click(q("account-menu"));
  app.Click(q("account-menu-profile"));
  ASSERT_TRUE(app.WaitShown(q("profile-page")));
  ASSERT_TRUE(app.WaitShown(q("profile-skin-none")));
  app.Screenshot("profile");

  // A small square picture left unframed goes up unchanged.
  const std::string avatar = app.DrawnPNG(120, 120);
  app.Drop(q("profile-avatar-drop"), {{"me.png", avatar, "image/png"}});
  ASSERT_TRUE(app.WaitShown(q("profile-avatar-crop")));
  app.Screenshot("avatar-framing");
  app.Click(q("profile-avatar-send"));
  ASSERT_TRUE(app.WaitFor("(kx.find('[data-testid=profile-avatar-image]') || {}).src?.includes('/files/uploaded/avatar/1.png')",
                          "the uploaded avatar in the page"));
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=profile-avatar-image]').complete && "
                          "kx.find('[data-testid=profile-avatar-image]').naturalWidth === 120",
                          "the uploaded avatar loaded"));
  EXPECT_EQ(world().Call("GET", "/files/uploaded/avatar/1.png").body, avatar);

  // A framed picture goes up as the square the player chose.
  const std::string wide = app.DrawnPNG(400, 200);
  app.Drop(q("profile-avatar-drop"), {{"wide.png", wide, "image/png"}});
  ASSERT_TRUE(app.WaitShown(q("profile-avatar-crop")));
  app.SetValue(q("profile-avatar-zoom"), "2");
  app.Screenshot("avatar-zoomed");
  app.Click(q("profile-avatar-send"));
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=profile-avatar-image]')?.naturalWidth === 256", "the framed avatar"));
  const std::string framed = world().Call("GET", "/files/uploaded/avatar/1.png").body;
  EXPECT_NE(framed, wide);
  EXPECT_EQ(framed.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // A picture that is no skin is refused in the page.
  app.Drop(q("profile-skin-drop"), {{"big.png", wide, "image/png"}});
  ASSERT_TRUE(app.WaitText(q("profile-skin-error"), "Скин должен быть PNG 64×64 или 64×32"));

  const std::string skin = app.DrawnPNG(64, 64);
  app.Drop(q("profile-skin-drop"), {{"skin.png", skin, "image/png"}});
  app.Click(q("profile-skin-model-slim"));
  ASSERT_TRUE(app.WaitFor("!kx.find('[data-testid=profile-skin-send]').disabled", "a skin to send"));
  app.Click(q("profile-skin-send"));
  ASSERT_TRUE(app.WaitFor("(kx.find('[data-testid=profile-skin-preview]')?.dataset.src || '').includes('/files/uploaded/skin/')",
                          "the uploaded skin in the page"));
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=profile-skin-preview]').dataset.state !== 'loading'", "the skin drawn"));
  EXPECT_EQ(app.Eval("return kx.find('[data-testid=profile-skin-preview]').dataset.state;"), "drawn");
  app.Screenshot("skin-uploaded");
  const std::string url = app.Eval("return kx.find('[data-testid=profile-skin-preview]').dataset.src;").get<std::string>();
  EXPECT_EQ(world().Call("GET", url.substr(url.find("/files/"))).body, skin);
  EXPECT_TRUE(app.Eval("return kx.find('[data-testid=profile-skin-model-slim]').checked;").get<bool>());
}

}  // namespace
}  // namespace kx::e2e
