// The messenger end to end: the main window runs here, in this test's
// process, under Xvfb and in a private network whose only interface is
// loopback, with the maker's API answered by the messenger's fake. Its page
// calls the bound service and hears the back end's events; a chat window is
// the built executable, with a realtime connection of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/server/messenger/fake_api.h"
#include "backend/velkapi/auth/session.h"
#include "core/base64.h"
#include "core/files.h"
#include "internal/app/tray/tray.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/sanitizer_logs.h"
#include "support/shell.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;
using webview::testing::Eval;
using webview::testing::WaitUntil;

constexpr const char* kConversations =
    R"({"status":true,"conversations":[{"id":7,"kind":1,"title":"","owner_user_id":0,"member_count":2,"last_seq":3,)"
    R"("last_message_at":1712000000,"unread_count":1,"my":{"role":3,"last_read_seq":2,"last_delivered_seq":3,)"
    R"("muted_until":0,"archived":false,"pinned":false,"draft":"hi"},"policy_mode":0,"created_at":1,"updated_at":2}],)"
    R"("has_more":false,"cursor":"c2"})";
constexpr const char* kUnread = R"({"status":true,"unread":4,"conversations":2})";
constexpr const char* kRefused = R"({"status":false,"message":"нет такого чата"})";

class MessengerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    sanitizer.Arm(env, tmp / "sanitizer");
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    fake.emplace("L1", std::map<std::string, std::string>{{"/api/msg/conversations", kConversations},
                                                          {"/api/msg/unread", kUnread},
                                                          {"/api/msg/conversations/99", kRefused}});
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "msg" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("VELKAPI_URL", fake->url());
    env.Set("KESTROVA_MONITORING_URL", fake->url());
    env.Unset("KESTROVA_LOG_FILE");
    env.Unset("KESTROVA_IPC");
    env.Unset("KESTROVA_WINDOW_ID");
    env.Unset("DEV");
    config::ApplyQAOverrides();
    // Signed in: the QA stand keeps the session in the game root's file.
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "games");
    velkapi::auth::Session s;
    s.LauncherToken = "L1";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }
  void TearDown() override {
    velkapi::auth::SetSessionStoreRoot(savedRoot);
    // The windows this test started have ended by now.
    EXPECT_EQ(sanitizer.Reports(), "");
  }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  kx::testing::ChildSanitizerLogs sanitizer;
  std::optional<kx::testing::MessengerFake> fake;
  std::string savedRoot;
  const std::string binary = kx::testing::BinaryDir() + "/kestrova";
};

// What the page has heard of the messenger, as JSON [[name, data], ...].
Value heard(webview::Window& win) {
  auto v = Eval(win, "return JSON.stringify(window.__messenger || []);");
  if (!v) return Value::array();
  auto text = json::Parse<std::string>(*v);
  return text ? Value::parse(*text, nullptr, false) : Value::array();
}

std::vector<Value> heardOf(webview::Window& win, const std::string& name) {
  std::vector<Value> out;
  for (const auto& e : heard(win))
    if (e.is_array() && e.size() == 2 && e[0] == name) out.push_back(e[1]);
  return out;
}

TEST_F(MessengerWindows, PageCallsTheServiceAndHearsItsEventsAndAChatWindowConnectsOnItsOwn) {
  // No realtime connection until the page listens.
  fake->Refuse(true);
  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);

  std::unique_ptr<proc::Process> chat;
  auto drive = [&] {
    ASSERT_TRUE(WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s));
    auto win = getLauncherCtx();
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto ok = Eval(*win,
                         "if (!window.runtime || !document.querySelector('[data-testid=shell]')) return false;"
                         "if (!window.__messenger) {"
                         "  window.__messenger = [];"
                         "  ['messenger:ready', 'messenger:unread', 'messenger:event'].forEach(function (n) {"
                         "    window.runtime.EventsOn(n, function (d) { window.__messenger.push([n, d]); });"
                         "  });"
                         "}"
                         "return true;");
          return ok && *ok == "true";
        },
        60s));
    fake->Refuse(false);
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(*win, "messenger:ready").empty(); }, 60s)) << heard(*win).dump();
    auto ready = heardOf(*win, "messenger:ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_TRUE(ready[0]["at"].is_number_integer());
    EXPECT_EQ(Eval(*win, "return await window.go.messenger.Service.IsReady();").value_or("?"), "true");

    auto list = Eval(*win, "return await window.go.messenger.Service.ListConversations(false, '', 0);");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Value::parse(*list), Value::parse(kConversations));
    auto unread = Eval(*win, "return await window.go.messenger.Service.Unread();");
    ASSERT_TRUE(unread) << unread.error().message();
    EXPECT_EQ(Value::parse(*unread), Value::parse(kUnread));
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(*win, "messenger:unread").empty(); }));
    auto totals = heardOf(*win, "messenger:unread");
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals[0], Value::parse(R"({"unread":4,"conversations":2})"));
    // A refusal reaches the page as the server's own words.
    auto refused = Eval(*win,
                        "try { await window.go.messenger.Service.GetConversation(99); return 'resolved'; }"
                        " catch (e) { return String(e); }");
    EXPECT_EQ(refused.value_or("?"), json::Marshal(std::string("нет такого чата")));

    // To the messenger's socket alone: pack sync's line to the same
    // endpoint comes up on a retry schedule of its own.
    ASSERT_EQ(fake->Push(R"({"type":"msg_new","data":{"conversation_id":7,"message":{"id":40,"seq":4}},"ts":1712000001})",
                         "launcher"),
              1);
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(*win, "messenger:event").empty(); }));
    auto live = heardOf(*win, "messenger:event");
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live[0], Value::parse(R"({"type":"msg_new","data":{"conversation_id":7,"message":{"id":40,"seq":4}},)"
                                    R"("ts":1712000001})"));

    // A chat window: a process of its own, with its own realtime socket.
    // (Pack sync keeps a line of its own to the same endpoint, without the
    // messenger's client kind.)
    const int before = fake->Connections().accepted;
    proc::Command cmd;
    cmd.path = binary;
    cmd.args = {"--chat-window", "-conversation-id", "7"};
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    auto started = proc::Start(cmd);
    EXPECT_TRUE(started) << started.error().message();
    if (started) {
      chat = std::move(*started);
      EXPECT_TRUE(WaitUntil([&] { return fake->Connections().OpenOf("launcher") >= 2; }, 60s));
      auto conns = fake->Connections();
      EXPECT_GT(conns.accepted, before);
      EXPECT_EQ(conns.OpenOf("launcher"), 2) << "one realtime socket per window";
      // Both windows' sockets get the next frame.
      EXPECT_EQ(fake->Push(R"({"type":"msg_typing","data":{"conversation_id":7},"ts":2})", "launcher"), 2);
      EXPECT_TRUE(chat->Kill());
      chat->Wait();
    }
  };
  std::thread driver([&] {
    drive();
    // Quit from the tray whatever happened, so the window never outlives
    // the test.
    app::tray::detail::Click(1);
  });

  auto st = runUIMode(*cl);
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
}

// Runs the main window until drive returns, then quits it as the tray's
// item does (the tray itself is made once per process, and this runs twice).
void runMainWindow(const std::function<void(webview::Window&)>& drive) {
  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);
  std::thread driver([&] {
    if (WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s)) {
      auto win = getLauncherCtx();
      EXPECT_TRUE(WaitUntil(
          [&] {
            auto ok = Eval(*win, "return !!(window.go && window.go.messenger && document.querySelector('[data-testid=shell]'));");
            return ok && *ok == "true";
          },
          60s));
      drive(*win);
    } else {
      ADD_FAILURE() << "the main window never came up";
    }
    quitLauncher();
  });
  auto st = runUIMode(*cl);
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
}

TEST_F(MessengerWindows, LocalChatsSurviveARestartUnderTheSameKey) {
  // The account the cache belongs to.
  fake.emplace("L1", std::map<std::string, std::string>{
                         {"/api/profile", R"({"status":true,"user":{"id":7,"login":"seven","public_id":7}})"}});
  env.Set("VELKAPI_URL", fake->url());
  env.Set("KESTROVA_MONITORING_URL", fake->url());
  config::ApplyQAOverrides();
  const std::string lookup = "secret-tool lookup service velkapi_launcher username messenger_cache_key_7";
  const std::string saved = R"([{"id":7,"kind":1,"title":"друзья","owner_user_id":0,"member_count":2,"last_seq":3,)"
                            R"("last_message_at":1712000000,"unread_count":1,"my":{"role":3,"last_read_seq":2,)"
                            R"("last_delivered_seq":3,"muted_until":0,"archived":false,"pinned":true,"draft":""},)"
                            R"("policy_mode":0,"created_at":1,"updated_at":2}])";

  runMainWindow([&](webview::Window& win) {
    auto off = Eval(win, "return await window.go.messenger.Service.EnsureCache();");
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(*off, "\"\"");
    auto r = Eval(win, "await window.go.messenger.Service.SaveSync(" + std::string(saved) +
                           ", [{\"id\":1,\"conversation_id\":7,\"seq\":3,\"body\":\"hi\",\"created_at\":5}], 9);"
                           " return 'ok';");
    ASSERT_TRUE(r) << r.error().message();
    auto list = Eval(win, "return JSON.stringify(await window.go.messenger.Service.LocalConversations());");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Value::parse(*json::Parse<std::string>(*list)), Value::parse(saved));
  });
  const std::string key = kx::testing::ShellOutput(lookup);
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(std::filesystem::exists(tmp / "data/Messenger/7/store.db"));

  runMainWindow([&](webview::Window& win) {
    auto list = Eval(win, "return JSON.stringify(await window.go.messenger.Service.LocalConversations());");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Value::parse(*json::Parse<std::string>(*list)), Value::parse(saved));
    auto window = Eval(win, "return JSON.stringify(await window.go.messenger.Service.LocalMessages(7, 0, 0));");
    ASSERT_TRUE(window) << window.error().message();
    auto w = Value::parse(*json::Parse<std::string>(*window));
    EXPECT_EQ(w["messages"].size(), 1u) << w.dump();
    EXPECT_EQ(w["last_seq"], 3);
    EXPECT_EQ(w["local_exhausted"], true);
    auto since = Eval(win, "return await window.go.messenger.Service.LocalSince();");
    EXPECT_EQ(since.value_or("?"), "9");
  });
  // The key was made once and found again.
  EXPECT_EQ(kx::testing::ShellOutput(lookup), key);
}


// A 1x1 PNG.
constexpr const char* kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// xclip holding the CLIPBOARD selection with one target, as another
// application would, until the object goes.
class XclipOwner {
 public:
  XclipOwner(const std::string& target, const std::string& file) {
    proc::Command cmd;
    cmd.path = "xclip";
    cmd.args = {"-quiet", "-selection", "clipboard", "-t", target, "-i", file};
    auto p = proc::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
    // Until xclip owns the selection (or while the previous owner hands it
    // over) the query fails: that is a reason to ask again, not an error.
    EXPECT_TRUE(WaitUntil([&] {
      proc::Command q;
      q.path = "xclip";
      q.args = {"-selection", "clipboard", "-o", "-t", "TARGETS"};
      q.stdoutMode = proc::Output::Capture;
      q.stderrMode = proc::Output::Discard;
      auto r = proc::Run(Context::Background(), q);
      return r && r->stdoutData.find(target) != std::string::npos;
    })) << "xclip never took the clipboard";
  }
  ~XclipOwner() {
    if (proc_) {
      (void)proc_->Kill();
      proc_->Wait();
    }
  }

 private:
  std::unique_ptr<proc::Process> proc_;
};

// What another application copied, as the page's calls read it: files as
// decoded paths, a link, and a picture whose pixels survive the trip.
TEST_F(MessengerWindows, TheClipboardGivesPathsLinksAndPictures) {
  runMainWindow([&](webview::Window& win) {
    auto call = [&](const std::string& method) {
      auto r = Eval(win, "return JSON.stringify(await window.go.messenger.Service." + method + "());");
      EXPECT_TRUE(r) << method << ": " << r.error().message();
      return r ? Value::parse(*json::Parse<std::string>(*r)) : Value();
    };
    struct Case {
      std::string target;
      std::string content;
      Value paths;
      std::string link;
    };
    const std::vector<Case> cases = {
        {"text/uri-list", "file:///tmp/a%20b.txt\r\nhttps://img.example.test/p.png\r\n", Value{"/tmp/a b.txt"},
         "https://img.example.test/p.png"},
        {"x-special/gnome-copied-files", "copy\nfile:///home/u/%D0%BE%D1%82%D1%87%D1%91%D1%82.txt\nfile:///home/u/c.png",
         Value{"/home/u/отчёт.txt", "/home/u/c.png"}, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      XclipOwner owner(c.target, tmp.Write("clip.txt", c.content));
      EXPECT_EQ(call("ClipboardFilePaths"), c.paths);
      EXPECT_EQ(call("ClipboardImageURL"), Value(c.link));
      EXPECT_EQ(call("ClipboardImage"), Value(""));
    }

    const std::string png = tmp / "pixel.png";
    ASSERT_TRUE(WriteFile(png, *base64::Decode(kPixelPNG, base64::Encoding::Std), 0644));
    XclipOwner owner("image/png", png);
    auto same = Eval(win,
                     "const uri = await window.go.messenger.Service.ClipboardImage();"
                     "if (!uri.startsWith('data:image/png;base64,')) return 'not a PNG data URI: ' + uri.slice(0, 40);"
                     "const pixels = async (src) => { const i = new Image(); i.src = src; await i.decode();"
                     "  const c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = i.naturalHeight;"
                     "  const g = c.getContext('2d'); g.drawImage(i, 0, 0);"
                     "  return c.width + 'x' + c.height + ':' + Array.from(g.getImageData(0, 0, c.width, c.height).data).join(','); };"
                     "const a = await pixels(uri), b = await pixels('data:image/png;base64," +
                         std::string(kPixelPNG) +
                         "');"
                     "return a === b ? 'same ' + a : a + ' != ' + b;");
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_TRUE(json::Parse<std::string>(*same).value_or("").starts_with("same 1x1:")) << *same;
  });
}

// Attachments already in the media cache, shown by the page from
// "/msgmedia/": a picture, a WebM clip that plays, and an HTML file that
// comes as a file to save and, put in a frame, runs none of its script.
TEST_F(MessengerWindows, MediaFromTheRoutePlaysAndDocumentsRunNoScript) {
  const std::string media = tmp / "data/cache/msgmedia";
  ASSERT_TRUE(MkdirAll(media, 0755));
  auto put = [&](int id, const std::string& bytes, const std::string& type) {
    ASSERT_TRUE(WriteFile(media + "/" + std::to_string(id) + ".bin", bytes, 0600));
    ASSERT_TRUE(WriteFile(media + "/" + std::to_string(id) + ".mime", type, 0600));
  };
  put(42, *base64::Decode(kPixelPNG, base64::Encoding::Std), "image/png");
  proc::Command gst;
  gst.path = "gst-launch-1.0";
  gst.args = {"-q", "videotestsrc", "num-buffers=20", "!", "video/x-raw,width=64,height=48,framerate=10/1", "!",
              "vp8enc", "!", "webmmux", "!", "filesink", "location=" + media + "/43.bin"};
  gst.stderrMode = proc::Output::Capture;
  auto made = proc::Run(Context::Background(), gst);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(WriteFile(media + "/43.mime", "video/webm", 0600));
  put(44, "<html><body><script>parent.__ran = 'yes'; document.title = 'ran';</script>doc</body></html>",
      "text/html");

  runMainWindow([&](webview::Window& win) {
    auto img = Eval(win,
                    "const i = new Image(); i.src = '/msgmedia/42'; await i.decode();"
                    " return i.naturalWidth + 'x' + i.naturalHeight;");
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(*img, json::Marshal(std::string("1x1")));

    // The element plays straight from the route, and seeks in it.
    auto video = Eval(win,
                      "const r = await fetch('/msgmedia/43');"
                      "if (r.headers.get('content-type') !== 'video/webm') throw new Error(r.headers.get('content-type'));"
                      "const v = document.createElement('video'); v.muted = true;"
                      "v.src = '/msgmedia/43';"
                      "document.body.appendChild(v);"
                      "await new Promise((ok, bad) => { v.onloadeddata = ok;"
                      "  v.onerror = () => bad(new Error('media error ' + (v.error && v.error.code))); });"
                      "await v.play();"
                      "await new Promise(ok => { const t = () => v.currentTime > 0 ? ok() : setTimeout(t, 20); t(); });"
                      "v.pause(); const seeked = new Promise(ok => { v.onseeked = ok; }); v.currentTime = 1.5; await seeked;"
                      // The defaults stay allowed beside the app's scheme.
                      "const b = document.createElement('video'); b.muted = true;"
                      "b.src = URL.createObjectURL(await r.blob());"
                      "await new Promise((ok, bad) => { b.onloadeddata = ok;"
                      "  b.onerror = () => bad(new Error('blob media error ' + (b.error && b.error.code))); });"
                      "return v.videoWidth + 'x' + v.videoHeight + ' at ' + v.currentTime.toFixed(1) + ' of ' +"
                      " v.duration.toFixed(1) + ', blob ' + b.videoWidth + 'x' + b.videoHeight;");
    ASSERT_TRUE(video) << video.error().message();
    EXPECT_EQ(*video, json::Marshal(std::string("64x48 at 1.5 of 2.0, blob 64x48")));

    // The document is a file to save, never a page of the app's origin:
    // the route names no type for it and asks the view to keep it inert
    // should anything still open it.
    auto headers = Eval(win,
                        "const r = await fetch('/msgmedia/44'); const h = (n) => r.headers.get(n);"
                        "return JSON.stringify({type: h('content-type'), disposition: h('content-disposition'),"
                        " sniff: h('x-content-type-options'), policy: h('content-security-policy'),"
                        " bytes: (await r.text()).includes('parent.__ran')});");
    ASSERT_TRUE(headers) << headers.error().message();
    EXPECT_EQ(Value::parse(*json::Parse<std::string>(*headers)),
              Value::parse(R"({"type":"application/octet-stream","disposition":"attachment","sniff":"nosniff",)"
                           R"("policy":"sandbox","bytes":true})"));

    // A frame asked to show it is refused by the page's own policy, which
    // says so, and holds nothing of the file; its script never runs.
    auto doc = Eval(win,
                    "const refused = [];"
                    "document.addEventListener('securitypolicyviolation', (e) => {"
                    "  if (e.blockedURI.endsWith('/msgmedia/44')) refused.push(e.effectiveDirective); });"
                    "const f = document.createElement('iframe');"
                    "await new Promise(ok => { f.onload = ok; f.src = '/msgmedia/44'; document.body.appendChild(f); });"
                    "await new Promise(ok => { const t = () => refused.length ? ok() : setTimeout(t, 20); t(); });"
                    "const held = (() => { try { return f.contentDocument ? f.contentDocument.documentElement.outerHTML"
                    "  : 'opaque'; } catch (e) { return 'opaque'; } })();"
                    "return JSON.stringify({ran: window.__ran || 'no', refused, file: held.includes('doc')});");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(Value::parse(*json::Parse<std::string>(*doc)),
              Value::parse(R"({"ran":"no","refused":["frame-src"],"file":false})"));
  });
}

// The maker's API down: the message waits in the outbox; once the API
// answers, the realtime connection comes up, the outbox is flushed and the
// page hears the message was sent, which the API holds once.
TEST_F(MessengerWindows, AMessageWrittenWhileTheAPIIsDownIsSentWhenItComesUp) {
  fake.reset();
  const int port = kx::testing::ClosedLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  env.Set("VELKAPI_URL", url);
  env.Set("KESTROVA_MONITORING_URL", url);
  config::ApplyQAOverrides();

  runMainWindow([&](webview::Window& win) {
    ASSERT_TRUE(Eval(win,
                     "window.__messenger = [];"
                     "['messenger:ready', 'messenger:event', 'messenger:outbox'].forEach(function (n) {"
                     "  window.runtime.EventsOn(n, function (d) { window.__messenger.push([n, d]); });"
                     "}); return true;"));
    auto queued = Eval(win, "return JSON.stringify(await window.go.messenger.Service.SendMessage("
                            "7, 'cm-e2e-1', 1, 'ты тут?', '', 0));");
    ASSERT_TRUE(queued) << queued.error().message();
    auto answer = Value::parse(*json::Parse<std::string>(*queued));
    EXPECT_EQ(answer["queued"], true) << answer.dump();
    EXPECT_EQ(answer["outbox"]["client_message_id"], "cm-e2e-1") << answer.dump();
    EXPECT_EQ(answer["outbox"]["status"], "pending") << answer.dump();
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(win, "messenger:outbox").empty(); }));
    auto pending = heardOf(win, "messenger:outbox");
    ASSERT_FALSE(pending.empty());
    ASSERT_EQ(pending.back()["pending"].size(), 1u) << pending.back().dump();
    EXPECT_EQ(pending.back()["pending"][0]["client_message_id"], "cm-e2e-1");

    // The API that comes back names the signed-in account: the outbox sends
    // only the items of an account it can name.
    fake.emplace("L1",
                 std::map<std::string, std::string>{
                     {"/api/profile", R"({"status":true,"user":{"id":7,"login":"seven","public_id":7}})"}},
                 port);
    auto sentEvent = [&] {
      for (const auto& e : heardOf(win, "messenger:event"))
        if (e["type"] == "msg_outbox_sent") return e;
      return Value();
    };
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(win, "messenger:ready").empty(); }, 120s)) << heard(win).dump();
    EXPECT_TRUE(WaitUntil([&] { return !sentEvent().is_null(); }, 120s)) << heard(win).dump();
    auto sent = sentEvent();
    EXPECT_EQ(sent["data"]["client_message_id"], "cm-e2e-1") << sent.dump();
    auto posted = fake->Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["path"], "/api/msg/conversations/7/messages");
    EXPECT_EQ(posted[0]["body"]["client_message_id"], "cm-e2e-1");
    EXPECT_EQ(posted[0]["body"]["body"], "ты тут?");
    auto left = Eval(win, "return JSON.stringify(await window.go.messenger.Service.Outbox());");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*json::Parse<std::string>(*left), "[]");
  });
}

}  // namespace
}  // namespace kx::launcher
