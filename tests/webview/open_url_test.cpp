// Links the page hands to the desktop: web links reach the default
// browser (a fake one registered for https in private XDG folders), other
// schemes are refused, and a link the player follows in the page leaves
// through the browser too while the window keeps the app.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::webview {
namespace {

// Runs in the death test's fresh process (GLib caches the XDG folders on
// first use), which repeats the test body up to here with its own folder;
// it removes that folder itself since it ends without unwinding.
void openFromPage(const std::string& opened, const std::string& folder) {
  auto log = std::make_unique<testing::LogCapture>();
  App app;
  testing::ReadyCounter ready;
  auto files = std::make_shared<MapAssetSource>();
  files->Add("index.html",
             "<!doctype html><p>links</p><a id=away href='https://example.invalid/away'>away</a>"
             "<a id=here href='#more'>here</a><form id=send action='https://example.invalid/form'></form>");
  WindowOptions opts;
  opts.gpu = GpuPolicy::Never;
  opts.assets = std::make_shared<AssetServer>(files);
  opts.onDomReady = ready.Hook();
  auto win = app.NewWindow(opts);
  bool ok = false;
  auto st = testing::RunDriven(app, [&] {
    if (!ready.WaitFor(1)) return;
    auto r = testing::Eval(*win, R"(
        runtime.BrowserOpenURL('file:///etc/passwd');
        runtime.BrowserOpenURL('javascript:alert(1)');
        runtime.BrowserOpenURL('https://example.invalid/news?id=7');
        return true;)");
    if (!r) return;
    ok = testing::WaitUntil([&] { return kx::testing::Slurp(opened) == "https://example.invalid/news?id=7\n"; }) &&
         log->Has(R"(webview: refused to open "file:///etc/passwd")") &&
         log->Has(R"x(webview: refused to open "javascript:alert(1)")x");
    if (!ok) return;
    // A link inside the app stays in it; one out of it, or a form sent away,
    // never takes the window along.
    ok = testing::Eval(*win, R"(
        document.getElementById('here').click();
        document.getElementById('send').submit();
        document.getElementById('away').click();
        return true;)").has_value() &&
         testing::WaitUntil([&] {
           return kx::testing::Slurp(opened) == "https://example.invalid/news?id=7\nhttps://example.invalid/away\n";
         });
    if (!ok) return;
    auto where = testing::Eval(*win, "return location.href;");
    ok = where && where->find("kx://app/") != std::string::npos && where->find("#more") != std::string::npos;
  });
  log.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::_Exit(st && ok ? 0 : 1);
}

TEST(OpenURL, PageLinksGoToTheDefaultBrowserOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kx::testing::TempDir dir;
  std::string opened = dir / "opened";
  std::string browser = dir.Write("fake-browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
  ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);
  dir.Write("data/applications/kx-fake-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + browser +
                " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
  dir.Write("config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=kx-fake-browser.desktop\n"
            "x-scheme-handler/http=kx-fake-browser.desktop\n");
  kx::testing::EnvGuard env;
  env.Set("XDG_DATA_HOME", dir / "data");
  env.Set("XDG_CONFIG_HOME", dir / "config");
  EXPECT_EXIT(openFromPage(opened, dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kx::webview
