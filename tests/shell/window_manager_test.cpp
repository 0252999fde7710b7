// The window manager with real child processes tied to a real hub. The
// children are tests/shell/fake_window.py, a stand-in written against the
// hub's wire format: it logs its command line and every hub message, and
// exits on "close" (unless told to be stubborn).
#include "window_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "backend/ipc/client.h"
#include "core/files.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr auto kLimit = 20s;
// Long enough that a kill without a grace is told apart from one after it
// even on a loaded machine.
constexpr auto kGrace = 1s;

// Events emitted to the main page, recorded in order.
class PageEvents {
 public:
  PageEvents() {
    for (const char* name :
         {"messenger:windows", "messenger:window_closed", "calls:window_closed", "window:connected",
          "window:disconnected", "deeplink:open", "calls:request_start", "window:unread", "window:call_state",
          "window:call_ended", "window:open_conversation", "window:window_closed"}) {
      bus->On(name, [this, n = std::string(name)](const std::string& payload) {
        std::lock_guard lk(mu_);
        seen_.push_back({n, Value::parse(payload.empty() ? "null" : payload)});
        cv_.notify_all();
      });
    }
  }
  // The bus's handlers write to this recorder: they stop before it goes.
  ~PageEvents() { bus->Close(); }
  struct Ev {
    std::string name;
    Value data;
  };
  // Waits for an event matching pred (seen earlier or later).
  std::optional<Ev> WaitFor(const std::function<bool(const Ev&)>& pred, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lk(mu_);
    std::optional<Ev> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : seen_)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<Ev> WaitFor(const std::string& name, const Value& data) {
    return WaitFor([&](const Ev& e) { return e.name == name && e.data == data; });
  }
  std::vector<Ev> Named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Ev> out;
    for (const auto& e : seen_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::optional<Ev> Last(const std::string& name) {
    auto all = Named(name);
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  std::shared_ptr<webview::EventBus> bus = std::make_shared<webview::EventBus>();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> seen_;
};

// Polls pred every 20 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

Value windows(std::initializer_list<std::tuple<std::string, std::uint64_t, bool>> list) {
  Value arr = Value::array();
  for (const auto& [w, conv, connected] : list)
    arr.push_back(Value{{"window", w}, {"conversation_id", conv}, {"connected", connected}});
  return Value{{"windows", arr}};
}

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("FAKE_WINDOW_LOG", tmp / "windows.log");
    env.Unset("FAKE_WINDOW_STUBBORN");
    env.Unset("FAKE_WINDOW_SAYS_CLOSED");
    env.Unset("FAKE_WINDOW_DELAY_MS");
    env.Unset("KESTROVA_IPC");
    env.Unset("KESTROVA_WINDOW_ID");
  }
  void TearDown() override {
    wm.reset();
    // Whatever still runs (a child without a hub waits to be killed).
    for (const auto& line : logLines())
      if (line["ev"] == "start") {
        int pid = line["pid"].get<int>();
        // A child that has already ended reads as an error: nothing to kill.
        auto text = kx::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (text && text->find("fake_window.py") != std::string::npos) ::kill(pid, SIGKILL);
      }
  }

  void start(bool withHub = true) {
    WindowManagerOptions opts;
    opts.executable = [] { return Result<std::string>(kx::testing::SourceDir() + "/tests/shell/fake_window.py"); };
    opts.mainEvents = [bus = events.bus] { return bus; };
    opts.showMain = [this] { ++shown; };
    opts.closeGrace = kGrace;
    opts.installInCalls = false;
    if (!withHub) opts.startHub = []() -> Result<std::shared_ptr<ipc::Server>> { return Fail("no hub today"); };
    wm = startWindowManager(std::move(opts));
  }

  std::vector<Value> logLines() {
    std::ifstream in(tmp / "windows.log");
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);)
      if (auto v = Value::parse(line, nullptr, false); !v.is_discarded()) out.push_back(v);
    return out;
  }
  std::vector<Value> starts() {
    std::vector<Value> out;
    for (auto& l : logLines())
      if (l["ev"] == "start") out.push_back(l);
    return out;
  }
  // The start line of the (last) process with that window id.
  Value startOf(const std::string& window) {
    Value found;
    for (auto& l : starts())
      if (l["window"] == window) found = l;
    return found;
  }
  // Hub messages a window received, in order.
  std::vector<Value> received(const std::string& window) {
    std::vector<Value> out;
    for (auto& l : logLines())
      if (l["ev"] == "msg" && l["window"] == window) out.push_back(l["msg"]);
    return out;
  }
  bool waitConnected(const std::string& window) {
    return events.WaitFor("window:connected", Value{{"window", window}}).has_value();
  }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  PageEvents events;
  std::atomic<int> shown{0};
  std::shared_ptr<windowManager> wm;
};

bool hasMessage(const std::vector<Value>& msgs, const std::string& type, const Value& data = nullptr) {
  for (const auto& m : msgs)
    if (m["type"] == type && (data.is_null() || m["data"] == data)) return true;
  return false;
}

TEST_F(WindowManagerTest, ASeventhChatIsRefusedAndMovesNoWindow) {
  start();
  for (std::uint64_t conv = 1; conv <= 6; ++conv) ASSERT_TRUE(wm->OpenChatWindow(conv));
  for (const char* id : {"chat", "chat-2", "chat-3", "chat-4", "chat-5", "chat-6"}) ASSERT_TRUE(waitConnected(id)) << id;
  ASSERT_EQ(starts().size(), 6u);
  EXPECT_EQ(startOf("chat")["args"], (Value{"--chat-window", "-conversation-id", "1"}));
  EXPECT_EQ(startOf("chat-6")["args"], (Value{"--chat-window", "-conversation-id", "6"}));

  auto refused = wm->OpenChatWindow(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "открыто уже 6 окон чата: закройте одно из них, чтобы открыть ещё");
  EXPECT_EQ(starts().size(), 6u) << "a seventh conversation starts no process";

  // The window that shows a conversation is only focused; the message it
  // gets is the first one after the refusal, so the refusal sent nothing.
  for (const char* id : {"chat", "chat-2", "chat-3", "chat-4", "chat-5", "chat-6"})
    EXPECT_FALSE(hasMessage(received(id), "open_conversation")) << id;
  auto before = received("chat-4").size();
  ASSERT_TRUE(wm->OpenChatWindow(4));
  ASSERT_TRUE(WaitUntil([&] { return received("chat-4").size() > before; }));
  auto after = received("chat-4");
  EXPECT_EQ(after.back()["type"], "focus");
  EXPECT_FALSE(hasMessage(after, "open_conversation"));
  for (const char* id : {"chat", "chat-2", "chat-3", "chat-5", "chat-6"})
    EXPECT_FALSE(hasMessage(received(id), "open_conversation")) << id;

  // One closed, the seventh conversation gets a window of its own.
  wm->CloseChatWindow(2);
  ASSERT_TRUE(events.WaitFor("messenger:window_closed", Value{{"window", "chat-2"}, {"conversation_id", 2}}));
  ASSERT_TRUE(wm->OpenChatWindow(7));
  ASSERT_TRUE(waitConnected("chat-7"));
  EXPECT_EQ(startOf("chat-7")["args"], (Value{"--chat-window", "-conversation-id", "7"}));
}

TEST_F(WindowManagerTest, ASeventhChatBeforeTheWindowsConnectIsRefusedToo) {
  env.Set("FAKE_WINDOW_DELAY_MS", "1500");
  start();
  for (std::uint64_t conv = 1; conv <= 6; ++conv) ASSERT_TRUE(wm->OpenChatWindow(conv));
  ASSERT_FALSE(wm->hub()->Connected("chat"));
  EXPECT_FALSE(wm->OpenChatWindow(7));
  // The oldest window, once it connects, keeps the conversation it opened
  // with; nothing was held for it.
  ASSERT_TRUE(waitConnected("chat"));
  auto last = events.WaitFor([](const PageEvents::Ev& e) {
    return e.name == "messenger:windows" && e.data["windows"][0] == Value{{"window", "chat"}, {"conversation_id", 1}, {"connected", true}};
  });
  EXPECT_TRUE(last);
  EXPECT_FALSE(hasMessage(received("chat"), "open_conversation"));
}

TEST_F(WindowManagerTest, NumberingGoesOnAfterWindowsClose) {
  start();
  ASSERT_TRUE(wm->OpenChatWindow(0));
  ASSERT_TRUE(wm->OpenChatWindow(11));
  ASSERT_TRUE(waitConnected("chat"));
  ASSERT_TRUE(waitConnected("chat-2"));
  EXPECT_EQ(startOf("chat")["args"], (Value{"--chat-window"})) << "no conversation, no -conversation-id";
  // With a window open, conversation 0 only focuses the oldest.
  ASSERT_TRUE(wm->OpenChatWindow(0));
  ASSERT_TRUE(WaitUntil([&] { return hasMessage(received("chat"), "focus"); }));

  wm->CloseChatWindow(11);
  ASSERT_TRUE(events.WaitFor("messenger:window_closed", Value{{"window", "chat-2"}, {"conversation_id", 11}}));
  // The window shows no conversation; it is reached through the hub's
  // "window_closed" as a real window would report it.
  wm->onIPC("chat", ipc::Message{"window_closed", "chat", "", json::Raw{R"({"conversation_id":0})"}});
  ASSERT_TRUE(events.WaitFor("messenger:window_closed", Value{{"window", "chat"}, {"conversation_id", 0}}));
  ASSERT_TRUE(wm->OpenChatWindow(12));
  ASSERT_TRUE(waitConnected("chat-3"));
  EXPECT_EQ(startOf("chat-3")["args"], (Value{"--chat-window", "-conversation-id", "12"}));
}

TEST_F(WindowManagerTest, CloseIsFollowedByAKillAfterTheGrace) {
  env.Set("FAKE_WINDOW_STUBBORN", "1");
  start();
  ASSERT_TRUE(wm->OpenChatWindow(5));
  ASSERT_TRUE(waitConnected("chat"));
  auto t0 = std::chrono::steady_clock::now();
  wm->CloseChatWindow(5);
  ASSERT_TRUE(WaitUntil([&] { return hasMessage(received("chat"), "close"); }));
  auto closed = events.WaitFor("messenger:window_closed", Value{{"window", "chat"}, {"conversation_id", 5}});
  ASSERT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kGrace) << "killed before its grace";
  ASSERT_TRUE(events.WaitFor("messenger:windows", windows({})));
}

TEST_F(WindowManagerTest, WithoutAHubWindowsRunOnTheirOwnAndAreKilledAtOnce) {
  start(/*withHub=*/false);
  ASSERT_EQ(wm->hub(), nullptr);
  ASSERT_TRUE(wm->OpenChatWindow(3));
  ASSERT_TRUE(WaitUntil([&] { return starts().size() == 1; }));
  EXPECT_FALSE(starts()[0]["ipc"].get<bool>()) << "no KESTROVA_IPC without a hub";
  EXPECT_EQ(starts()[0]["window"], "chat");
  auto t0 = std::chrono::steady_clock::now();
  wm->CloseChatWindow(3);
  ASSERT_TRUE(events.WaitFor("messenger:window_closed", Value{{"window", "chat"}, {"conversation_id", 3}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kGrace) << "without a hub there is no grace";

  // Another call replaces the call window by a new process.
  ASSERT_TRUE(wm->OpenCallWindow("c1", "outgoing"));
  ASSERT_TRUE(WaitUntil([&] { return starts().size() == 2; }));
  ASSERT_TRUE(wm->OpenCallWindow("c2", "join"));
  ASSERT_TRUE(events.WaitFor("calls:window_closed", Value{{"call_id", "c1"}}));
  ASSERT_TRUE(WaitUntil([&] { return starts().size() == 3; }));
  EXPECT_EQ(starts()[2]["args"], (Value{"--call-window", "-call-id", "c2", "-call-mode", "join"}));
  EXPECT_TRUE(wm->IsCallWindowOpen());
  wm->CloseCallWindow();
  ASSERT_TRUE(events.WaitFor("calls:window_closed", Value{{"call_id", "c2"}}));
  EXPECT_FALSE(wm->IsCallWindowOpen());
}

TEST_F(WindowManagerTest, AnotherCallSwitchesTheConnectedCallWindow) {
  start();
  ASSERT_TRUE(wm->OpenCallWindow("c1", "outgoing"));
  ASSERT_TRUE(waitConnected("call"));
  ASSERT_TRUE(wm->OpenCallWindow("c1", "outgoing"));
  ASSERT_TRUE(wm->OpenCallWindow("c2", "join"));
  ASSERT_TRUE(WaitUntil([&] { return hasMessage(received("call"), "switch_call"); }));
  auto msgs = received("call");
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "focus");
  EXPECT_EQ(msgs[1], (Value{{"type", "switch_call"}, {"window", "call"}, {"data", {{"call_id", "c2"}, {"mode", "join"}}}}));
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0]["args"], (Value{"--call-window", "-call-id", "c1", "-call-mode", "outgoing"}));

  // The page of the call window closes it: the event names the call it
  // was started with.
  wm->CloseCallWindow();
  ASSERT_TRUE(events.WaitFor("calls:window_closed", Value{{"call_id", "c1"}}));
  EXPECT_FALSE(wm->IsCallWindowOpen());
}

// A call started as the last call's window goes (its window closed, its
// process not yet ended) gets a window of its own: sent to the one going,
// it went with it and no window showed it.
TEST_F(WindowManagerTest, ACallStartedAsTheCallWindowGoesGetsAWindowOfItsOwn) {
  env.Set("FAKE_WINDOW_STUBBORN", "1");
  env.Set("FAKE_WINDOW_SAYS_CLOSED", "1");
  start();
  ASSERT_TRUE(wm->OpenCallWindow("c1", "outgoing"));
  ASSERT_TRUE(waitConnected("call"));
  wm->CloseCallWindow();
  ASSERT_TRUE(events.WaitFor("window:window_closed", Value{{"window", "call"}, {"data", nullptr}}));
  ASSERT_TRUE(wm->IsCallWindowOpen()) << "the process of the window that closed is still running";
  ASSERT_TRUE(wm->OpenCallWindow("c2", "outgoing"));
  ASSERT_TRUE(WaitUntil([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1]["args"], (Value{"--call-window", "-call-id", "c2", "-call-mode", "outgoing"}));
  EXPECT_FALSE(hasMessage(received("call"), "switch_call"));
}

TEST_F(WindowManagerTest, OfTwoViewerRequestsTheSecondIsShown) {
  env.Set("FAKE_WINDOW_DELAY_MS", "700");
  start();
  ASSERT_TRUE(wm->OpenImageViewer(json::Raw{R"({"src":"a.png"})"}));
  ASSERT_TRUE(wm->OpenImageViewer(json::Raw{R"({"src":"b.png"})"}));
  wm->PrewarmImageViewer();
  ASSERT_TRUE(waitConnected("viewer"));
  ASSERT_TRUE(WaitUntil([&] { return hasMessage(received("viewer"), "show_media"); }));
  ASSERT_TRUE(wm->OpenImageViewer(json::Raw{R"({"src":"c.png"})"}));
  ASSERT_TRUE(WaitUntil([&] { return received("viewer").size() == 2; }));
  auto msgs = received("viewer");
  EXPECT_EQ(msgs[0]["data"], (Value{{"src", "b.png"}}));
  EXPECT_EQ(msgs[1]["data"], (Value{{"src", "c.png"}}));
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0]["args"], (Value{"--viewer-window"}));
}

// Messages of a child as the manager handles them, sent by an in-process
// hub client as a child would.
TEST_F(WindowManagerTest, ChildMessagesBecomeMainPageEvents) {
  start();
  env.Set("KESTROVA_IPC", wm->hub()->Env().substr(std::string("KESTROVA_IPC=").size()));
  auto client = ipc::Client::Dial("chat-9", [](const ipc::Message&) {});
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(waitConnected("chat-9"));
  auto send = [&](const char* type, const char* data) {
    (*client)->Send(ipc::Message{type, "someone-else", "", json::Raw{data}});
  };
  send("unread", R"({"count":3})");
  send("window_hidden", "{}");
  send("start_call", R"({"conversation_id":4})");
  send("show_main", R"({"deeplink":"kestrova://chat/open/5"})");
  send("show_main", R"({"deeplink":"  "})");
  send("call_state", "");
  send("window_closed", R"({"conversation_id":9})");

  EXPECT_TRUE(events.WaitFor("window:unread", Value{{"window", "chat-9"}, {"data", {{"count", 3}}}}));
  EXPECT_TRUE(events.WaitFor("calls:request_start", Value{{"conversation_id", 4}, {"user_id", 0}, {"video", false}}));
  EXPECT_TRUE(events.WaitFor("deeplink:open", Value{{"url", "kestrova://chat/open/5"}}));
  EXPECT_TRUE(events.WaitFor("window:window_closed", Value{{"window", "chat-9"}, {"data", {{"conversation_id", 9}}}}));
  EXPECT_TRUE(events.WaitFor("messenger:window_closed", Value{{"window", "chat-9"}, {"conversation_id", 9}}));
  EXPECT_EQ(shown.load(), 2) << "both show_main show the window";
  EXPECT_EQ(events.Named("deeplink:open").size(), 1u) << "a blank link is not relayed";
  // A message without data reaches the page with null.
  EXPECT_TRUE(events.WaitFor("window:call_state", Value{{"window", "chat-9"}, {"data", nullptr}}));

  // accept_call: an empty call id does nothing; a blank mode is "incoming".
  send("accept_call", R"({"call_id":"","mode":"join"})");
  send("accept_call", R"({"call_id":"c7","mode":" "})");
  ASSERT_TRUE(WaitUntil([&] { return starts().size() == 1; }));
  EXPECT_EQ(starts()[0]["args"], (Value{"--call-window", "-call-id", "c7", "-call-mode", "incoming"}));
  (*client)->Close();
  EXPECT_TRUE(events.WaitFor("window:disconnected", Value{{"window", "chat-9"}}));
}

TEST_F(WindowManagerTest, AReplacedConnectionsEndLeavesTheWindowConnected) {
  start();
  env.Set("KESTROVA_IPC", wm->hub()->Env().substr(std::string("KESTROVA_IPC=").size()));
  // Every "disconnected" the hub dispatches, seen after the manager's own
  // handler (handlers run in the order they were added) has handled it.
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto ends = std::make_shared<Ends>();
  wm->hub()->OnMessage([ends](const std::string& window, const ipc::Message& m) {
    if (window != "chat-9" || m.type != ipc::kDisconnected) return;
    std::lock_guard lk(ends->mu);
    ++ends->n;
    ends->cv.notify_all();
  });
  auto waitEnds = [&](int n) {
    std::unique_lock lk(ends->mu);
    return ends->cv.wait_for(lk, kLimit, [&] { return ends->n >= n; });
  };
  ipc::Timings slow;
  slow.redialEvery = 1h;  // the replaced child does not come back
  auto first = ipc::Client::Dial("chat-9", [](const ipc::Message&) {}, slow);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(waitConnected("chat-9"));
  // The child's new connection (a restarted client, say) replaces the old.
  auto second = ipc::Client::Dial("chat-9", [](const ipc::Message&) {});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(waitEnds(1));
  EXPECT_TRUE(wm->hub()->Connected("chat-9"));
  EXPECT_TRUE(events.Named("window:disconnected").empty()) << "the window is connected through its new connection";
  (*first)->Close();
  // The live connection's end is the window's.
  (*second)->Close();
  ASSERT_TRUE(waitEnds(2));
  ASSERT_TRUE(events.WaitFor("window:disconnected", Value{{"window", "chat-9"}}));
  // Page events arrive in the order they were emitted: an earlier one for
  // the replaced connection would be here too.
  EXPECT_EQ(events.Named("window:disconnected").size(), 1u);
}

TEST_F(WindowManagerTest, MainPageEventsReachTheWindows) {
  start();
  ASSERT_TRUE(WaitUntil([&] { return wm->mainEventsBound(); }));
  ASSERT_TRUE(wm->OpenChatWindow(42));
  ASSERT_TRUE(waitConnected("chat"));
  events.bus->EmitFromPage("messenger:window_focus", R"({"conversation_id":"42"})");
  ASSERT_TRUE(WaitUntil([&] { return hasMessage(received("chat"), "focus"); }));
  EXPECT_FALSE(hasMessage(received("chat"), "open_conversation"));

  events.bus->EmitFromPage("messenger:viewer_open", "null");
  events.bus->EmitFromPage("messenger:viewer_open", R"({"src":"x.png"})");
  ASSERT_TRUE(waitConnected("viewer"));
  ASSERT_TRUE(WaitUntil([&] { return hasMessage(received("viewer"), "show_media", Value{{"src", "x.png"}}); }));

  events.bus->EmitFromPage("messenger:window_return", R"({"conversation_id":42})");
  EXPECT_TRUE(events.WaitFor("messenger:window_closed", Value{{"window", "chat"}, {"conversation_id", 42}}));
  EXPECT_EQ(starts().size(), 2u);
}

TEST(EventConversationID, AcceptsNumbersAndDecimalText) {
  struct Case {
    const char* payload;
    std::uint64_t want;
  };
  const Case cases[] = {
      {R"({"conversation_id":42})", 42},      {R"({"conversation_id":42.9})", 42},
      {R"({"conversation_id":"42"})", 42},    {R"({"conversation_id":" 42 "})", 42},
      {R"({"conversation_id":0})", 0},        {R"({"conversation_id":-5})", 0},
      {R"({"conversation_id":"x1"})", 0},     {R"({"conversation_id":"-1"})", 0},
      {R"({"conversation_id":true})", 0},     {R"([{"conversation_id":1}])", 0},
      {R"(42)", 0},                           {"", 0},
      {R"({"conversation_id":18446744073709551615})", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(eventConversationID(c.payload), c.want) << c.payload;
}

TEST(ChildProcessHandle, AReapedChildIsNeverSignalled) {
  auto p = app::windows::ChildProcess::Start("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE((*p)->Wait(Context::Background()));
  EXPECT_FALSE((*p)->Running());
  EXPECT_EQ((*p)->ExitCode(), 7);
  auto kill = (*p)->Kill();
  ASSERT_FALSE(kill);
  EXPECT_TRUE(Is(kill.error(), proc::ErrProcessDone()));

  // A child that outlives its handle keeps running.
  pid_t pid;
  {
    auto q = app::windows::ChildProcess::Start("/bin/sleep", {"30"});
    ASSERT_TRUE(q);
    pid = (*q)->Pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // Waiting ends with its context.
  auto r = app::windows::ChildProcess::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(r);
  ScopedContext ctx(Context::Background(), 50ms);
  EXPECT_FALSE((*r)->Wait(ctx));
  EXPECT_TRUE((*r)->Running());
  ASSERT_TRUE((*r)->Kill());
  EXPECT_TRUE((*r)->Wait(Context::Background()));
  EXPECT_NE((*r)->ExitCode(), 0);
}

}  // namespace
}  // namespace kx::launcher
