// The small windows' own controls, seen from the X server: a chat window
// kept above the others and resized, both remembered for the next one, and
// the notification card of a game invitation, whose buttons reach the main
// window.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "frontend_e2e/desktop.h"
#include "frontend_e2e/world_act.h"

// Its own namespace: the page tests are compiled as one unit.
namespace kx::e2e::windows_controls {
namespace {

// The top-level window of a process, once it is mapped.
std::string WindowOf(std::int64_t pid) {
  const auto ids = WindowsOf(pid);
  return ids.empty() ? "" : ids.front();
}

// X, Y, WIDTH, HEIGHT of a window as the X server has them.
std::map<std::string, int> Geometry(const std::string& win) {
  std::map<std::string, int> geo;
  for (auto line : strings::Split(DisplayTool("xdotool", {"getwindowgeometry", "--shell", win}), "\n"))
    if (auto eq = line.find('='); eq != std::string_view::npos)
      geo[std::string(line.substr(0, eq))] = std::atoi(std::string(line.substr(eq + 1)).c_str());
  return geo;
}

// The window's size from xwininfo, as "WxH".
std::string Size(const std::string& win) {
  const std::string info = DisplayTool("xwininfo", {"-id", win});
  std::smatch w, h;
  if (!std::regex_search(info, w, std::regex("Width: (\\d+)")) || !std::regex_search(info, h, std::regex("Height: (\\d+)"))) return "?";
  return w[1].str() + "x" + h[1].str();
}

constexpr const char* kAbove = "_NET_WM_STATE_ABOVE";
const std::string kPin = "[data-testid=chat-window-pin]";
const std::string kSize = "[data-testid=chat-window-size]";

class Windows : public PageTest {
 protected:
  Launcher& OpenAsAlina() {
    StartWorld();
    return Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  }

  // alina's conversation with boris popped out into a chat window.
  Launcher& PopOut(Launcher& app) {
    app.Click("[data-testid=messenger-popout]");
    EXPECT_TRUE(app.WaitShown("[data-testid=messenger-popped]"));
    chat_ = app.ChildWindow("chat");
    if (chat_->ok()) {
      EXPECT_TRUE(chat_->WaitShown("[data-testid=chat-window][data-conversation=\"1\"] [data-testid=messenger-message]"));
    }
    return *chat_;
  }

  // A chat window outlives the launcher's end (and would hold its output
  // open): one the test left open is closed first.
  void TearDown() override {
    if (chat_ && chat_->ok() && chat_->QA("GET", "/health").value("ok", false)) {
      chat_->QA("POST", "/quit");
      chat_->WaitClosed();
    }
    PageTest::TearDown();
  }

  static std::string ChatWindowOf(Launcher& chat) { return WindowOf(chat.QA("GET", "/health").value("pid", std::int64_t{0})); }

  // The page's own view of its size, which follows the window's.
  static bool WaitPageSize(Launcher& chat, int width, int height) {
    return chat.WaitFor("window.innerWidth === " + std::to_string(width) + " && window.innerHeight === " + std::to_string(height),
                        "the page at " + std::to_string(width) + "x" + std::to_string(height));
  }

  std::unique_ptr<Launcher> chat_;
};

TEST_F(Windows, AChatWindowKeptAboveAndEnlargedOpensSoAgainUntilThePlayerUndoesIt) {
  auto& app = OpenAsAlina();
  ASSERT_TRUE(app.ok());
  WindowManager wm;
  ASSERT_TRUE(wm.up());
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"] [data-testid=messenger-message]"));

  Launcher* chat = &PopOut(app);
  ASSERT_TRUE(chat->ok());
  // The first chat window is the one the main window calls "chat".
  EXPECT_TRUE(chat->WaitFor("document.querySelector('[data-testid=chat-window]').dataset.window === 'chat'", "the window's own id"));
  std::string win = ChatWindowOf(*chat);
  ASSERT_FALSE(win.empty());
  // Named after the conversation, the launcher's name once.
  {
    PropertySpy title(win, "_NET_WM_NAME");
    ASSERT_TRUE(title.WaitFor("boris")) << title.Last();
    EXPECT_NE(title.Last().find("= \"boris — Kestrova\""), std::string::npos) << title.Last();
  }
  {
    PropertySpy state(win, "_NET_WM_STATE");
    ASSERT_TRUE(state.WaitFor(kAbove, false)) << state.Last();
    // It opens at its least width, above the 460 it asks for.
    ASSERT_TRUE(WaitPageSize(*chat, 760, 640));
    EXPECT_EQ(Size(win), "760x640");
    EXPECT_EQ(chat->Eval("return document.querySelector('" + kPin + "').getAttribute('aria-pressed');"), "false");

    chat->Click(kPin);
    ASSERT_TRUE(state.WaitFor(kAbove)) << state.Last();
    EXPECT_EQ(chat->Eval("return document.querySelector('" + kPin + "').getAttribute('aria-pressed');"), "true");
    chat->Click(kSize);
    ASSERT_TRUE(WaitPageSize(*chat, 1080, 800));
    EXPECT_EQ(Size(win), "1080x800");
    EXPECT_EQ(chat->Eval("return document.querySelector('" + kSize + "').dataset.size;"), "expanded");
    chat->Screenshot("pinned-and-expanded");
  }

  // Back to the main window and out again: the new window opens as the
  // last one was left.
  chat->Click("[data-testid=chat-window-to-main]");
  ASSERT_TRUE(chat->WaitClosed());
  ASSERT_TRUE(app.WaitGone("[data-testid=messenger-popped]"));
  // The return's link has reached the page before the player pops it out again.
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=shell]').dataset.lastDeeplink === 'kestrova://chat/open/1'", "the return's link"));
  chat = &PopOut(app);
  ASSERT_TRUE(chat->ok());
  win = ChatWindowOf(*chat);
  ASSERT_FALSE(win.empty());
  PropertySpy state(win, "_NET_WM_STATE");
  ASSERT_TRUE(state.WaitFor(kAbove)) << state.Last();
  ASSERT_TRUE(WaitPageSize(*chat, 1080, 800));
  EXPECT_EQ(Size(win), "1080x800");
  ASSERT_TRUE(chat->WaitShown(kPin + "[aria-pressed=true]"));
  chat->Screenshot("reopened-as-left");

  // Undone, it sits among the others again at its opening size.
  chat->Click(kPin);
  ASSERT_TRUE(state.WaitFor(kAbove, false)) << state.Last();
  chat->Click(kSize);
  ASSERT_TRUE(WaitPageSize(*chat, 760, 640));
  EXPECT_EQ(Size(win), "760x640");
  chat->Screenshot("undone");
}

// The card's buttons by their place in it: a column on the right, one
// above the other, each half of it (windows.css).
// The card's buttons by the names the player reads on them.
constexpr const char* kJoin = "Присоединиться";
constexpr const char* kFriends = "Друзья";

class InviteCard : public Windows {
 protected:
  // alina on her friends page, the window put away; boris, in his world,
  // invites her: the card's window, once its page has its data.
  std::string Invited(Launcher& app) {
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-friends]");
    EXPECT_TRUE(app.WaitShown("[data-testid=friends-link][data-state=connected]"));
    ActAs(world(), 2, "POST", "/api/playin/update",
          json::Value{{"server_name", "Мир Бориса"}, {"version", "1.20.1"}, {"session_id", "sess-boris"}, {"online_mod", "online"}});
    app.Click("[data-testid=titlebar-close]");
    EXPECT_TRUE(app.WaitFor("document.visibilityState !== 'visible' || !document.hasFocus()", "the window away"));
    ActAs(world(), 2, "POST", "/api/friends/invite-game", json::Value{{"friend_user_id", 1}, {"session_id", "sess-boris"}});
    EXPECT_TRUE(app.log().WaitFor("overlay: запущен PID="));
    std::smatch pid;
    const std::string log = app.log().All();
    if (!std::regex_search(log, pid, std::regex("overlay: запущен PID=(\\d+)"))) return "";
    const std::string card = WindowOf(std::stoll(pid[1].str()));
    if (card.empty()) return "";
    // Its page names the window after whose invitation it shows, once it
    // shows it (a click before would land on the card still without it).
    PropertySpy title(card, "_NET_WM_NAME");
    EXPECT_TRUE(title.WaitFor("boris")) << title.Last();
    return card;
  }

  // A click on one of the card's buttons, as the player's pointer does it:
  // in the middle of the box the card's accessibility tree gives it.
  void Press(const std::string& card, const std::string& button) {
    auto geo = Geometry(card);
    ASSERT_EQ(geo["WIDTH"], 360);
    ASSERT_EQ(geo["HEIGHT"], 80);
    // The card as the player sees it, beside the test's screenshots.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string shot = kx::testing::BinaryDir() + "/screenshots/card-" + info->test_suite_name() + "." + info->name() + ".png";
    DisplayTool("import", {"-window", "root", "-crop", "360x80+" + std::to_string(geo["X"]) + "+" + std::to_string(geo["Y"]), shot});
    const std::string found = DisplayTool("/usr/bin/python3", {kx::testing::SourceDir() + "/tests/frontend_e2e/button_box.py", "Приглашение от boris", button});
    const auto box = strings::Fields(found);
    ASSERT_EQ(box.size(), 4u) << button << ": " << found;
    const int x = std::atoi(std::string(box[0]).c_str()), y = std::atoi(std::string(box[1]).c_str());
    const int w = std::atoi(std::string(box[2]).c_str()), h = std::atoi(std::string(box[3]).c_str());
    // On the card, whole: a box from another window or cut by the card's
    // edge would take the click elsewhere.
    ASSERT_TRUE(x >= geo["X"] && y >= geo["Y"] && x + w <= geo["X"] + geo["WIDTH"] && y + h <= geo["Y"] + geo["HEIGHT"])
        << button << " at " << found << " outside the card at " << geo["X"] << "," << geo["Y"];
    DisplayTool("xdotool", {"mousemove", "--sync", std::to_string(x + w / 2), std::to_string(y + h / 2), "click", "1"});
  }
};

TEST_F(InviteCard, ItsJoinHandsTheInvitationToTheFriendsAreaWhoseJoinConnects) {
  auto& app = OpenAsAlina();
  ASSERT_TRUE(app.ok());
  const std::string card = Invited(app);
  ASSERT_FALSE(card.empty());
  Press(card, kJoin);
  ASSERT_TRUE(app.WaitFor("document.visibilityState === 'visible'", "the main window shown again"));
  ASSERT_TRUE(app.WaitShown("[data-testid=friends-page]"));
  // The card's own record reaches the page, which offers the join...
  EXPECT_TRUE(app.log().WaitFor("\"invite\":true"));
  ASSERT_TRUE(app.WaitText("[data-testid=friends-invite]", "boris зовёт вас на Мир Бориса"));
  app.Screenshot("invitation-from-the-card");
  // ...and the join starts the connection to boris.
  app.Click("[data-testid=friends-invite-join]");
  ASSERT_TRUE(app.WaitShown("[data-testid=play-join][data-user=boris]"));
  app.Screenshot("joining");
}

TEST_F(InviteCard, ItsFriendsButtonOpensTheFriendsAreaFromElsewhere) {
  auto& app = OpenAsAlina();
  ASSERT_TRUE(app.ok());
  const std::string card = Invited(app);
  ASSERT_FALSE(card.empty());
  // Elsewhere in the launcher meanwhile: the card takes it back to friends.
  app.Click("[data-testid=nav-settings]");
  ASSERT_TRUE(app.WaitGone("[data-testid=friends-page]"));
  Press(card, kFriends);
  ASSERT_TRUE(app.WaitFor("document.visibilityState === 'visible'", "the main window shown again"));
  ASSERT_TRUE(app.WaitShown("[data-testid=friends-page]"));
  // Only the area: no invitation was handed over.
  EXPECT_FALSE(app.log().Has("\"invite\":true"));
  EXPECT_EQ(app.Count("[data-testid=friends-invite]"), 0);
  app.Screenshot("friends-from-the-card");
}

}  // namespace
}  // namespace kx::e2e::windows_controls
