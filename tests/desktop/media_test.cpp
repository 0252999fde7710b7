// The media switches in a real web view: the status line, microphone and
// camera requests from mock capture devices, and the origin rule.
#include "internal/app/windows/media.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>

#include "core/log.h"
#include "platform/webview/assets.h"
#include "support/http_server.h"
#include "webview/harness.h"

namespace kx::app::windows {
namespace {

using webview::testing::Eval;
using webview::testing::ReadyCounter;
using webview::testing::RunDriven;
using webview::testing::WaitUntil;

// Hands its own address to the logger's capture sink for as long as it lives, so the object must
// stay where it is and outlive everything that logs into it.
class Lines {
 public:
  Lines() {
    log::SetCaptureSink(
        [](std::string_view line, void* self) {
          auto* me = static_cast<Lines*>(self);
          std::lock_guard lk(me->mu_);
          me->lines_.emplace_back(line);
        },
        this);
  }
  ~Lines() { log::SetCaptureSink(nullptr, nullptr); }
  // Counts lines, not occurrences: a line that holds part twice still adds one.
  int Count(std::string_view part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Kinds are sorted so the order of tracks doesn't matter, and the tracks are stopped to free the
// devices for the next request. A refusal comes back as the exception's name, so a failing check
// says why.
const char* kAskMedia = R"(
    try {
      const s = await navigator.mediaDevices.getUserMedia({audio: true, video: true});
      const kinds = s.getTracks().map(t => t.kind).sort();
      s.getTracks().forEach(t => t.stop());
      return kinds;
    } catch (e) { return e.name; })";

TEST(WebViewMedia, SwitchedOnBeforeTheFirstLoadAndGrantedOnlyToTheAppsOrigin) {
  // Declared first, so it captures before media is switched on and is destroyed last, after the
  // window and the app.
  Lines lines;
  kx::testing::HttpServer other;
  other.Reply("GET", "/", 200, "<!doctype html><html><body>elsewhere</body></html>",
              http::Header{{"Content-Type", {"text/html"}}});

  // Has to come before the window loads a page: the status line expected below ends by saying the
  // settings were applied before the load.
  EnableWebViewMedia();
  webview::App app;
  ReadyCounter ready;
  webview::WindowOptions o;
  o.gpu = webview::GpuPolicy::Never;
  o.onDomReady = ready.Hook();
  auto files = std::make_shared<webview::MapAssetSource>();
  files->Add("index.html", "<!doctype html><html><body>app</body></html>");
  o.assets = std::make_shared<webview::AssetServer>(files);
  auto win = app.NewWindow(o);

  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    const std::string want = Sprintf(
        "webkit: WebKitGTK %d.%d.%d, медиа вкл, WebRTC-настройка: вкл, WebAudio: вкл, MSE: вкл, применено до загрузки "
        "страницы",
        static_cast<int>(webkit_get_major_version()), static_cast<int>(webkit_get_minor_version()),
        static_cast<int>(webkit_get_micro_version()));
    ASSERT_TRUE(WaitUntil([&] { return lines.Count(want) == 1; })) << want;
    // The prefix alone also catches a second status line with different text, which the full match
    // above would miss.
    EXPECT_EQ(lines.Count("webkit: WebKitGTK"), 1);

    // Tests have no camera: WebKit's mock devices stand in.
    std::promise<void> set;
    // Web view settings belong to the GTK thread, and this body runs on another one. The promise
    // makes sure the mock devices are on before the page asks.
    app.Post([&] {
      auto* view = static_cast<WebKitWebView*>(win->NativeWebView());
      webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
      set.set_value();
    });
    set.get_future().wait();

    EXPECT_EQ(Eval(*win, kAskMedia).value_or("?"), R"(["audio","video"])");
    // Browsers leave device labels empty until access is granted, so one non-empty label proves
    // the grant.
    EXPECT_EQ(Eval(*win, "return (await navigator.mediaDevices.enumerateDevices()).some(d => d.label !== '');")
                  .value_or("?"),
              "true")
        << "the device list is granted too";

    // A second call: no second status task, no second switch-on.
    int searches = detail::Searches();
    // Two more searches give the repeated call time to act; checked at once, the count of
    // switch-ons could still be one whatever the call did.
    EnableWebViewMedia();
    ASSERT_TRUE(WaitUntil([&] { return detail::Searches() >= searches + 2; }));
    EXPECT_EQ(detail::SwitchedOn(), 1);

    // The view is never led to another origin, so no page of one is there
    // to ask: the location set to it is refused before any request.
    win->ExecJS("location.href = " + json::Marshal(other.url("/")) + ";");
    const std::string refused = "webview: refused to navigate to \"" + other.url("/") + "\"";
    ASSERT_TRUE(WaitUntil([&] { return lines.Count(refused) == 1; }));
    EXPECT_TRUE(webview::IsAppURI(win->URI().value_or(""))) << win->URI().value_or("");
    EXPECT_EQ(Eval(*win, "return document.body.textContent;").value_or(""), "\"app\"");
    EXPECT_EQ(other.Hits("/"), 0);

    // A frame inside the app's page is granted only while it is of the
    // app's origin: sandboxed, it is of none, and gets nothing even when the
    // page hands it the devices.
    struct Frame {
      const char* sandbox;
      const char* want;
    };
    // Without a sandbox, a srcdoc frame inherits the origin of the page that holds it. With
    // allow-scripts but no allow-same-origin its origin is opaque, so the request fails although
    // f.allow delegates both devices.
    for (const Frame& c : {Frame{"", R"("audio,video")"}, Frame{"allow-scripts", R"("NotAllowedError")"}}) {
      // The listener is set before the frame is attached, so its answer can't be missed, and it
      // ignores other senders. The leading Promise.resolve() turns even a synchronous throw, such
      // as a missing mediaDevices, into a rejection that is posted back.
      auto got = Eval(*win, std::string("const f = document.createElement('iframe');") +
                                (*c.sandbox ? "f.sandbox = '" + std::string(c.sandbox) + "';" : std::string()) +
                                "f.allow = 'camera; microphone';"
                                "const answer = new Promise(ok => { window.onmessage = (e) => {"
                                "  if (e.source === f.contentWindow) ok(e.data); }; });"
                                "f.srcdoc = '<script>Promise.resolve()"
                                ".then(() => navigator.mediaDevices.getUserMedia({audio: true, video: true}))"
                                ".then(s => { const k = s.getTracks().map(t => t.kind).sort().join(); "
                                "s.getTracks().forEach(t => t.stop()); parent.postMessage(k, \"*\"); },"
                                " e => parent.postMessage(e.name, \"*\"));<\\/script>';"
                                "document.body.appendChild(f);"
                                "const r = await answer; f.remove(); return r;");
      EXPECT_EQ(got.value_or(got.error().message()), c.want) << "sandbox=\"" << c.sandbox << "\"";
    }
    EXPECT_EQ(lines.Count("webkit: WebKitGTK"), 1);
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST(WebViewMedia, FocusSwitchKeepsEveryToplevelFromTakingTheFocus) {
  webview::App app;
  ReadyCounter ready;
  webview::WindowOptions o;
  o.gpu = webview::GpuPolicy::Never;
  o.onStartup = ready.Hook();
  auto win = app.NewWindow(o);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    std::promise<std::pair<bool, bool>> got;
    app.Post([&] {
      auto* w = GTK_WINDOW(win->NativeWindow());
      bool before = gtk_window_get_accept_focus(w);
      disable_focus_on_map();
      // Joined with ||, so the second value is false only when both focus flags are off.
      got.set_value({before, gtk_window_get_accept_focus(w) || gtk_window_get_focus_on_map(w)});
    });
    auto [before, after] = got.get_future().get();
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
  });
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace kx::app::windows
