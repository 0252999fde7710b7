// The page tests' own ground: what the page complains of reaches the test,
// input reaches the page, and pictures are taken.
#include "frontend_e2e/support/page.h"

#include <filesystem>
#include <thread>

namespace kx::e2e {
namespace {

class Harness : public PageTest {};

// An error nobody catches, a rejection nobody handles and a console.error
// each reach the console log with their own level and text: a page test
// that passes has seen none of them. The browser's resize-observer note is
// a warning only.
TEST_F(Harness, ConsoleCarriesErrorsTheTestMustSee) {
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  app.Eval(R"(
    setTimeout(() => { throw new Error('e2e-uncaught'); }, 0);
    Promise.reject(new Error('e2e-rejected'));
    console.error('e2e-console', {n: 1});
    console.log('e2e-plain');
    // A resize observer that moves what it observes: the browser notes the
    // rest waits for the next frame, which is no error of the page.
    const box = document.body.appendChild(document.createElement('div'));
    let grown = 0;
    new ResizeObserver(() => { if (grown++ < 3) box.style.height = 10 + grown + 'px'; }).observe(box);
    return true;)");
  // The uncaught error fires on a later turn of the page's loop; the log
  // is read until all four are there.
  std::map<std::string, std::string> byText;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (byText.size() < 5 && std::chrono::steady_clock::now() < end) {
    for (const auto& m : app.Console()) {
      const std::string text = m.value("text", "");
      for (const char* part : {"e2e-uncaught", "e2e-rejected", "e2e-console", "e2e-plain", "ResizeObserver loop"})
        if (text.find(part) != std::string::npos) byText[part] = m.value("level", "");
    }
    if (byText.size() < 5) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(byText["e2e-uncaught"], "uncaught");
  EXPECT_EQ(byText["e2e-rejected"], "unhandledrejection");
  EXPECT_EQ(byText["e2e-console"], "error");
  EXPECT_EQ(byText["e2e-plain"], "log");
  EXPECT_EQ(byText["ResizeObserver loop"], "warn");
  // Provoked here; any other error still fails the test.
  for (const char* part : {"e2e-uncaught", "e2e-rejected", "e2e-console"}) app.ExpectConsoleError(part);
  app.CheckConsole();
}

// Typed text and a click through DOM events, and a real click and real
// keys through the X server, reach a field the test puts in the page; each
// step leaves its picture.
TEST_F(Harness, InputReachesThePage) {
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  app.Eval(R"(
    const box = document.createElement('div');
    box.id = 'e2e-box';
    box.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;background:#fff;padding:8px';
    box.innerHTML = '<input id="e2e-field"><button id="e2e-button">ok</button><span id="e2e-out"></span>';
    document.body.appendChild(box);
    const out = box.querySelector('#e2e-out');
    box.querySelector('#e2e-button').addEventListener('click', (e) => {
      out.textContent = 'clicked:' + e.isTrusted + ':' + box.querySelector('#e2e-field').value;
    });
    return true;)");
  app.Type("#e2e-field", "привет");
  app.Click("#e2e-button");
  EXPECT_TRUE(app.WaitText("#e2e-out", "clicked:false:привет"));
  app.Screenshot("dom-input");

  app.XClick("#e2e-field");
  app.XKey("ctrl+a");
  app.XType("xdo");
  EXPECT_TRUE(app.WaitFor("document.activeElement && document.activeElement.id === 'e2e-field' && "
                          "document.activeElement.value === 'xdo'",
                          "the typed keys in the field"));
  app.XClick("#e2e-button");
  EXPECT_TRUE(app.WaitText("#e2e-out", "clicked:true:xdo"));
  app.Screenshot("x-input");
  EXPECT_TRUE(std::filesystem::exists(kx::testing::BinaryDir() + "/screenshots/Harness.InputReachesThePage/01-dom-input.png"));
}

// The queue a test fills keeps its files inside the launcher's own folder
// for them: a path that leaves it is refused and nothing is queued.
TEST_F(Harness, TheDownloadQueueKeepsFilesInsideItsFolder) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  const std::string url = world().url() + "/files/blob/inside.bin?size=64";
  for (const char* path : {"../escape.bin", "a/../../escape.bin", "/tmp/escape.bin", ""}) {
    SCOPED_TRACE(path);
    auto r = app.QA("POST", "/downloads/enqueue",
                    json::Value{{"tasks", {{{"url", url}, {"path", path}, {"size", 64}}}}}.dump());
    EXPECT_FALSE(r.value("ok", true)) << r.dump();
  }
  auto ok = app.QAOk("POST", "/downloads/enqueue",
                     json::Value{{"tasks", {{{"url", url}, {"path", "sub/inside.bin"}, {"size", 64}}}}}.dump());
  EXPECT_EQ(ok.value("queued", 0), 1);
  const std::string file = dataDir() + "/qa-downloads/sub/inside.bin";
  const auto end = std::chrono::steady_clock::now() + kWait;
  // Nothing tells the test when the manager has renamed the file in place.
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(std::filesystem::file_size(file), 64u);
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/escape.bin"));
  EXPECT_FALSE(std::filesystem::exists(tmp() / "escape.bin"));
}

}  // namespace
}  // namespace kx::e2e
