// The parts of the overlay, crash, child and main windows that need no
// display: placement, the crash text, the links a stand-alone window hands
// on, the asset routing, the hand-over tests and App's processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app.h"
#include "assets.h"
#include "core/strings.h"
#include "internal/app/windows/child_app.h"
#include "internal/app/windows/overlay_app.h"
#include "main_ui.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "windows_child.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using app::windows::crashText;
using app::windows::overlayPosition;
using json::Value;
using kx::testing::TempDir;

// On a 1920 by 1080 screen the corner lies 380 left of the right edge and 96 above the lower one:
// 1920 - 380 = 1540 and 1080 - 96 = 984.
TEST(OverlayPlacement, LowerRightCornerOfThePrimaryScreen) {
  std::vector<webview::Screen> one{{0, 0, 1920, 1080, 1, true, true}};
  auto at = overlayPosition(one, 0);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 1540);
  EXPECT_EQ(at->y, 984);
  // A second argument of 1920 moves x by one screen width, 1540 + 1920 = 3460, and leaves y as it
  // was.
  at = overlayPosition(one, 1920);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 3460);
  EXPECT_EQ(at->y, 984);

  // The primary screen counts, else the first.
  std::vector<webview::Screen> two{{0, 0, 1280, 1024, 1, false, true}, {1280, 0, 2560, 1440, 1, true, false}};
  // The size comes from the primary screen: 2560 - 380 = 2180 and 1440 - 96 = 1344. Neither the
  // 100 nor the screen's own offset of 1280 enters the result.
  at = overlayPosition(two, 100);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 2180);
  EXPECT_EQ(at->y, 1344);
  // With no primary screen left the first one is used: 1280 - 380 = 900.
  two[1].isPrimary = false;
  EXPECT_EQ(overlayPosition(two, 100)->x, 900);
  // Without any screen there is no position, and callers have to check for that.
  EXPECT_FALSE(overlayPosition({}, 0));
}

TEST(CrashText, ShowsTheLogWithBareLineFeeds) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string want;
  };
  // A carriage return goes only when a line feed follows it, so the one in "a\rb" stays. A missing
  // last line feed is added, but an empty file stays empty. The last case is the longest line that
  // is still accepted: 1 MiB including its line feed.
  const Case cases[] = {
      {"first\r\nsecond\r\n", "first\nsecond\n"},
      {"no final line feed", "no final line feed\n"},
      {"a\rb\r\n\r\nc", "a\rb\n\nc\n"},
      {"", ""},
      {std::string(1024 * 1024 - 1, 'x') + "\n", std::string(1024 * 1024 - 1, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    std::string path = tmp.Write("log.txt", c.content);
    // The blanks around the path check that it is trimmed before the file is opened.
    EXPECT_EQ(crashText("  " + path + " "), c.want) << c.content.substr(0, 40);
  }

  // Failures come back as text in place of the log, so the caller has one string to show either
  // way.
  EXPECT_EQ(crashText("   "), "Путь к файлу лога не указан.");
  EXPECT_EQ(crashText(tmp / "missing.log"),
            "Не удалось открыть файл \"" + tmp / "missing.log" + "\": open " + tmp / "missing.log" +
                ": no such file or directory");
  // One character more than the longest accepted line. The error replaces the whole result: the
  // "ok" read before it is not shown.
  std::string longLine = tmp.Write("long.txt", "ok\n" + std::string(1024 * 1024, 'y') + "\nmore\n");
  EXPECT_EQ(crashText(longLine), "Ошибка чтения файла \"" + longLine + "\": bufio.Scanner: token too long");
  // A directory can be opened but not read, so it gets the read error and not the open error
  // above.
  std::filesystem::create_directories(tmp / "dir");
  EXPECT_TRUE(crashText(tmp / "dir").starts_with("Ошибка чтения файла")) << crashText(tmp / "dir");
}

TEST(StandAloneOpenMain, PassesOnlyAcceptedLinksAfterTheFlagsEnd) {
  struct Case {
    std::string text;
    // Empty means no arguments at all, not even the "--".
    std::vector<std::string> want;
  };
  // The "--" ends the flags, so the program cannot take what follows for an option. The scheme is
  // matched without regard to case, and the link is trimmed but otherwise kept as typed. Text that
  // is not such a link, "-path=/etc/passwd" for one, yields nothing.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"kestrova://chat/open/5", {"--", "kestrova://chat/open/5"}},
      {"  KESTROVA://call/join/7 ", {"--", "KESTROVA://call/join/7"}},
      {"-console", {}},
      {"--crash", {}},
      {"-path=/etc/passwd", {}},
      {"https://example.com/", {}},
      {"kestrova", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::windows::openMainArgs(c.text), c.want) << c.text;
}

// Arguments are trimmed and compared whole, without regard to case; a single dash or an added
// "=true" makes a different argument.
TEST(SecondStartArguments, OnlyTheDoubleDashFormsCount) {
  EXPECT_TRUE(argsRequestFriendsModal({"  --SHOW-FRIENDS "}));
  EXPECT_TRUE(argsRequestFriendsModal({"x", "--Show-Friends"}));
  EXPECT_FALSE(argsRequestFriendsModal({"-show-friends"}));
  EXPECT_FALSE(argsRequestFriendsModal({"--show-friends=true"}));
  EXPECT_TRUE(argsRequestFriendsModalConnect({"--connect-friends"}));
  EXPECT_FALSE(argsRequestFriendsModalConnect({"-connect-friends", "{}"}));
  // The value is the argument after the first match, so the second "--connect-friends" and its "b"
  // are ignored.
  EXPECT_EQ(argsGetFriendsConnectInfo({"a", " --connect-friends", "{\"login\":\"ann\"}", "--connect-friends", "b"}),
            "{\"login\":\"ann\"}");
  // The flag comes last here: there is no argument after it, and the result is empty.
  EXPECT_EQ(argsGetFriendsConnectInfo({"--connect-friends"}), "");
  EXPECT_EQ(argsGetFriendsConnectInfo({"nothing"}), "");
}

// Each body names its source, so a test can tell from the answer who served it. The picture is
// there to show that a media path does not fall through to the embedded files.
std::shared_ptr<webview::MapAssetSource> frontEnd() {
  return std::make_shared<webview::MapAssetSource>(std::map<std::string, std::string>{
      {"index.html", "<main page>"},
      {"chat.html", "<chat page>"},
      {"msgmedia/cat.png", "embedded, never served"},
      {"assets/app.js", "js"}});
}

webview::AssetRequest get(std::string path, std::string accept = "text/html") {
  webview::AssetRequest r;
  r.path = std::move(path);
  r.headers = {{"Accept", accept}};
  return r;
}

TEST(MainAssets, MessengerMediaAndEverythingElseFromTheFrontEnd) {
  std::vector<std::string> media;
  auto srv = mainAssetServer(
      [&](const webview::AssetRequest& r) {
        media.push_back(r.path);
        return webview::AssetResponse::Bytes("image/png", "from the media cache");
      },
      frontEnd());
  EXPECT_EQ(srv->Serve(get("/msgmedia/cat.png")).body, "from the media cache");
  // The media handler sees the full path, prefix included.
  EXPECT_EQ(media, std::vector<std::string>{"/msgmedia/cat.png"});
  EXPECT_EQ(srv->Serve(get("/")).body, "<main page>");
  EXPECT_EQ(srv->Serve(get("/assets/app.js", "*/*")).body, "js");
  // A route of the page's own router gets the entry page...
  EXPECT_EQ(srv->Serve(get("/friends/list")).body, "<main page>");
  // ...unless the request does not ask for a page.
  EXPECT_EQ(srv->Serve(get("/friends/list", "*/*")).status, 404);
  // Still one: none of the requests since the picture went to the media handler.
  EXPECT_EQ(media.size(), 1u);
}

TEST(ChildAssets, RootIsTheKindsPage) {
  std::vector<std::string> media;
  webview::AssetServer srv(frontEnd());
  srv.Use(childAssetMiddleware(
      [&](const webview::AssetRequest& r) {
        media.push_back(r.path);
        return webview::AssetResponse::Text(200, "media");
      },
      childWindowKind("chat").page));
  // Both "/" and "/index.html" lead to the kind's own page, so a chat window does not show the
  // main page under either name.
  EXPECT_EQ(srv.Serve(get("/")).body, "<chat page>");
  EXPECT_EQ(srv.Serve(get("/index.html")).body, "<chat page>");
  EXPECT_EQ(srv.Serve(get("/assets/app.js")).body, "js");
  EXPECT_EQ(srv.Serve(get("/msgmedia/cat.png")).body, "media");
  EXPECT_EQ(media.size(), 1u);

  EXPECT_EQ(childWindowKind("call").page, "call.html");
  EXPECT_EQ(childWindowKind("viewer").page, "viewer.html");
  auto viewer = childWindowOptions("viewer");
  EXPECT_TRUE(viewer.startHidden && viewer.fullscreen && viewer.alwaysOnTop);
  auto call = childWindowOptions("call");
  EXPECT_EQ(call.width, 360);
  EXPECT_EQ(call.minWidth, 760);
}

// Every entry page, as the window that shows it is served it from the
// pages the build embeds, carries the app's policy; the policy runs the
// app's own scripts alone, talks only to the app and its loopback hubs,
// and the built pages need nothing it refuses (no inline script). An
// attachment keeps its own, stricter policy.
TEST(PagePolicy, EveryEntryPageCarriesIt) {
  auto files = FrontendFiles();
  // Checked first, since the loop below dereferences what Find returns for each page.
  ASSERT_TRUE(files->Find("index.html")) << "the build embeds no pages";
  // Sets a policy of its own, which the loop uses to see that the page policy does not overwrite
  // it.
  auto media = [](const webview::AssetRequest&) {
    auto r = webview::AssetResponse::Bytes("image/png", "png");
    r.SetHeader("Content-Security-Policy", "sandbox");
    return r;
  };
  struct Case {
    std::string page;
    std::shared_ptr<webview::AssetServer> srv;
  };
  // Pairs each page with the kind of server its window uses, so a route that forgets the policy
  // fails under its page's name.
  const std::vector<Case> cases = {
      {"index.html", mainAssetServer(media, files)},
      {"chat.html", childAssetServer(media, childWindowKind("chat").page, files)},
      {"call.html", childAssetServer(media, childWindowKind("call").page, files)},
      {"viewer.html", childAssetServer(media, childWindowKind("viewer").page, files)},
      {"overlay.html", app::windows::pageAssets(files, "overlay.html")},
      {"crash.html", app::windows::pageAssets(files, "crash.html")},
  };
  for (const Case& c : cases) {
    for (const std::string& path : std::vector<std::string>{"/", "/" + c.page}) {
      SCOPED_TRACE(path + " of " + c.page);
      auto r = c.srv->Serve(get(path));
      ASSERT_EQ(r.status, 200);
      EXPECT_TRUE(r.Header("Content-Type").starts_with("text/html"));
      EXPECT_EQ(r.Header("Content-Security-Policy"), webview::kAppPagePolicy);
      // The policy travels in the header alone; the page itself is served byte for byte.
      EXPECT_EQ(r.body, std::string(*files->Find(c.page)));
      // Each script of the built page is a file of the app's own.
      for (size_t at = r.body.find("<script"); at != std::string::npos; at = r.body.find("<script", at + 1)) {
        // The text from "<script" up to, not including, the closing bracket, so the src must be an
        // attribute of this very tag.
        const std::string tag = r.body.substr(at, r.body.find('>', at) - at);
        EXPECT_NE(tag.find(" src=\"/"), std::string::npos) << tag;
        // "</script>" is 9 characters long, so it has to follow the opening tag at once, with no
        // code in between.
        EXPECT_EQ(r.body.substr(r.body.find('>', at) + 1, 9), "</script>") << "an inline script in " << c.page;
      }
    }
    // The overlay and crash windows serve no attachments at all.
    auto attachment = c.srv->Serve(get("/msgmedia/1"));
    if (attachment.status != 404) EXPECT_EQ(attachment.Header("Content-Security-Policy"), "sandbox");
    else EXPECT_TRUE(c.page == "overlay.html" || c.page == "crash.html") << c.page;
    // No such file exists; the answer shows that the page policy is not put on responses that are
    // not pages.
    auto script = c.srv->Serve(get("/assets/none.js", "*/*"));
    EXPECT_TRUE(script.Header("Content-Security-Policy").empty());
  }

  // What the policy says, directive by directive.
  std::map<std::string, std::string> directives;
  // Splits each part at its first space: "script-src 'self'" becomes the name script-src and the
  // value 'self'. A directive without a space gets an empty value.
  for (auto part : strings::Split(webview::kAppPagePolicy, ";")) {
    auto d = strings::TrimSpace(part);
    auto sp = d.find(' ');
    directives[d.substr(0, sp)] = sp == std::string::npos ? "" : d.substr(sp + 1);
  }
  // Looking up a missing name gives an empty string, so a directive dropped from the policy fails
  // its line here.
  EXPECT_EQ(directives["default-src"], "'none'");
  EXPECT_EQ(directives["script-src"], "'self'");
  EXPECT_EQ(directives["style-src"], "'self'");
  EXPECT_EQ(directives["connect-src"], "'self' ws://127.0.0.1:*");
  EXPECT_EQ(directives["frame-src"], "'none'");
  EXPECT_EQ(directives["object-src"], "'none'");
  EXPECT_EQ(directives["base-uri"], "'none'");
  EXPECT_EQ(directives["form-action"], "'none'");
  // Searches the whole text, so it also covers directives that are not listed above.
  EXPECT_EQ(std::string(webview::kAppPagePolicy).find("unsafe"), std::string::npos);
}

// App's processes, with tests/shell/fake_window.py standing in for the
// program: it logs its command line.
class AppProcesses : public ::testing::Test {
 protected:
  // Clears the hub variables, which child processes would otherwise inherit from the environment
  // the tests run in.
  void SetUp() override {
    env.Set("FAKE_WINDOW_LOG", tmp / "starts.log");
    env.Unset("KESTROVA_IPC");
    env.Unset("KESTROVA_WINDOW_ID");
  }
  // Dropping a handle does not end its process, so whatever a test left running is killed here.
  // The result is ignored because a child that has already ended returns an error.
  void TearDown() override {
    for (auto& p : {app.overlayProcess(), app.crashProcess(), first})
      if (p) (void)p->Kill();
  }
  // Before the first child has written, the file does not exist and the list is empty.
  std::vector<Value> starts() {
    std::ifstream in(tmp / "starts.log");
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(Value::parse(line));
    return out;
  }
  // Starting a process returns before the child has logged, so this polls for up to 500 times 20
  // ms, 10 s in all.
  bool waitStarts(size_t n) {
    for (int i = 0; i < 500 && starts().size() < n; ++i) std::this_thread::sleep_for(20ms);
    return starts().size() >= n;
  }

  // Has to be declared before the app, whose initializer reads its path.
  TempDir tmp;
  kx::testing::EnvGuard env;
  // The app asks through a callback that reads this member, so a test can switch it between two
  // launches.
  bool notifications = true;
  App app{AppDeps{.executable = [] { return Result<std::string>(kx::testing::SourceDir() + "/tests/shell/fake_window.py"); },
                  .notificationsEnabled = [this] { return notifications; },
                  .quit = [] {},
                  .tempDir = tmp.path()}};
  // Keeps the earlier overlay, which the app no longer hands out once a second one has started.
  std::shared_ptr<app::windows::ChildProcess> first;
};

TEST_F(AppProcesses, OverlaysAndTheLastOneIsKilled) {
  notifications = false;
  app.LaunchOverlay("ann", "srv", "a.png", "message", "17");
  EXPECT_EQ(app.overlayProcess(), nullptr) << "notifications off: nothing starts";

  notifications = true;
  // A blank conversation leaves the "-conversation" option out; the " 17 " of the next launch is
  // passed on with its blanks.
  app.LaunchOverlay("ann", "srv", "a.png", "message", " ");
  first = app.overlayProcess();
  ASSERT_TRUE(first);
  app.LaunchOverlay("bob", "", "", "invite", " 17 ");
  auto second = app.overlayProcess();
  ASSERT_NE(second, first);
  ASSERT_TRUE(waitStarts(2));
  // The two children run side by side and may log in either order, so each command line is
  // searched for and not indexed.
  std::vector<Value> args;
  for (auto& s : starts()) args.push_back(s["args"]);
  EXPECT_NE(std::find(args.begin(), args.end(),
                      Value{"--overlay", "-login", "ann", "-serverName", "srv", "-avatar", "a.png", "-kind", "message"}),
            args.end());
  EXPECT_NE(std::find(args.begin(), args.end(),
                      Value{"--overlay", "-login", "bob", "-serverName", "", "-avatar", "", "-kind", "invite",
                            "-conversation", " 17 "}),
            args.end());

  app.LaunchOverlayExit();
  ASSERT_TRUE(second->Wait(Context::Background()));
  EXPECT_TRUE(first->Running()) << "only the last overlay is killed";
  // Signal 0 delivers nothing and just asks whether the process exists.
  EXPECT_EQ(::kill(first->Pid(), 0), 0);
}

TEST_F(AppProcesses, CrashWindowForAPathOrForText) {
  // An unknown kind, a blank path and empty content each start nothing.
  app.OpenCrashWindow("log", "/x", "");
  app.OpenCrashWindow("logPath", "   ", "");
  app.OpenCrashWindow("logContent", "", "");
  EXPECT_EQ(app.crashProcess(), nullptr);

  app.OpenCrashWindow("logPath", "  /var/log/game.log ", "");
  ASSERT_TRUE(app.crashProcess());
  // Waiting here also fixes the order of the log: the second window's line is sure to be
  // starts()[1].
  ASSERT_TRUE(waitStarts(1));
  EXPECT_EQ(starts()[0]["args"], (Value{"--crash", "-path", "/var/log/game.log"}));
  (void)app.crashProcess()->Kill();

  app.OpenCrashWindow("logContent", "", "line one\r\nline two");
  ASSERT_TRUE(waitStarts(2));
  // Text is handed over through a file: the arguments are "--crash", "-path" and the file, so
  // index 2 is its path.
  std::string path = starts()[1]["args"][2].get<std::string>();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path());
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("kestrova-crash-"));
  EXPECT_TRUE(path.ends_with(".txt"));
  // The carriage return survives in the file; crashText drops it on reading.
  EXPECT_EQ(kx::testing::Slurp(path), "line one\r\nline two") << "written unchanged";
}

}  // namespace
}  // namespace kx::launcher
