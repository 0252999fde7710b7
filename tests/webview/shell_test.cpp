// The shell under a real display (Xvfb) and session bus: pages served
// from an in-test asset source talk to bound services and events.
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <latch>

#include "platform/webview/dialogs.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::webview {
namespace {

using testing::Eval;
using testing::ReadyCounter;
using testing::RunDriven;
using testing::WaitUntil;

// Runs real windows over in-memory pages and checks what passes between page and C++: bound calls,
// events, asset requests, close handling, dialogs, sizes and drops. The fixture holds the
// bindings, assets and load counter that its options hand to a window, so a test adds its handlers
// and routes before creating that window. The test body then waits for the page's DOM before
// touching it. Driving code runs off the GTK thread, which lets it block on page answers and on
// work posted to GTK.
struct ShellSettings {
  std::string language = "ru";
  int memoryMb = 2048;
  std::vector<std::string> jvmArgs{"-Xss2m"};
  // The names here are the keys the page sees, and their order is the order Marshal writes, which
  // the first test compares as text.
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("language", &ShellSettings::language), field("memory_mb", &ShellSettings::memoryMb),
                  field("jvm_args", &ShellSettings::jvmArgs));
  }
};

// Bound by member pointer together with an instance, so the instance has to outlive the calls. The
// text of a failed Status is what the page's promise rejects with.
class SettingsService {
 public:
  Result<ShellSettings> GetSettings() { return ShellSettings{}; }
  Status SetMemory(int mb) {
    // The bound is inclusive: 512 is accepted and 511 fails. The page test sends 100 and expects
    // "memory 100 MB is below the minimum".
    if (mb < 512) return Fail(Errorf("memory %d MB is below the minimum", mb));
    return Ok();
  }
};

// The headings tell the two pages apart in tests that ask which one is showing; other.html is the
// target of the bridge test's second load.
std::shared_ptr<MapAssetSource> pages() {
  auto files = std::make_shared<MapAssetSource>();
  files->Add("index.html", "<!doctype html><html><body><h1>main</h1></body></html>");
  files->Add("other.html", "<!doctype html><html><body><h1>other</h1></body></html>");
  return files;
}

// GoogleTest builds a new fixture for each test, so bindings, routes and load counts do not carry
// over. Each App is a local of a test body and is destroyed before these members, which its
// handlers and hooks point to.
class Shell : public ::testing::Test {
 protected:
  // Each call returns a fresh struct, but the bindings, assets and counter behind it are shared. A
  // test may change the copy freely before passing it to NewWindow.
  WindowOptions Options() {
    WindowOptions o;
    o.title = "test";
    o.width = 640;
    o.height = 480;
    o.gpu = GpuPolicy::Never;
    o.bindings = bindings;
    o.assets = assets;
    o.onDomReady = ready.Hook();
    return o;
  }
  std::shared_ptr<Bindings> bindings = std::make_shared<Bindings>();
  std::shared_ptr<AssetServer> assets = std::make_shared<AssetServer>(pages());
  ReadyCounter ready;
  SettingsService settings;
};

TEST_F(Shell, PageCallsBoundMethodsOnTasksOfTheirOwn) {
  App app;
  bindings->Bind("launcherconfig", "Service", "GetSettings", &SettingsService::GetSettings, &settings);
  bindings->Bind("launcherconfig", "Service", "SetMemory", &SettingsService::SetMemory, &settings);
  std::atomic<bool> ranOnGtk{false};
  // Keeps Slow blocked until the test has seen another call answered.
  std::latch release(1);
  bindings->BindFunc("probe", "Service", "Slow", [&] {
    ranOnGtk = ranOnGtk || app.OnGtkThread();
    release.wait();
    return std::string("slow done");
  });
  bindings->BindFunc("probe", "Service", "Fast", [&](int a, int b) {
    ranOnGtk = ranOnGtk || app.OnGtkThread();
    return a + b;
  });
  auto win = app.NewWindow(Options());

  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    auto got = Eval(*win, "return await window.go.launcherconfig.Service.GetSettings();");
    ASSERT_TRUE(got) << got.error().message();
    // Parsed and marshalled again rather than compared as received, since the page's engine may
    // order the keys differently from json_fields.
    auto record = json::Parse<ShellSettings>(*got);
    ASSERT_TRUE(record) << *got;
    EXPECT_EQ(json::Marshal(*record), R"({"language":"ru","memory_mb":2048,"jvm_args":["-Xss2m"]})");
    // The page reports the type of what it caught as well as its text: the rejection has to be a
    // plain string, not an Error object.
    EXPECT_EQ(Eval(*win, R"(
        try { await window.go.launcherconfig.Service.SetMemory(100); return 'resolved'; }
        catch (e) { return {type: typeof e, text: e}; })")
                  .value(),
              R"({"type":"string","text":"memory 100 MB is below the minimum"})");
    // A blocked call holds up neither the page nor other calls.
    ASSERT_TRUE(Eval(*win, "window.slow = window.go.probe.Service.Slow(); return true;"));
    // Slow is still waiting on the latch here, so getting 42 shows that the two calls do not queue
    // behind each other. Its promise was stored on window so that a later Eval can await it.
    EXPECT_EQ(Eval(*win, "return await window.go.probe.Service.Fast(40, 2);").value(), "42");
    // Has to come after Fast has answered, or the check above proves nothing, and before awaiting
    // window.slow, which could not settle otherwise.
    release.count_down();
    EXPECT_EQ(Eval(*win, "return await window.slow;").value(), R"("slow done")");
    // Wrong arity comes back as a rejection too.
    EXPECT_EQ(Eval(*win, "return await window.go.probe.Service.Fast(1).catch(e => 'rejected: ' + e);").value(),
              R"("rejected: received 1 arguments to method 'Fast', expected 2")");
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(ranOnGtk.load());
}

// Answers long enough to travel as a string for the page to parse come as
// the same value, whatever their texts hold.
TEST_F(Shell, LongAnswersArriveAsTheSameValue) {
  App app;
  std::vector<std::string> lines;
  // Each line mixes what JSON, HTML and script literals treat specially: quotes, a backslash, a
  // closing script tag, an entity, the two Unicode line separators, a control character and a
  // template literal. At about 80 bytes a line, 400 of them make some 32 kB before escaping.
  for (int i = 0; i < 400; ++i)
    lines.push_back("строка " + std::to_string(i) + " \"в кавычках\" \\ </script><b>&amp;</b> \u2028\u2029 \x01 ' `${x}`");
  bindings->BindFunc("probe", "Service", "Long", [&] { return lines; });
  const std::vector<std::string> few{"</script>\"", "ё"};
  bindings->BindFunc("probe", "Service", "Short", [&] { return few; });
  auto win = app.NewWindow(Options());
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    for (const std::string m : {"Long", "Short"}) {
      // An answer the page failed to parse would still be a string; typeof then yields "string",
      // which cannot be parsed as a vector below, so the test fails instead of comparing text.
      auto got = Eval(*win, "const v = await window.go.probe.Service." + m + "(); return Array.isArray(v) ? v : typeof v;");
      ASSERT_TRUE(got) << got.error().message();
      auto back = json::Parse<std::vector<std::string>>(*got);
      ASSERT_TRUE(back) << m << ": " << got->substr(0, 200);
      EXPECT_EQ(*back, m == "Long" ? lines : few) << m;
    }
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(Shell, EventsTravelBothWays) {
  App app;
  auto win = app.NewWindow(Options());
  std::promise<std::string> fromPage;
  win->On("launcher:ui:pong", [&](const std::string& payload) { fromPage.set_value(payload); });
  std::promise<std::string> backEndOwn;
  // An event sent without a payload gives this handler an empty string, so the stored value is
  // just "seen".
  win->Once("launcher:tray:show", [&](const std::string& payload) { backEndOwn.set_value("seen" + payload); });

  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    // Waiting for this Eval puts both page listeners in place before the events are emitted. The
    // second one takes rest arguments to count them: no payload has to mean zero arguments, not
    // one undefined.
    ASSERT_TRUE(Eval(*win, R"(
        window.got = new Promise(r => runtime.EventsOnce('download:tick', (d) => r(d)));
        window.bare = new Promise(r => runtime.EventsOnce('launcher:tray:show', (...a) => r(a.length)));
        return true;)"));
    win->Emit("download:tick", R"({"id":"pack-1","done":12,"total":40})");
    win->Emit("launcher:tray:show");
    EXPECT_EQ(Eval(*win, "return await window.got;").value(), R"({"id":"pack-1","done":12,"total":40})");
    EXPECT_EQ(Eval(*win, "return await window.bare;").value(), "0");
    // A back-end emission reaches back-end handlers as well.
    auto own = backEndOwn.get_future();
    // A bounded wait turns a lost event into a failed test rather than a hang.
    ASSERT_EQ(own.wait_for(testing::kLimit), std::future_status::ready);
    EXPECT_EQ(own.get(), "seen");

    // The page passes an object, and the C++ handler receives it as compact JSON text.
    ASSERT_TRUE(Eval(*win, R"(runtime.EventsEmit('launcher:ui:pong', {at: 5, ok: true}); return true;)"));
    auto f = fromPage.get_future();
    ASSERT_EQ(f.wait_for(testing::kLimit), std::future_status::ready);
    EXPECT_EQ(f.get(), R"({"at":5,"ok":true})");
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(Shell, AssetRoutesServeThePage) {
  App app;
  // Guards seen, which the route handler fills while the app is serving requests and the test
  // reads at the end.
  std::mutex mu;
  std::vector<std::string> seen;
  // The route matches by prefix, and the handler sees the path percent-decoded and without its
  // query: /msgmedia/7/%D1%84.png?v=2 arrives as /msgmedia/7/ф.png, with ф as the two bytes D1 84.
  assets->Route("/msgmedia/", [&](const AssetRequest& r) {
    std::lock_guard lk(mu);
    seen.push_back(r.method + " " + r.path + " accept=" + r.Header("Accept"));
    auto resp = AssetResponse::Bytes("image/png", "media:" + r.path);
    resp.SetHeader("X-Media", "1");
    return resp;
  });
  auto win = app.NewWindow(Options());
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    EXPECT_EQ(Eval(*win, R"(
        const r = await fetch('/msgmedia/7/%D1%84.png?v=2', {headers: {Accept: 'text/html'}});
        return [r.status, r.headers.get('content-type'), r.headers.get('x-media'), await r.text()];)")
                  .value(),
              "[200,\"image/png\",\"1\",\"media:/msgmedia/7/\xD1\x84.png\"]");
    // An unknown path is an ordinary 404 response; the fetch itself still resolves.
    EXPECT_EQ(Eval(*win, "const r = await fetch('/missing.css'); return r.status;").value(), "404");
    // The runtime with the window's token is only injected, never served.
    EXPECT_EQ(Eval(*win, "const r = await fetch('/kx/runtime.js'); return r.status;").value(), "404");
    EXPECT_EQ(Eval(*win, "return location.origin + ' ' + document.querySelector('h1').textContent;").value(),
              R"("kx://app main")");
  });
  ASSERT_TRUE(st) << st.error().message();
  std::lock_guard lk(mu);
  // Exactly one entry: neither of the two 404 requests reached this route.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "GET /msgmedia/7/\xD1\x84.png accept=text/html");
}

TEST_F(Shell, CloseHidesUntilQuit) {
  struct Case {
    std::string name;
    bool hideOnClose;
    bool keepByHook;
    bool wantRunning;  // after the close
    bool wantVisible;
  };
  const Case cases[] = {
      {"hide on close", true, false, true, false},
      {"before-close hook keeps it", false, true, true, true},
      {"plain close ends the app", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An App can run only once, so each case needs its own, along with its own load counter.
    App app;
    ReadyCounter loads;
    auto opts = Options();
    opts.hideOnClose = c.hideOnClose;
    opts.onDomReady = loads.Hook();
    // Returning true from the hook vetoes the close, which is why this case expects the window to
    // stay visible.
    if (c.keepByHook) opts.onBeforeClose = [](const std::shared_ptr<Window>&) { return true; };
    std::atomic<int> shutdowns{0};
    opts.onShutdown = [&](const std::shared_ptr<Window>&) { ++shutdowns; };
    auto win = app.NewWindow(opts);
    // Run blocks this thread until the app ends, so closing and checking are done from a second
    // one.
    std::thread driver([&] {
      ASSERT_TRUE(loads.WaitFor(1));
      // As the desktop closes a window: through delete-event.
      app.Post([win] { gtk_window_close(GTK_WINDOW(win->NativeWindow())); });
      // In the plain case the close itself ends the app, so this branch returns without calling
      // Quit.
      if (!c.wantRunning) {
        EXPECT_TRUE(WaitUntil([&] { return !app.Running(); }));
        EXPECT_TRUE(win->ctx().Done()) << "a destroyed window's context ends";
        return;
      }
      // A failed query counts as visible here, so in the hide case an error cannot pass for a
      // hidden window.
      ASSERT_TRUE(WaitUntil([&] { return win->IsVisible().value_or(true) == c.wantVisible; }));
      EXPECT_TRUE(app.Running());
      EXPECT_FALSE(win->ctx().Done());
      win->Show();
      EXPECT_TRUE(WaitUntil([&] { return win->IsVisible().value_or(false); }));
      app.Quit();
    });
    auto st = app.Run();
    // Joined before any assertion: the driver uses locals of this loop, and a failed ASSERT would
    // otherwise return past a thread still joinable, which terminates the process.
    driver.join();
    ASSERT_TRUE(st) << st.error().message();
    // One shutdown in each case, whether the app ended by the close or by Quit.
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_TRUE(app.ctx().Done());
    EXPECT_FALSE(win->IsVisible()) << "no queries after the app ended";
  }
}

// Posts raw messages to the native handler, first from the app's page with a wrong and a missing
// token, then from a sandboxed frame. The sandbox allows scripts but not the same origin, so the
// frame gets an opaque origin. Hide and Touch are used because their effects show outside the
// page, in the window's visibility and in a counter.
TEST_F(Shell, BridgeAnswersOnlyTheAppsOwnPages) {
  std::atomic<int> touched{0};
  // Returns the count after adding one, so the first call that runs answers 1. Had the frame's
  // call run, the later call from the page would answer 2.
  bindings->BindFunc("probe", "Service", "Touch", [&] { return ++touched; });
  App app;
  auto win = app.NewWindow(Options());
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    // The app's page without the window's token.
    ASSERT_TRUE(Eval(*win, R"(
        webkit.messageHandlers.kx.postMessage(JSON.stringify({t: 'win', op: 'hide', k: 'guess'}));
        webkit.messageHandlers.kx.postMessage(JSON.stringify({t: 'win', op: 'hide'}));
        return true;)"));
    EXPECT_TRUE(win->IsVisible().value());

    // A frame of an origin of its own (the window never navigates to
    // another site) gets no runtime and is not heard.
    EXPECT_EQ(Eval(*win, R"(
        const seen = new Promise((r) => addEventListener('message', (e) => r(e.data), {once: true}));
        const f = document.createElement('iframe');
        f.sandbox = 'allow-scripts';
        f.srcdoc = "<script>try { webkit.messageHandlers.kx.postMessage(JSON.stringify(" +
                   "{t: 'call', id: '1', p: 'probe', c: 'Service', m: 'Touch', a: [], k: ''})); } catch (e) {}" +
                   "parent.postMessage([typeof window.go, typeof window.runtime], '*');<\/script>";
        document.body.append(f);
        return await seen;)").value(),
              R"(["undefined","undefined"])");
    EXPECT_TRUE(win->IsVisible().value());

    // Back home the same operation from the runtime goes through.
    ASSERT_TRUE(Eval(*win, "location.href = 'kx://app/other.html'; return true;"));
    // The counter is cumulative: 1 was the first page, so 2 means the next document is ready and
    // has a runtime of its own to call.
    ASSERT_TRUE(ready.WaitFor(2));
    EXPECT_EQ(Eval(*win, "return await window.go.probe.Service.Touch();").value(), "1");
    ASSERT_TRUE(Eval(*win, "runtime.WindowHide(); return true;"));
    // Here a failed query counts as visible, so only a real answer of "hidden" ends the wait.
    EXPECT_TRUE(WaitUntil([&] { return !win->IsVisible().value_or(true); }));
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(touched.load(), 1) << "the frame's call must not have run";
}

TEST_F(Shell, FileDialogsAnswerWhatTheUserPicked) {
  kx::testing::TempDir dir;
  std::string picked = dir.Write("shot.png", "png");
  App app;
  auto win = app.NewWindow(Options());

  // Runs fn on the GTK thread with the visible file chooser, answering
  // false while there is none.
  auto withChooser = [&](const std::function<bool(GtkWidget*)>& fn) {
    // Each attempt posts a probe to the GTK thread and blocks until it has answered, which keeps
    // the captured references valid. It would deadlock if called on the GTK thread itself.
    return WaitUntil([&] {
      std::promise<bool> one;
      app.Post([&] {
        GtkWidget* dialog = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
        // Only the list belongs to the caller; the widgets in it do not and are left alone.
        g_list_free(tops);
        one.set_value(dialog && fn(dialog));
      });
      return one.get_future().get();
    });
  };
  // Answers the chooser as a user would: the chooser accepts only once the
  // file it was given shows as selected.
  auto answer = [&](bool accept, std::vector<std::string>* filters, std::string* title) {
    // This first pass returns true as soon as a chooser is there, so the filter names are
    // collected once. It also sets the file, whose selection takes effect only later; the second
    // pass polls for that.
    bool shown = withChooser([&](GtkWidget* dialog) {
      *title = gtk_window_get_title(GTK_WINDOW(dialog));
      GSList* fl = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = fl; f; f = f->next) filters->push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
      g_slist_free(fl);
      if (accept) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), picked.c_str());
      return true;
    });
    if (!shown) return false;
    return withChooser([&](GtkWidget* dialog) {
      if (accept) {
        // Returns a newly allocated string, or null while nothing is selected, so it is checked
        // for null, compared and then freed.
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool selected = name && picked == name;
        g_free(name);
        if (!selected) return false;
      }
      gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      return true;
    });
  };

  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    DialogOptions opts;
    opts.title = "Choose file";
    opts.defaultDirectory = dir.path();
    opts.filters = {{"Images", "*.jpg;*.jpeg;*.png"}};
    for (bool accept : {true, false}) {
      SCOPED_TRACE(accept ? "accept" : "cancel");
      // OpenFileDialog does not return until the chooser is answered, so it runs on its own thread
      // while this one plays the user.
      auto pick = std::async(std::launch::async, [&] { return OpenFileDialog(*win, opts); });
      std::vector<std::string> filters;
      std::string title;
      ASSERT_TRUE(answer(accept, &filters, &title));
      auto r = pick.get();
      ASSERT_TRUE(r) << r.error().message();
      // Cancelling is a success with an empty path, not an error.
      EXPECT_EQ(*r, accept ? picked : "");
      EXPECT_EQ(title, "Choose file");
      EXPECT_EQ(filters, std::vector<std::string>{"Images"});
    }
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(Shell, ScreensAndSizeLimits) {
  App app;
  auto opts = Options();
  // A window asked smaller than its minimum opens at the minimum.
  opts.width = 360;
  opts.height = 570;
  opts.minWidth = 760;
  opts.minHeight = 480;
  auto win = app.NewWindow(opts);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    auto screens = win->Screens();
    ASSERT_TRUE(screens) << screens.error().message();
    // The test relies on a display with exactly one screen of 1920 by 1080.
    ASSERT_EQ(screens->size(), 1u);
    EXPECT_EQ((*screens)[0].width, 1920);
    EXPECT_EQ((*screens)[0].height, 1080);
    EXPECT_TRUE((*screens)[0].isPrimary);
    EXPECT_TRUE((*screens)[0].isCurrent);
    auto fromPage = json::Parse<std::vector<Screen>>(Eval(*win, "return await runtime.ScreenGetAll();").value());
    ASSERT_TRUE(fromPage);
    EXPECT_EQ(json::Marshal(*fromPage), json::Marshal(*screens));
    // Each side is limited on its own: width 360 is raised to 760, while height 570 is already
    // above 480 and stays. The size is polled because the window may settle after the page is
    // ready.
    EXPECT_TRUE(WaitUntil([&] {
      auto s = win->GetSize();
      return s && s->width == 760 && s->height == 570;
    })) << win->GetSize()->width << "x" << win->GetSize()->height;
    win->SetSize(900, 700);
    EXPECT_TRUE(WaitUntil([&] {
      auto s = win->GetSize();
      return s && s->width == 900 && s->height == 700;
    }));
    EXPECT_EQ(Eval(*win, "return (await runtime.Environment()).buildType;").value(), R"("production")");
  });
  ASSERT_TRUE(st) << st.error().message();
}

// Selection data carrying uris, as a drop delivers it: produced through
// the clipboard, the one public way to get it filled by GTK (GTK thread).
GtkSelectionData* uriSelection(const std::vector<std::string>& uris) {
  // Static because the callback below captures nothing and GTK calls it later, when the contents
  // are requested. A further call replaces the list.
  static std::vector<std::string> held;
  held = uris;
  GtkClipboard* cb = gtk_clipboard_get(gdk_atom_intern_static_string("KX_TEST_DROP"));
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_clipboard_set_with_data(
      cb, &target, 1,
      [](GtkClipboard*, GtkSelectionData* sel, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& u : held) list.push_back(u.data());
        // gtk_selection_data_set_uris expects an array ending in null.
        list.push_back(nullptr);
        gtk_selection_data_set_uris(sel, list.data());
      },
      nullptr, nullptr);
  // Runs the main loop until the callback has filled the data. The result is the caller's to free
  // with gtk_selection_data_free, and may be null.
  return gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("text/uri-list"));
}

TEST_F(Shell, DroppedFilesArriveAsPaths) {
  App app;
  auto opts = Options();
  opts.fileDrop = true;
  std::promise<std::string> backEnd;
  opts.onFileDrop = [&](int x, int y, const std::vector<std::string>& paths) {
    backEnd.set_value(std::to_string(x) + "," + std::to_string(y) + " " + json::Marshal(paths));
  };
  auto win = app.NewWindow(opts);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    ASSERT_TRUE(Eval(*win, R"(
        window.dropped = new Promise(r => runtime.OnFileDrop((x, y, paths) => r({x, y, paths})));
        return true;)"));
    // Emits the drop signal directly at 12,34 with three URIs. Both listeners should get only the
    // two file ones, decoded to paths: /tmp/a%20b.png becomes "/tmp/a b.png", and the https
    // address is left out.
    app.Post([&] {
      GtkSelectionData* sel = uriSelection({"file:///tmp/a%20b.png", "https://example.invalid/x", "file:///home/u/%D1%84.txt"});
      ASSERT_NE(sel, nullptr);
      g_signal_emit_by_name(win->NativeWebView(), "drag-data-received", nullptr, 12, 34, sel, 0u, 0u);
      // Freed only after the emission, during which the handlers read it.
      gtk_selection_data_free(sel);
    });
    // The page's engine orders keys its own way: compare values.
    EXPECT_EQ(json::Value::parse(Eval(*win, "return await window.dropped;").value()),
              json::Value::parse(R"({"x":12,"y":34,"paths":["/tmp/a b.png","/home/u/ф.txt"]})"));
    auto f = backEnd.get_future();
    ASSERT_EQ(f.wait_for(testing::kLimit), std::future_status::ready);
    EXPECT_EQ(f.get(), "12,34 [\"/tmp/a b.png\",\"/home/u/\xD1\x84.txt\"]");
  });
  ASSERT_TRUE(st) << st.error().message();
}

// Follows an App that never opens anything: queries fail before it runs, an early Quit is
// remembered by the first Run, which still succeeds, and from then on Post returns false.
TEST(ShellApp, QueriesFailWhileNotRunning) {
  App app;
  auto win = app.NewWindow({});
  auto r = win->IsVisible();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "web view is not running");
  app.Quit();
  // Quit before Run: Run returns at once without opening anything.
  ASSERT_TRUE(app.Run());
  EXPECT_FALSE(app.HandedOver());
  EXPECT_FALSE(app.Post([] {}));
  // The early return above still used up the app's single run, so a second Run fails with an error
  // of its own.
  auto again = app.Run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "web view app already ran");
}

}  // namespace
}  // namespace kx::webview
