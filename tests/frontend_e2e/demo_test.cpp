// What a new player meets on his first evening: `make demo` as the README
// gives it, walked through its pages, and the faults of a first session
// (an update applied at start, a loader whose install fails).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "frontend_e2e/world_act.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Millis kDemoInstall = std::chrono::minutes(4);

// The host's package selections, as dpkg lists them.
std::string dpkgSelections() {
  proc::Command cmd{.path = "/usr/bin/dpkg", .args = {"--get-selections"}};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  ScopedContext ctx(Context::Background(), kWait);
  auto r = proc::Run(ctx, cmd);
  EXPECT_TRUE(r) << "dpkg: " << (r ? "" : r.error().message());
  return r ? r->stdoutData : "";
}

std::string demoSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steps of the pages every walk takes.
struct DemoPages {
  Launcher& app;

  // Waits for what done or error names; fails with the error's text when that shows.
  void Ends(const std::string& done, const std::string& error, const std::string& what) {
    EXPECT_TRUE(app.WaitFor("document.querySelector(" + json::Marshal(error + ", " + done) + ")", what, kDemoInstall));
    EXPECT_EQ(app.Count(error), 0) << app.Text(error);
  }

  // A pack made with the new-pack dialog and installed to its end; its id.
  // The library's list of packs, from wherever the player is (a pack's page is in the library too).
  void OpenLibrary() {
    app.Click("[data-testid=nav-library]");
    if (app.Count("[data-testid=pack-page]") > 0) app.Click("[data-testid=pack-back]");
    app.WaitShown("[data-testid=library-packs]");
  }

  std::string NewPack(const std::string& name, const std::string& game, const std::string& loader) {
    OpenLibrary();
    app.Click("[data-testid=library-new]");
    app.WaitShown("[data-testid=library-new-dialog]");
    app.Type("[data-testid=library-new-name] input", name);
    EXPECT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-new-version] option').length > 0", "the versions"));
    app.SetValue("[data-testid=library-new-version] select", game);
    app.WaitShown("[data-testid=library-new-loader-" + loader + "]");
    app.Click("[data-testid=library-new-loader-" + loader + "]");
    EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-loader-version] select')?.value", "the loader's version"));
    app.Screenshot(loader + "-chosen");
    app.Click("[data-testid=library-new-create]");
    Ends("[data-testid=pack-page]", "[data-testid=library-new-error]", "the installed pack");
    if (app.Count("[data-testid=pack-page]") == 0) return "";
    app.WaitText("[data-testid=pack-name]", name);
    app.Screenshot(loader + "-installed");
    return app.Eval("return document.querySelector('[data-testid=pack-page]').dataset.packId;").get<std::string>();
  }

  // The mod (project) of provider listed as fitting the named pack on the mods page.
  void FindMod(const std::string& provider, const std::string& pack, const std::string& project) {
    app.Click("[data-testid=nav-mods]");
    app.WaitShown("[data-testid=mods-page]");
    app.Click("[data-testid=mods-provider-" + provider + "]");
    EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-page]').dataset.provider === " + json::Marshal(provider), provider));
    EXPECT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=mods-pack] option')].some(o => o.textContent.startsWith(" +
                                json::Marshal(pack) + "))",
                            "the pack"));
    app.SetValue("[data-testid=mods-pack]", app.Eval("return [...document.querySelector('[data-testid=mods-pack]').options]"
                                                     ".find(o => o.textContent.startsWith(" + json::Marshal(pack) + ")).value;")
                                                .get<std::string>());
    const std::string result = "[data-testid=mods-result][data-project=\"" + project + "\"]";
    EXPECT_TRUE(app.WaitFor("document.querySelector('" + result + "')?.dataset.state === 'compatible'", project + " fits " + pack));
    app.Screenshot(provider + "-results");
  }

  // The mod listed by FindMod opened and installed with its required
  // dependencies; the pack's folder then holds each of files under mods/.
  void InstallMod(const std::string& provider, const std::string& project, const std::string& packDir,
                  const std::vector<std::string>& files) {
    app.Click("[data-testid=mods-result][data-project=\"" + project + "\"]");
    EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-install-box]')?.dataset.ready === 'true'", "the project's record"));
    app.Screenshot(provider + "-project");
    app.Click("[data-testid=mods-install]");
    app.WaitShown("[data-testid=mods-plan]");
    EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=mods-plan] .mods-plan')?.dataset.phase === 'plan'", "the plan"))
        << app.Text("[data-testid=mods-plan]");
    app.Screenshot(provider + "-plan");
    // A refused plan keeps its button disabled: nothing would come to wait for.
    ASSERT_EQ(app.Count("[data-testid=mods-plan-conflicts]"), 0) << app.Text("[data-testid=mods-plan]");
    ASSERT_FALSE(app.Eval("return document.querySelector('[data-testid=mods-plan-install]').disabled;").get<bool>());
    app.Click("[data-testid=mods-plan-install]");
    Ends("[data-testid=mods-plan-done]", "[data-testid=mods-plan-error]", "the mod's install");
    app.Screenshot(provider + "-installed");
    app.Click("[data-testid=mods-plan-close]");
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(fs::path(packDir) / "mods" / f)) << packDir << "/mods/" << f;
  }

  // The seeded catalog pack found by name and installed from its page.
  void InstallCatalogPack(const std::string& name) {
    app.Click("[data-testid=nav-modpacks]");
    app.WaitShown("[data-testid=modpacks-page]");
    app.Type("[data-testid=modpacks-search]", name);
    EXPECT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=modpacks-result]').length === 1", "the seeded pack"));
    app.Click("[data-testid=modpacks-result]");
    app.WaitShown("[data-testid=modpacks-install]");
    app.Screenshot("catalog-pack");
    app.Click("[data-testid=modpacks-install]");
    Ends("[data-testid=modpacks-installed-dir]", "[data-testid=modpacks-install-error]", "the install's end");
    app.Screenshot("catalog-pack-installed");
  }

  // The pack published from its page.
  void Publish(const std::string& packId) {
    OpenLibrary();
    app.WaitShown("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
    app.Click("[data-testid=library-pack][data-pack-id=\"" + packId + "\"]");
    ASSERT_TRUE(app.WaitShown("[data-testid=pack-publish]")) << app.Text("[data-testid=pack-publication]");
    app.Click("[data-testid=pack-publish]");
    app.WaitShown("[data-testid=pack-publish-dialog]");
    ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=pack-publish-category]').length > 0", "the catalog's categories"));
    app.Click("[data-testid=pack-publish-category] input");
    app.Click("[data-testid=pack-publish-confirm]");
    Ends("[data-testid=pack-unpublish]", "[data-testid=pack-publication-error]", "the publish's end");
    app.Screenshot("published");
  }
};

class Demo : public PageTest {
 protected:
  // The demo's build folder: the built launcher, and its own "demo" folder
  // (a developer's demo in the build tree is left alone).
  fs::path Build() {
    const fs::path b = tmp() / "build";
    if (!fs::exists(b / "kestrova")) {
      fs::create_directories(b);
      fs::create_symlink(kx::testing::BinaryDir() + "/kestrova", b / "kestrova");
    }
    return b;
  }

  // `make demo`'s recipe after its build (BUILD, DEMO_USER and the script),
  // the launcher it starts attached once its page is up.
  std::unique_ptr<Launcher> StartDemo(int user) {
    const fs::path home = Build() / "demo" / ("user" + std::to_string(user));
    fs::remove(home / "qa-control.json");
    proc::Command cmd{.path = "/bin/bash", .args = {kx::testing::SourceDir() + "/tools/devworld/demo.sh"}};
    cmd.env = {"BUILD=" + Build().string(), "DEMO_USER=" + std::to_string(user)};
    cmd.newProcessGroup = true;
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    // Each start's own output: the last start's "signed in" is not this one's.
    out_ = std::make_unique<Lines>();
    cmd.onStdoutLine = out_->Fn();
    cmd.onStderrLine = out_->Fn();
    auto p = proc::Start(cmd);
    if (!p) {
      ADD_FAILURE() << "demo.sh: " << p.error().message();
      return nullptr;
    }
    demo_ = std::move(*p);
    // The demo signs in once its launcher answers; the token it leaves beside the control file.
    if (!out_->WaitFor("demo: signed in as", std::chrono::minutes(2))) {
      ADD_FAILURE() << "the demo did not sign in:\n" << out_->All();
      return nullptr;
    }
    auto app = Attach(home / "qa-control.json", strings::TrimSpace(demoSlurp(home / "qa-control.json.token")));
    if (!app->ok()) return app;
    app->WaitFirstPaint();
    EXPECT_TRUE(app->WaitShown("[data-testid=nav-library]"));
    return app;
  }

  // The demo ended as its player ends it: the launcher quits, and the
  // script stops the world it started.
  void EndDemo(Launcher& app) {
    app.QA("POST", "/quit");
    ASSERT_TRUE(demo_);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    auto done = ctx.OnDone([&] { (void)demo_->SignalGroup(SIGKILL); });
    const auto st = demo_->Wait();
    cancel();
    EXPECT_TRUE(st.Success()) << st.String() << "\n" << out_->All();
    demo_.reset();
  }

  void TearDown() override {
    if (demo_) {
      (void)demo_->SignalGroup(SIGKILL);
      demo_->Wait();
    }
    PageTest::TearDown();
  }

  std::unique_ptr<Lines> out_ = std::make_unique<Lines>();
  std::unique_ptr<proc::Process> demo_;
};

// Every area answers from the world without a step beyond the README:
// packs with Fabric and Forge install, each catalog lists a mod that fits
// each, a seeded catalog pack installs, a pack is published; and two starts of
// the demo (the second finds the update the first downloaded) leave the
// host's package database as it was.
TEST_F(Demo, TheDemoAsTheReadmeGivesItWorksInEveryAreaAndLeavesTheHostsPackagesAlone) {
  const std::string selections = dpkgSelections();
  ASSERT_FALSE(selections.empty());

  auto app = StartDemo(1);
  ASSERT_TRUE(app && app->ok()) << out_->All();
  DemoPages pages{*app};
  const std::string fabric = pages.NewPack("Фабрика", "1.21.1", "fabric");
  ASSERT_FALSE(fabric.empty());
  const std::string forge = pages.NewPack("Кузница", "1.20.1", "forge");
  ASSERT_FALSE(forge.empty());
  auto forgeFull = app->Eval("return await window.go.modpacks.Service.GetFull(" + json::Marshal(forge) + ");");
  EXPECT_EQ(forgeFull["meta"]["modloader"]["type"], "forge") << forgeFull.dump();

  // Each catalog has a mod for each of the two packs, and it goes in with
  // what it requires (Chunky's Fabric build requires Fabric API).
  auto dirOf = [&](const std::string& id) {
    return app->Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(id) + ")).dir;").get<std::string>();
  };
  pages.FindMod("modrinth", "Фабрика", "fALzjamp");
  ASSERT_NO_FATAL_FAILURE(pages.InstallMod("modrinth", "fALzjamp", dirOf(fabric), {"Chunky-Fabric-1.21.1-1.4.16.jar", "fabric-api-1.21.1-0.102.0.jar"}));
  pages.FindMod("curseforge", "Кузница", "223852");
  ASSERT_NO_FATAL_FAILURE(pages.InstallMod("curseforge", "223852", dirOf(forge), {"storagedrawers-1.0.0.jar"}));
  pages.InstallCatalogPack("Небесные острова");
  ASSERT_NO_FATAL_FAILURE(pages.Publish(fabric));
  ASSERT_NO_FATAL_FAILURE(EndDemo(*app));

  // The second start finds the world's release downloaded by the first and
  // stops at "ready to install", saying why.
  app = StartDemo(1);
  ASSERT_TRUE(app && app->ok()) << out_->All();
  const std::string log = demoSlurp(Build() / "demo/user1/launcher.log");
  EXPECT_NE(log.find("launcher update: applying previously downloaded update version=9.9.0"), std::string::npos) << log;
  EXPECT_NE(log.find("в режиме проверки пакет не ставится в систему"), std::string::npos) << log;
  app->Screenshot("second-start");
  ASSERT_NO_FATAL_FAILURE(EndDemo(*app));
  EXPECT_EQ(dpkgSelections(), selections);
}

class FirstEvening : public PageTest {
 protected:
  // The whole display, as the player sees it (native menus included), beside the test's screenshots.
  void DisplayShot(const std::string& step) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string dir = kx::testing::BinaryDir() + "/screenshots/" + info->test_suite_name() + "." + info->name();
    fs::create_directories(dir);
    DisplayTool("import", {"-window", "root", dir + "/display-" + step + ".png"});
  }
};

// A start that applies a pending update holds the shell for seconds (here
// the package tools of a scratch system, which take their time and fail)
// while the page already asks for the friends link: the link waits for its
// service and boris's invitation reaches alina.
TEST_F(FirstEvening, AfterAStartThatAppliedAnUpdateAnInvitationArrives) {
  StartWorld();
  const fs::path shims = tmp() / "shims";
  fs::create_directories(shims);
  for (const char* tool : {"apt-get", "dpkg"}) {
    std::ofstream(shims / tool) << "#!/bin/sh\ntouch \"" << (shims / "ran").string() << "\"\nsleep 4\n"
                                << "echo 'E: the scratch system refuses' >&2\nexit 100\n";
    fs::permissions(shims / tool, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const LaunchOptions opts{.env = {"PATH=" + shims.string() + ":" + (path ? path : "/usr/bin:/bin"), "KESTROVA_QA_PACKAGE_INSTALL=1"},
                           .signInAs = "alina@devworld.test",
                           .password = "devworld-1"};
  auto& first = Launch(opts);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.log().WaitFor("update downloaded silently to", std::chrono::minutes(1))) << first.log().Tail(20);
  QuitLauncher();

  auto& app = Launch(opts);
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(app.log().Has("launcher update: applying previously downloaded update"));
  EXPECT_TRUE(fs::exists(shims / "ran")) << "the update was not applied at start";
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-friends]");
  ASSERT_TRUE(app.WaitShown("[data-testid=friend-row][data-user=\"boris\"]"));
  // The link up (it was refused once, for the whole session, before).
  ASSERT_TRUE(app.WaitShown("[data-testid=friends-link][data-state=connected]")) << app.Text("[data-testid=friends-link]");
  ActAs(world(), 2, "POST", "/api/friends/invite-game", json::Value{{"friend_user_id", 1}});
  const std::string invite = "[data-testid=invite-in][data-user=boris]";
  ASSERT_TRUE(app.WaitShown(invite));
  EXPECT_NE(app.Text(invite).find("boris приглашает вас в свой мир"), std::string::npos) << app.Text(invite);
  app.Screenshot("invited-after-update");
}

// A pack whose loader does not install is not kept: the dialog says so,
// and neither the library nor the next start finds a pack.
TEST_F(FirstEvening, APackWhoseForgeInstallFailsLeavesNothingAfterARestart) {
  StartWorld({"--public"});
  const LaunchOptions opts{.signInAs = "alina@devworld.test", .password = "devworld-1"};
  auto& app = Launch(opts);
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  world().Call("POST", "/_world/faults", R"({"method":"GET","path":"/prism-meta/v1/net.minecraftforge/47.4.10.json","kind":"status","status":404})");
  app.Click("[data-testid=nav-library]");
  app.WaitShown("[data-testid=library-packs]");
  app.Click("[data-testid=library-new]");
  app.WaitShown("[data-testid=library-new-dialog]");
  app.Type("[data-testid=library-new-name] input", "Сломанная");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=library-new-version] option').length > 0", "the versions"));
  app.SetValue("[data-testid=library-new-version] select", "1.20.1");
  app.WaitShown("[data-testid=library-new-loader-forge]");
  app.Click("[data-testid=library-new-loader-forge]");
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=library-new-loader-version] select')?.value === '47.4.10'",
                          "the recommended Forge"));
  app.Click("[data-testid=library-new-create]");
  ASSERT_TRUE(app.WaitShown("[data-testid=library-new-error]", kDemoInstall));
  app.Screenshot("forge-failed");
  EXPECT_EQ(app.Eval("return (await window.go.modpacks.Service.List()).length;").get<int>(), 0);
  auto records = [&] {
    int n = 0;
    if (fs::exists(instancesDir()))
      for (const auto& e : fs::recursive_directory_iterator(instancesDir())) n += e.path().filename() == "meta.vekta";
    return n;
  };
  EXPECT_EQ(records(), 0) << "the failed pack's folder was kept";

  auto& again = Launch(opts);
  ASSERT_TRUE(again.ok());
  again.WaitFirstPaint();
  again.Click("[data-testid=nav-library]");
  again.WaitShown("[data-testid=library-packs]");
  EXPECT_EQ(again.Eval("return (await window.go.modpacks.Service.List()).length;").get<int>(), 0);
  EXPECT_EQ(again.Count("[data-testid=library-pack]"), 0);
  again.Screenshot("after-restart");
}

// The visible windows of the launcher's process on the display.
int VisibleWindows(Launcher& app) {
  auto r = RunDisplayTool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app.pid())});
  return r ? static_cast<int>(strings::Fields(r->stdoutData).size()) : -1;
}

// A right-click with the player's pointer on what selector names.
void RightClick(Launcher& app, const std::string& selector) {
  auto at = app.Eval("return kx.rect(" + json::Marshal(selector) + ");");
  ASSERT_TRUE(at.is_object()) << selector;
  auto win = RunDisplayTool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app.pid())});
  ASSERT_TRUE(win && !strings::Fields(win->stdoutData).empty());
  const std::string id = strings::Fields(win->stdoutData).front();
  ASSERT_TRUE(RunDisplayTool("xdotool", {"mousemove", "--sync", "--window", id, std::to_string(at["x"].get<int>()),
                                         std::to_string(at["y"].get<int>()), "click", "3"}));
}

// The web view's own menu (back, forward, reload) never opens; a text
// field keeps its clipboard menu.
TEST_F(FirstEvening, ARightClickOpensNoMenuButATextFieldKeepsItsClipboardItems) {
  StartWorld();
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-friends]");
  ASSERT_TRUE(app.WaitShown("[data-testid=friends-page] input"));
  const int before = VisibleWindows(app);
  ASSERT_GT(before, 0);
  RightClick(app, "[data-testid=friends-page] h1");
  // A menu the view opens shows within its event's handling; the page's own
  // next frame comes after it.
  app.Eval("await new Promise(r => requestAnimationFrame(() => setTimeout(r, 300))); return true;");
  EXPECT_EQ(VisibleWindows(app), before) << "a menu opened on the page";
  app.Screenshot("right-click-page");

  RightClick(app, "[data-testid=friends-page] input");
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (VisibleWindows(app) == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_GT(VisibleWindows(app), before) << "the text field's menu did not open";
  // The menu is the toolkit's, outside the page's own picture: the display's.
  DisplayShot("right-click-field");
  app.XKey("Escape");
}

// The window does not go below its minimum size, and the layout holds
// there: the navigation shows its icons only, the update banner one line.
TEST_F(FirstEvening, TheWindowAtItsMinimumSizeKeepsItsLayout) {
  StartWorld();
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  ASSERT_TRUE(app.WaitShown("[data-testid=update-banner]", std::chrono::minutes(1)));
  // The test's desktop has no tray host, and the launcher says so.
  EXPECT_TRUE(app.log().Has("tray: no status-notifier host on this desktop")) << app.log().Tail(20);
  auto win = RunDisplayTool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app.pid())});
  ASSERT_TRUE(win && !strings::Fields(win->stdoutData).empty());
  const std::string id = strings::Fields(win->stdoutData).front();
  // The window manager holds the window to the minimum its hints give.
  const std::string hints = DisplayTool("xprop", {"-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("program specified minimum size: 960 by 600"), std::string::npos) << hints;
  ASSERT_TRUE(RunDisplayTool("xdotool", {"windowsize", "--sync", id, "960", "600"}));
  ASSERT_TRUE(app.WaitFor("window.innerWidth === 960 && window.innerHeight === 600", "the window at its minimum"));
  ASSERT_TRUE(app.WaitFor("document.querySelector('.nav').getBoundingClientRect().width <= 64", "the navigation as icons"));
  const auto banner = app.Eval("const b = document.querySelector('[data-testid=update-banner]').getBoundingClientRect();"
                               "const t = document.querySelector('.update-banner__text').getBoundingClientRect();"
                               "return {banner: b.height, text: t.height};");
  EXPECT_LT(banner["banner"].get<double>(), 60) << banner.dump();
  EXPECT_LT(banner["text"].get<double>(), 30) << "the banner's text wraps: " << banner.dump();
  // Each area's button still names it for assistive technology.
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=nav-friends]').textContent;").get<std::string>(), "Друзья");
  app.Click("[data-testid=nav-friends]");
  ASSERT_TRUE(app.WaitShown("[data-testid=friend-row][data-user=\"boris\"]"));
  app.Screenshot("minimum-size");
}

}  // namespace
}  // namespace kx::e2e
