// ChildWindowApp in a real window under Xvfb, tied to a real hub in this
// process: hub messages wait for the page, "close" closes after the page is
// ready, a hidden window closes itself unless it is focused again.
#include "internal/app/windows/child_app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "backend/ipc/server.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "webview/harness.h"

namespace kx::app::windows {
namespace {

using namespace std::chrono_literals;
using webview::testing::RunDriven;
using webview::testing::WaitUntil;

// Every event of the window and every hub message of the child, in order.
class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool WaitFor(const std::string& what, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A fake clock that also tells when its sleepers have all gone: a timer
// that was cancelled is one that no longer sleeps.
class WatchedClock final : public Clock {
 public:
  WallTime Now() const override { return fake_.Now(); }
  SteadyClock::time_point SteadyNow() const override { return fake_.SteadyNow(); }
  Status Sleep(const Context& ctx, Duration d) const override {
    {
      std::lock_guard lk(mu_);
      ++sleeping_;
      cv_.notify_all();
    }
    Status st = fake_.Sleep(ctx, d);
    std::lock_guard lk(mu_);
    --sleeping_;
    cv_.notify_all();
    return st;
  }
  void Advance(Duration d) { fake_.Advance(d); }
  // Real time, bounded: until exactly n tasks sleep on this clock.
  bool WaitForSleeping(int n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return sleeping_ == n; }) && fake_.WaitForSleepers(n);
  }

 private:
  kx::testing::FakeClock fake_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int sleeping_ = 0;
};

class ChildWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = ipc::Server::Start();
    ASSERT_TRUE(hub) << hub.error().message();
    server = *hub;
    server->OnMessage([this](const std::string& window, const ipc::Message& m) {
      hubSeen.Add(window + " " + m.type + " " + (m.data.empty() ? "" : m.data.bytes));
      if (m.type == ipc::kConnected && onConnected) onConnected(window);
    });
    env.Set("KESTROVA_IPC", server->Env().substr(std::string("KESTROVA_IPC=").size()));
    env.Set("KESTROVA_WINDOW_ID", "  chat-4 ");
  }

  // A window whose hooks drive child; its page is a bare document.
  std::shared_ptr<webview::Window> Open(webview::App& app, const std::shared_ptr<ChildWindowApp>& child) {
    auto files = std::make_shared<webview::MapAssetSource>(
        std::map<std::string, std::string>{{"index.html", "<!doctype html><title>x</title><p>chat</p>"}});
    webview::WindowOptions o;
    o.width = 800;
    o.height = 500;
    o.gpu = webview::GpuPolicy::Never;
    o.assets = std::make_shared<webview::AssetServer>(files);
    o.onStartup = [child](const std::shared_ptr<webview::Window>& w) { child->Startup(w); };
    o.onDomReady = [child](const std::shared_ptr<webview::Window>& w) { child->DomReady(w); };
    o.onBeforeClose = [child](const std::shared_ptr<webview::Window>& w) { return child->OnBeforeClose(w); };
    auto win = app.NewWindow(o);
    // What is sent to the page, taken as it is sent: the bus's own handlers
    // run later, on its task, and a closing window drops what they have
    // not run yet.
    win->events().SetPageSink([this](const std::string& name, std::string payload) {
      if (name == "window:init" || name == "window:ipc") pageSeen.Add(name + " " + payload);
    });
    return win;
  }

  kx::testing::EnvGuard env;
  // Declared before the server, whose serve thread writes to them: members
  // die in reverse order, so the server stops first.
  std::function<void(const std::string&)> onConnected;
  Recorder hubSeen, pageSeen;
  std::shared_ptr<ipc::Server> server;
};

TEST_F(ChildWindow, HubMessagesWaitForThePageAndCloseComesAfterIt) {
  auto child = std::make_shared<ChildWindowApp>("chat", 42, "", "", ChildWindowTimings{.initDelay = 800ms});
  EXPECT_EQ(child->WindowID(), "chat-4");
  // As soon as the child connects, before its page can be ready.
  onConnected = [this](const std::string& w) {
    server->Send(w, ipc::NewMessage("open_conversation", w, json::Value{{"conversation_id", 7}}));
    server->Send(w, ipc::Message{"switch_call", w, "", json::Raw{}});
    server->Send(w, ipc::NewMessage("close", w));
  };
  webview::App app;
  Open(app, child);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(hubSeen.WaitFor("chat-4 window_closed {\"call_id\":\"\",\"conversation_id\":42}"));
    ASSERT_TRUE(WaitUntil([&] { return !app.Running(); })) << "close quits the window's loop";
  });
  ASSERT_TRUE(st) << st.error().message();
  auto page = pageSeen.Seen();
  ASSERT_EQ(page.size(), 3u) << ::testing::PrintToString(page);
  EXPECT_EQ(page[0],
            R"(window:init {"call_id":"","call_mode":"","conversation_id":42,"ipc":true,"kind":"chat","window_id":"chat-4"})");
  EXPECT_EQ(page[1], R"(window:ipc {"type":"open_conversation","data":{"conversation_id":7}})");
  EXPECT_EQ(page[2], R"(window:ipc {"type":"switch_call","data":null})");
}

TEST_F(ChildWindow, FocusCancelsTheIdleCloseOfAHiddenWindow) {
  WatchedClock clock;
  // The watch on the launcher sleeps on the same clock from the start, one
  // sleeper more at every count below; its period lies past every advance,
  // so it never wakes and the counts hold still.
  const ChildWindowTimings t{.initDelay = 10ms, .idleClose = 2s, .launcherCheck = 24h, .clock = &clock};
  const int watch = 1;
  auto child = std::make_shared<ChildWindowApp>("chat", 0, "", "", t);
  webview::App app;
  auto win = Open(app, child);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(clock.WaitForSleeping(watch + 1)) << "the wait before window:init";
    clock.Advance(t.initDelay);
    ASSERT_TRUE(pageSeen.WaitFor(
        R"(window:init {"call_id":"","call_mode":"","conversation_id":0,"ipc":true,"kind":"chat","window_id":"chat-4"})"));
    ASSERT_TRUE(clock.WaitForSleeping(watch));
    child->Hide();
    EXPECT_TRUE(child->IdleTimerRunning());
    ASSERT_TRUE(hubSeen.WaitFor("chat-4 window_hidden {}"));
    ASSERT_TRUE(WaitUntil([&] { return !win->IsVisible().value_or(true); }));
    ASSERT_TRUE(clock.WaitForSleeping(watch + 1)) << "the idle close waits";

    server->Send("chat-4", ipc::NewMessage("focus", "chat-4"));
    ASSERT_TRUE(pageSeen.WaitFor(R"(window:ipc {"type":"focus","data":null})"));
    EXPECT_FALSE(child->IdleTimerRunning());
    EXPECT_TRUE(WaitUntil([&] { return win->IsVisible().value_or(false); }));
    // The idle close no longer waits, so well past its time nothing closes
    // the window.
    ASSERT_TRUE(clock.WaitForSleeping(watch)) << "focus ends the idle close";
    clock.Advance(2 * t.idleClose);
    EXPECT_TRUE(app.Running());
    EXPECT_TRUE(win->IsVisible().value_or(false));

    // Hidden again, it does close itself once its idle time has passed.
    child->Hide();
    ASSERT_TRUE(clock.WaitForSleeping(watch + 1));
    clock.Advance(t.idleClose);
    EXPECT_TRUE(WaitUntil([&] { return !app.Running(); }));
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(hubSeen.WaitFor("chat-4 window_closed {\"call_id\":\"\",\"conversation_id\":0}"));
}

TEST_F(ChildWindow, PageCallsShapeTheWindow) {
  auto child = std::make_shared<ChildWindowApp>("call", 0, "c-9", "join", ChildWindowTimings{.initDelay = 10ms});
  webview::App app;
  auto win = Open(app, child);
  auto st = RunDriven(app, [&] {
    ASSERT_TRUE(WaitUntil([&] { return !pageSeen.Seen().empty(); }));
    auto size = [&] { return win->GetSize().value_or(webview::Size{}); };
    child->SetSize(200, 500);
    child->SetSize(800, 120);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(size().width, 800) << "too small: ignored";
    child->SetSize(901, 621);
    EXPECT_TRUE(WaitUntil([&] { return size().width == 901 && size().height == 621; }));

    // Sent to the main process with this window's id; the conversation
    // follows what the page opens.
    child->Send("open_conversation", json::Raw{R"({"conversation_id":42.0})"});
    child->Send("open_conversation", json::Raw{R"({"conversation_id":-1})"});
    child->Send("open_conversation", json::Raw{R"({"conversation_id":"43"})"});
    ASSERT_TRUE(hubSeen.WaitFor("chat-4 open_conversation {\"conversation_id\":\"43\"}"));
    EXPECT_EQ(child->ConversationID(), 42u);
    child->OpenMain("kestrova://chat/open/1");
    ASSERT_TRUE(hubSeen.WaitFor("chat-4 show_main {\"deeplink\":\"kestrova://chat/open/1\"}"));
    child->Close();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(hubSeen.WaitFor("chat-4 window_closed {\"call_id\":\"c-9\",\"conversation_id\":42}"));
}

// A hub message may still be on its way to the page when the window has
// closed and the process has let go of the app and the window: the hub's
// reader then holds the last references and ends both on its own thread,
// the hub client's task.
TEST_F(ChildWindow, AMessageStillBeingDeliveredAsTheWindowEndsHoldsItToItsEnd) {
  auto child = std::make_shared<ChildWindowApp>("call", 0, "c-1", "outgoing", ChildWindowTimings{.initDelay = 10ms});
  auto app = std::make_unique<webview::App>();
  auto win = Open(*app, child);
  std::mutex mu;
  std::condition_variable cv;
  pid_t reader = 0;
  bool release = false;
  win->events().SetPageSink([&](const std::string& name, std::string) {
    if (name == "window:init") pageSeen.Add(name);
    if (name != "window:ipc") return;
    std::unique_lock lk(mu);
    reader = static_cast<pid_t>(::gettid());
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto st = RunDriven(*app, [&] {
    ASSERT_TRUE(pageSeen.WaitFor("window:init"));
    ASSERT_TRUE(server->Send("chat-4", ipc::NewMessage("focus", "chat-4")));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return reader != 0; }));
    }
    child->Close();
  });
  // No early return from here on: the reader waits for its release.
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(hubSeen.WaitFor("chat-4 window_closed {\"call_id\":\"c-1\",\"conversation_id\":0}"));
  app.reset();
  win.reset();
  child.reset();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  const std::string task = "/proc/self/task/" + std::to_string(reader);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(task); })) << task;
}

}  // namespace
}  // namespace kx::app::windows
