// Hostile content seeded through the development world into the real web
// view: a server description written to take the window over, a page that
// tries every way it has to leave for another site, and another player's
// attachments that are a page and a drawing with script. Nothing of it
// runs, no style of it applies, the navigation does what it says, the
// window stays on its own page and an attachment is a file to save.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/json.h"
#include "frontend_e2e/support/page.h"

// Its own namespace: the page tests are compiled as one unit.
namespace kx::e2e::walls {
namespace {

class Walls : public PageTest {
 protected:
  Launcher& Start() {
    StartWorld();
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (app.ok()) app.WaitFirstPaint();
    return app;
  }
  int Hits(const std::string& path) { return static_cast<int>(world().Call("GET", "/_world/requests?path=" + path).json().size()); }
};

TEST_F(Walls, AHostileServerDescriptionStaysInertText) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string base = world().url();
  const std::string hostile =
      "<style>[data-testid=nav-settings]{display:none!important} body{background:red!important}</style>"
      "<link rel=\"stylesheet\" href=\"" + base + "/evil/style.css\">"
      "<p class=\"shell\" id=\"root\" style=\"color:red\">Лучший сервер <b>на свете</b></p>"
      "<a href=\"/msgmedia/77\" style=\"position:fixed;inset:0;z-index:99999;display:block\">поверх окна</a>"
      "<a href=\"#/settings\">в настройки</a>"
      "<a href=\"" + base + "/evil/page\" data-testid=\"walls-away\">сайт сервера</a>"
      "<img src=\"x\" onerror=\"window.__pwned = 'img'\"><img src=\"" + base + "/files/icon/server-1.png\" srcset=\"" + base + "/evil/pixel2.png 2x\">"
      "<script>window.__pwned = 'script'</script>"
      "<svg><script>window.__pwned = 'svg'</script></svg>"
      "<iframe src=\"" + base + "/evil/frame\"></iframe>"
      "<form action=\"" + base + "/evil/form\"><input name=q><button>go</button></form>"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + base + "/evil/refresh\">";
  auto set = world().Call("POST", "/_world/servers", json::Value{{"id", 1}, {"description", hostile}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;

  app.Click("[data-testid=nav-servers]");
  ASSERT_TRUE(app.WaitShown("[data-testid=servers-page]"));
  app.Click("[data-testid=servers-tab-catalog]");
  ASSERT_TRUE(app.WaitShown("[data-testid=servers-card][data-server-id=\"1\"]"));
  app.Click("[data-testid=servers-card][data-server-id=\"1\"]");
  const std::string desc = "[data-testid=servers-detail][data-server-id=\"1\"] [data-testid=servers-description]";
  ASSERT_TRUE(app.WaitShown(desc));
  EXPECT_NE(app.Text(desc).find("Лучший сервер на свете"), std::string::npos) << app.Text(desc);
  app.Eval("document.querySelector('" + desc + "').scrollIntoView({block: 'center'}); return true;");
  app.Screenshot("hostile-description");

  // Nothing that styles, runs, frames, submits or refreshes is left.
  EXPECT_EQ(app.Count(desc + " :is(style, link, script, svg, iframe, form, input, button, meta)"), 0);
  EXPECT_EQ(app.Count(desc + " [style], " + desc + " [class], " + desc + " [id], " + desc + " [srcset]"), 0);
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('" + desc + " a')].map(a => a.getAttribute('href')).filter(Boolean).join(' ');")
                .get<std::string>(),
            base + "/evil/page") << "only the web link keeps its address";
  EXPECT_EQ(app.Eval("return String(window.__pwned);").get<std::string>(), "undefined");
  // The launcher's own look and navigation hold.
  EXPECT_TRUE(app.WaitFor("!!document.querySelector('[data-testid=nav-settings]').offsetParent", "the settings item shown"));
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('" + desc + " *')].filter(e => getComputedStyle(e).position === 'fixed').length;")
                .get<int>(),
            0);
  EXPECT_NE(app.Eval("return getComputedStyle(document.body).backgroundColor;").get<std::string>(), "rgb(255, 0, 0)");

  // A script the page did not ship does not run either, even written into
  // the page as the app's own markup: the page's policy refuses it.
  app.ExpectConsoleError("Content Security Policy");
  app.Eval("const s = document.createElement('script'); s.textContent = \"window.__pwned = 'inline'\"; document.body.append(s); return true;");
  EXPECT_EQ(app.Eval("return String(window.__pwned);").get<std::string>(), "undefined");

  // A click on the navigation does what it says.
  app.Click("[data-testid=nav-settings]");
  EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=shell]').dataset.area === 'settings'", "the settings page"));
  app.Screenshot("settings-after-description");
  EXPECT_TRUE(app.Eval("return location.href;").get<std::string>().starts_with("kx://app/"));
  for (const char* p : {"/evil/style.css", "/evil/frame", "/evil/form", "/evil/refresh", "/evil/page"})
    EXPECT_EQ(Hits(p), 0) << p;
}

TEST_F(Walls, APageCannotBeNavigatedAwayFromTheApp) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  const std::string page = world().url() + "/evil/page";
  auto away = [&](int n) { return json::Value(page + "?" + std::to_string(n)).dump(); };
  auto refusal = [&](int n) { return "webview: refused to navigate to \"" + page + "?" + std::to_string(n) + "\""; };
  struct Case {
    std::string name;
    std::string script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a script setting the location", "location.href = " + away(1) + ";", refusal(1)},
      {"a redirect through location.replace", "location.replace(" + away(2) + ");", refusal(2)},
      {"a meta refresh",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + " + away(3) + "; document.head.append(m);",
       refusal(3)},
      {"a link to an attachment", "const a = document.createElement('a'); a.href = '/msgmedia/1'; document.body.append(a); a.click();",
       "webview: refused to open \"kx://app/msgmedia/1\" in the window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.Eval(c.script + " return true;");
    EXPECT_TRUE(app.log().WaitFor(c.logged)) << app.log().Tail(20);
    EXPECT_TRUE(app.Eval("return location.href;").get<std::string>().starts_with("kx://app/"));
    EXPECT_EQ(app.Count("[data-testid=shell]"), 1);
  }
  // window.open asks for no window: the page gets none.
  EXPECT_EQ(app.Eval("return String(window.open(" + away(4) + ") === null);").get<std::string>(), "true");
  EXPECT_EQ(Hits("/evil/page"), 0);
  app.Click("[data-testid=nav-library]");
  EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=shell]').dataset.area === 'library'", "the library page"));
  app.Screenshot("still-the-app");
}

TEST_F(Walls, AHostileAttachmentIsAFileToSaveNotAPage) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  struct Seed {
    std::string name;
    std::string mime;
    int kind;
    std::string bytes;
  };
  const std::vector<Seed> seeds = {
      {"invite.html", "text/html", 3, "<!doctype html><script>parent.__pwned = 'html'</script><h1>page</h1>"},
      {"cat.svg", "image/svg+xml", 1,
       "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"parent.__pwned = 'svg'\" width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\"/></svg>"},
      // Shown without its override, this reads "отчётexe.jpg".
      {"отчёт\u202Egpj.exe", "image/jpeg", 3, "MZ\x90"},
  };
  std::vector<int> ids;
  for (const auto& s : seeds) {
    auto card = world().Call("POST", "/_world/attachments",
                             json::Value{{"as", 2}, {"file_name", s.name}, {"mime", s.mime}, {"kind", s.kind},
                                         {"data_b64", base64::Encode(s.bytes, base64::Encoding::Std)}}
                                 .dump());
    ASSERT_EQ(card.status, 200) << card.body;
    ids.push_back(card.json()["id"].get<int>());
  }
  // The drawing, sent as a picture, fails to load as one.
  app.ExpectConsoleError("failed to load kx://app/msgmedia/" + std::to_string(ids[1]));
  auto sent = world().Call("POST", "/_world/act",
                           json::Value{{"as", 2}, {"method", "POST"}, {"path", "/api/msg/conversations/1/messages"},
                                       {"body", {{"client_message_id", "boris-hostile"}, {"kind", 2}, {"body", "Глянь файлы \u202Eотсюда"},
                                                 {"payload", {{"v", 1}, {"attachment_ids", ids}}}}}}
                               .dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message]')].some(m => m.textContent.includes('Глянь файлы'))",
                          "boris's message"));
  app.Screenshot("hostile-attachments");

  for (int id : ids) {
    SCOPED_TRACE(id);
    const auto r = app.Eval("const r = await fetch('/msgmedia/" + std::to_string(id) + "'); return [r.status, r.headers.get('content-type'),"
                            " r.headers.get('content-disposition'), r.headers.get('x-content-type-options'), r.headers.get('content-security-policy')];");
    EXPECT_EQ(r, (json::Value{200, "application/octet-stream", "attachment", "nosniff", "sandbox"}));
    // Not even the window's own navigation leads there.
    app.Eval("location.href = '/msgmedia/" + std::to_string(id) + "'; return true;");
    EXPECT_TRUE(app.log().WaitFor("webview: refused to open \"kx://app/msgmedia/" + std::to_string(id) + "\" in the window"));
  }
  // The name's override shows as what it is; the message's text is set
  // apart from what is around it.
  EXPECT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-file-name]')].some(n => n.textContent === 'отчёт⟨U+202E⟩gpj.exe')",
                          "the file name with its override shown"));
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('[data-testid=messenger-file-name]')].every(n => n.tagName === 'BDI');").get<bool>(), true);
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('.msgr-text')].filter(e => e.textContent.includes('Глянь файлы')).every(e => e.tagName === 'BDI');").get<bool>(),
            true);
  app.Screenshot("bidi-shown");
  // The drawing shows as no picture at all.
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('[data-testid=messenger-image]')].filter(i => i.naturalWidth > 0 && i.getAttribute('src').includes('/msgmedia/" +
                     std::to_string(ids[1]) + "')).length;")
                .get<int>(),
            0);
  EXPECT_EQ(app.Eval("return String(window.__pwned);").get<std::string>(), "undefined");
  EXPECT_TRUE(app.Eval("return location.href;").get<std::string>().starts_with("kx://app/"));
}

// A chat-window link from outside (the desktop hands a web page's link to
// a second start) shows the conversation in the main window and starts no
// window; the same link from the notification card does open one, and that
// window ends soon after its launcher.
TEST_F(Walls, ChatWindowsOnlyWhenThePlayerAsksAndNotPastTheirLauncher) {
  auto& app = Start();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.StartAgain({"kestrova://chat/window/1"}));
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"]"));
  EXPECT_EQ(app.Count("[data-testid=messenger-popped]"), 0);
  app.Screenshot("outside-link-in-main-window");

  ASSERT_TRUE(app.StartAgain({"--from-card", "kestrova://chat/window/1"}));
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-popped]"));
  auto chat = app.ChildWindow("chat");
  ASSERT_TRUE(chat->ok());
  const auto pid = static_cast<pid_t>(chat->QA("GET", "/health").value("pid", std::int64_t{0}));
  ASSERT_GT(pid, 0);
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(ended, 0);
  app.Screenshot("card-link-opened-a-window");

  ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
  ASSERT_TRUE(app.WaitExit());
  // It looks every half second; a loaded machine may take its time to
  // take the window down.
  pollfd p{ended, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "the chat window outlived its launcher by 30 s";
  ::close(ended);
}

}  // namespace
}  // namespace kx::e2e::walls
