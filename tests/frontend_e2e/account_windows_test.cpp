// One account in every window: a chat window open beside the main one
// follows a sign-out and a sign-in made there, and a sign-out made in the
// chat window reaches the main window. What alina's windows kept (her
// store folder, the message she queued) never meets boris's session.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/json.h"
#include "frontend_e2e/support/page.h"

// Its own namespace: the page tests are compiled as one unit.
namespace kx::e2e::account_windows {
namespace {

namespace fs = std::filesystem;

std::string q(const std::string& testId) { return "[data-testid=\"" + testId + "\"]"; }
const std::string kAlinasChat = "[data-testid=chat-window][data-conversation=\"1\"] [data-testid=messenger-message]";

class AccountWindows : public PageTest {
 protected:
  // alina's conversation with boris, open in the main window.
  Launcher& OpenAsAlina() {
    StartWorld();
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-messenger]");
    EXPECT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
    app.Click("[data-testid=messenger-conv-1]");
    EXPECT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"] [data-testid=messenger-message]"));
    return app;
  }

  // The conversation popped out into a chat window.
  Launcher& PopOut(Launcher& app) {
    app.Click("[data-testid=messenger-popout]");
    EXPECT_TRUE(app.WaitShown("[data-testid=messenger-popped]"));
    chat_ = app.ChildWindow("chat");
    if (chat_->ok()) EXPECT_TRUE(chat_->WaitShown(kAlinasChat));
    return *chat_;
  }

  void WaitSignIn(Launcher& app) {
    ASSERT_TRUE(app.WaitShown(q("signin")));
    ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=shell]').dataset.area === 'signin'", "the sign-in area"));
  }

  // Every file of an account's messenger folder, with its size and change time.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> Folder(int uid) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    const fs::path root = fs::path(dataDir()) / "Messenger" / std::to_string(uid);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out[it->path().string()] = {it->file_size(), it->last_write_time()};
    return out;
  }

  void TearDown() override {
    if (chat_ && chat_->ok() && chat_->QA("GET", "/health", "", 2s).value("ok", false)) {
      chat_->QA("POST", "/quit");
      chat_->WaitClosed();
    }
    PageTest::TearDown();
  }

  std::unique_ptr<Launcher> chat_;
};

TEST_F(AccountWindows, AChatWindowFollowsASignOutAndASignInInTheMainWindow) {
  auto& app = OpenAsAlina();
  ASSERT_TRUE(app.ok());
  // alina's messages to boris go nowhere for now: the one she writes waits.
  auto f = world().Call("POST", "/_world/faults",
                        json::Value{{"method", "POST"}, {"path", "/api/msg/conversations/"}, {"kind", "drop"}, {"user", 1}, {"times", 0}}
                            .dump());
  ASSERT_EQ(f.status, 200) << f.body;
  app.Type("[data-testid=messenger-input]", "только для Бориса от Алины");
  app.Press("[data-testid=messenger-input]", "Enter");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=messenger-pending][data-state=queued]').length === 1", "the message queued"));
  app.Screenshot("alina-queued");

  auto& chat = PopOut(app);
  ASSERT_TRUE(chat.ok());
  chat.Screenshot("alina-chat-window");

  // alina signs out in the main window: the chat window showed her
  // conversation, and it goes with her session.
  app.Click(q("account-menu"));
  ASSERT_TRUE(app.WaitShown(q("account-menu-popup")));
  app.Click(q("account-menu-signout"));
  ASSERT_TRUE(app.WaitShown(q("account-signout-dialog")));
  app.Click(q("account-signout-confirm"));
  WaitSignIn(app);
  ASSERT_TRUE(chat.WaitClosed()) << "the chat window still shows alina's conversation\n" << app.log().Tail(40);
  app.Screenshot("alina-signed-out");
  const auto alinas = Folder(1);
  ASSERT_FALSE(alinas.empty()) << "alina's store was never opened";

  // boris signs in there and reads his chats.
  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  app.Click(q("signin-tab-login"));
  ASSERT_TRUE(app.WaitShown(q("signin-login-form")));
  app.Type(q("signin-login-input"), "boris@devworld.test");
  app.Type(q("signin-password-input"), "devworld-2");
  app.Click(q("signin-login-submit"));
  ASSERT_TRUE(app.WaitText(q("account-menu-name"), "boris"));
  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"] [data-testid=messenger-message]"));
  // His store is the one written now, and the outbox has had its flush.
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=messenger-pending]').length === 0", "boris's outbox empty"));
  app.Screenshot("boris-signed-in");
  EXPECT_FALSE(Folder(2).empty()) << "boris's store was never opened";
  EXPECT_EQ(Folder(1), alinas) << "something was written into alina's store folder after she left";

  // boris's messenger is live, so his outbox has had its flush.
  ASSERT_TRUE(world().Call("GET", "/_world/health?kind=launcher&wait_online=2").json()["online"].dump().find('2') != std::string::npos);
  EXPECT_EQ(app.Text("[data-testid=messenger-conversation]").find("только для Бориса от Алины"), std::string::npos);

  // Back in alina's session her message goes out, as hers; it never went
  // out under boris's token.
  app.Click(q("account-menu"));
  ASSERT_TRUE(app.WaitShown(q("account-menu-popup")));
  app.Click(q("account-menu-signout"));
  ASSERT_TRUE(app.WaitShown(q("account-signout-dialog")));
  app.Click(q("account-signout-confirm"));
  WaitSignIn(app);
  app.Click(q("signin-tab-login"));
  ASSERT_TRUE(app.WaitShown(q("signin-login-form")));
  app.Type(q("signin-login-input"), "alina@devworld.test");
  app.Type(q("signin-password-input"), "devworld-1");
  app.Click(q("signin-login-submit"));
  ASSERT_TRUE(app.WaitText(q("account-menu-name"), "alina"));
  auto posts = [&](int user) {
    int n = 0;
    for (const auto& r : world().Call("GET", "/_world/requests?path=/api/msg/conversations/1/messages").json())
      if (r.value("method", "") == "POST" && r.value("user", 0) == user && r.value("status", 0) == 200) ++n;
    return n;
  };
  // Her outbox flushes once her messenger connects; the world has no wait
  // for a request, so its log is looked at until the minute is up.
  for (int i = 0; i < 600 && posts(1) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(posts(1), 1) << "alina's queued message did not go out in her session";
  EXPECT_EQ(posts(2), 0) << "a message went out under boris's token";
  app.Screenshot("alina-again");
}

TEST_F(AccountWindows, ASignOutInAChatWindowReachesTheMainWindow) {
  auto& app = OpenAsAlina();
  ASSERT_TRUE(app.ok());
  auto& chat = PopOut(app);
  ASSERT_TRUE(chat.ok());
  // The chat window's own sign-out, as its page makes it. The window goes
  // with the session, maybe before the call's answer reaches the page: the
  // call is not waited for.
  chat.Eval("window.go.auth.Service.Logout().catch(() => {}); return true;");
  ASSERT_TRUE(chat.WaitClosed()) << "the chat window stayed on alina's conversation\n" << app.log().Tail(40);
  WaitSignIn(app);
  app.Screenshot("main-window-signed-out-from-the-chat-window");
}

}  // namespace
}  // namespace kx::e2e::account_windows
