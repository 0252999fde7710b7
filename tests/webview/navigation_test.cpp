// The window keeps the app: every way a page can try to leave for another
// site, or for an app address that is not its own page, is refused before
// a request is made, and the page stays as it was.
#include "support/http_server.h"
#include "webview/harness.h"

namespace kx::webview {
namespace {

using testing::Eval;
using testing::ReadyCounter;
using testing::RunDriven;
using testing::WaitUntil;

// Loads index.html in a window, then runs a table of scripts in that one page, each trying a
// different way out. For each case it waits for the refusal in the captured log, then reads the
// address and heading back from the page. The cases share the window, so each one starts from the
// page the one before left standing. The load count and the foreign server's hit count are checked
// once, for the whole run.
TEST(Navigation, TheWindowNeverLeavesItsPage) {
  kx::testing::HttpServer foreign;
  foreign.Reply("GET", "/page", 200, "<!doctype html><html><body>elsewhere</body></html>");
  const std::string away = foreign.url("/page");

  auto files = std::make_shared<MapAssetSource>();
  files->Add("index.html", "<!doctype html><html><head></head><body><h1>main</h1></body></html>");
  files->Add("other.html", "<!doctype html><html><body><h1>other</h1></body></html>");
  files->Add("msgmedia/1", "<!doctype html><html><body><h1>attachment</h1></body></html>");
  ReadyCounter ready;
  WindowOptions opts;
  opts.gpu = GpuPolicy::Never;
  opts.assets = std::make_shared<AssetServer>(files);
  opts.onDomReady = ready.Hook();

  struct Case {
    std::string name;
    std::string script;  // run in the page
    std::string refusal;  // the log line's part that says it was refused
  };
  // The JSON text of the address, quotes included, serves both as a literal inside the scripts and
  // as the quoted form in the log line. The form case adds only the opening quote, because
  // submitting a GET form puts a "?" after "/page" before the closing one.
  const std::string q = json::Marshal(away);
  const std::vector<Case> cases = {
      {"a script setting the location", "location.href = " + q + ";", "refused to navigate to " + q},
      {"a script replacing the location", "location.replace(" + q + ");", "refused to navigate to " + q},
      {"a meta refresh",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + " + q +
           "; document.head.append(m);",
       "refused to navigate to " + q},
      {"a form sent away",
       "const f = document.createElement('form'); f.method = 'get'; f.action = " + q +
           "; document.body.append(f); f.submit();",
       "refused to navigate to \"" + away},
      {"a frame of another site", "const f = document.createElement('iframe'); f.src = " + q + "; document.body.append(f);",
       "refused to navigate to " + q},
      {"a link to an attachment",
       "const a = document.createElement('a'); a.href = '/msgmedia/1'; document.body.append(a); a.click();",
       R"(refused to open "kx://app/msgmedia/1" in the window)"},
      {"a link to another page of the app",
       "const a = document.createElement('a'); a.href = '/other.html'; document.body.append(a); a.click();",
       R"(refused to open "kx://app/other.html" in the window)"},
      {"a script opening an attachment", "location.href = '/msgmedia/1';",
       R"(refused to open "kx://app/msgmedia/1" in the window)"},
      {"a script opening an attachment by an escaped path", "location.href = '/%6Dsgmedia/1';",
       R"(refused to open "kx://app/%6Dsgmedia/1" in the window)"},
  };

  testing::LogCapture log;
  App app;
  auto win = app.NewWindow(opts);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    const std::string home = Eval(*win, "return location.href;").value();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Several cases expect the same text, so a refusal left from an earlier case would end the
      // wait at once.
      log.Clear();
      ASSERT_TRUE(Eval(*win, c.script + " return true;"));
      EXPECT_TRUE(WaitUntil([&] { return log.Has(c.refusal); }));
      // Eval answers with JSON text, so home still carries its quotes. It is parsed first, or
      // Marshal would quote it a second time.
      EXPECT_EQ(Eval(*win, "return [location.href, document.querySelector('h1').textContent];").value(),
                json::Marshal(std::vector<std::string>{json::Parse<std::string>(home).value(), "main"}));
    }
    // Loading the same page again would leave address and heading unchanged; only this count would
    // show it.
    EXPECT_EQ(ready.count(), 1) << "the page was loaded again";
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(foreign.Hits("/page"), 0) << "a request left for the other site";
}

}  // namespace
}  // namespace kx::webview
