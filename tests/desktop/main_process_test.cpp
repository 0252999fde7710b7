// The main window's process and a chat window's process for real: the main
// window runs here, in this test's process, while second starts of the
// built executable hand it their arguments; a chat window is the built
// executable started as the window manager starts it. Everything runs in a
// private network namespace whose only interface is loopback, so the
// connectivity checks and endpoint selection never leave the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/downloader/manager.h"
#include "backend/ipc/server.h"
#include "core/log.h"
#include "internal/app/tray/tray.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;
using kx::testing::BinaryDir;
using kx::testing::TempDir;
using webview::testing::WaitUntil;

// Events of the main window as its back end sees them.
class Seen {
 public:
  void Add(const std::string& name, const std::string& payload) {
    std::lock_guard lk(mu_);
    all_.push_back({name, payload});
    cv_.notify_all();
  }
  std::vector<std::string> Payloads(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [n, p] : all_)
      if (n == name) out.push_back(p);
    return out;
  }
  bool WaitCount(const std::string& name, size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t c = 0;
      for (auto& [x, p] : all_) c += x == name;
      return c >= n;
    });
  }
  // For an event whose earlier payloads may or may not have been seen.
  bool WaitPayload(const std::string& name, const std::string& payload, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return std::find(all_.begin(), all_.end(), std::pair{name, payload}) != all_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> all_;
};

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    // A QA stand of its own: its folders, its single-instance id, and the
    // maker's hosts on a loopback port nobody listens on.
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "test" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("VELKAPI_URL", "http://127.0.0.1:9");
    env.Set("KESTROVA_MONITORING_URL", "http://127.0.0.1:9");
    env.Unset("KESTROVA_LOG_FILE");
    env.Unset("KESTROVA_IPC");
    env.Unset("KESTROVA_WINDOW_ID");
    env.Unset("DEV");
    config::ApplyQAOverrides();
  }

  // Runs the built executable with args and waits for it.
  int run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}, std::string* out = nullptr) {
    proc::Command cmd;
    cmd.path = binary;
    cmd.args = std::move(args);
    cmd.env = std::move(extraEnv);
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext ctx(Context::Background(), 30s);
    auto r = proc::Run(ctx, cmd);
    if (r) {
      if (out) *out = r->stdoutData + r->stderrData;
      return r->status.code;
    }
    if (auto* ee = As<proc::ExitError>(r.error())) {
      if (out) *out = ee->stdoutData + ee->stderrData;
      return ee->status.code;
    }
    ADD_FAILURE() << r.error().message();
    return -1;
  }

  TempDir tmp;
  kx::testing::EnvGuard env;
  const std::string binary = BinaryDir() + "/kestrova";
};

TEST_F(Processes, MainWindowTakesSecondStartsAndQuitsFromTheTray) {
  env.Set("KESTROVA_LOG_FILE", tmp / "logs/launcher.log");
  setupFileLogging();
  ASSERT_TRUE(log::FileAttached());
  auto cl = parseCommandLine("kestrova", {"kestrova://chat/open/5"}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);

  Seen seen;
  std::atomic<bool> quitClicked{false};
  SteadyClock::time_point clickedAt;
  std::thread driver([&] {
    ASSERT_TRUE(WaitUntil([] { return getLauncherCtx() != nullptr; }));
    auto win = getLauncherCtx();
    for (const char* ev : {kFriendsOpenEvent, kFriendsConnectEvent, "deeplink:open"})
      win->On(ev, [&seen, n = std::string(ev)](const std::string& p) { seen.Add(n, p); });
    // The link of this start waited for the page's "deeplink:ready": the
    // page's shell names it as the last link it got.
    EXPECT_TRUE(WaitUntil([&] {
      auto v = webview::testing::Eval(
          *win, "return document.querySelector('[data-testid=shell]')?.dataset.lastDeeplink ?? '';");
      return v && *v == R"("kestrova://chat/open/5")";
    })) << webview::testing::Eval(*win, "return document.body.innerText;").value_or("?");
    EXPECT_TRUE(downloader::Default().Running()) << "the download manager runs from start-up";

    // Second starts of the executable, each handing its arguments over.
    std::string out;
    EXPECT_EQ(run({"  --SHOW-FRIENDS "}, {}, &out), 0) << out;
    EXPECT_TRUE(seen.WaitCount(kFriendsOpenEvent, 1));
    // As the last argument (with a blank before it, so the second start's
    // own flag parsing leaves it to the hand-over).
    EXPECT_EQ(run({" --connect-friends"}), 0);
    EXPECT_TRUE(seen.WaitCount(kFriendsConnectEvent, 1));
    EXPECT_EQ(run({"--connect-friends", "not json"}), 0);
    EXPECT_TRUE(seen.WaitCount(kFriendsConnectEvent, 2));
    EXPECT_EQ(run({"--show-friends", "--connect-friends", R"({"login":"ann"})"}), 0);
    EXPECT_TRUE(seen.WaitCount(kFriendsOpenEvent, 2));
    EXPECT_EQ(run({"-show-friends", "kestrova://chat/window/9"}), 0);
    // The start-up link may already be among the links seen: wait for this one.
    EXPECT_TRUE(seen.WaitPayload("deeplink:open", R"({"url":"kestrova://chat/window/9"})"));

    for (const auto& p : seen.Payloads(kFriendsConnectEvent))
      EXPECT_EQ(Value::parse(p), Value::parse(R"({"avatar":"","invite":false,"login":"","serverName":""})"));
    EXPECT_EQ(seen.Payloads(kFriendsConnectEvent).size(), 2u) << "with both flags only the friends modal opens";
    EXPECT_EQ(seen.Payloads(kFriendsOpenEvent).size(), 2u) << "one dash only shows the window";
    EXPECT_EQ(seen.Payloads("deeplink:open").back(), R"({"url":"kestrova://chat/window/9"})") << "the last link seen";

    clickedAt = SteadyClock::now();
    quitClicked = true;
    app::tray::detail::Click(1);
  });

  auto st = runUIMode(*cl);
  auto returnedAt = SteadyClock::now();
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(quitClicked.load()) << "the window ended before the tray's quit";
  EXPECT_LT(returnedAt - clickedAt, 5s) << "shutdown took too long";
  EXPECT_TRUE(launcherQuitting());
  EXPECT_FALSE(log::FileAttached()) << "shutdown closes the log file";
  EXPECT_FALSE(downloader::Default().Running()) << "shutdown stops the download manager";

  std::string logged = kx::testing::Slurp(tmp / "logs/launcher.log");
  for (const char* line : {"logging enabled: ", "Конфиг создан: ", "deeplink: received: kestrova://chat/open/5",
                           "Args: [--connect-friends not json], Info: not json"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  detail::resetLauncherWindow();
}

// The first line of xwininfo's tree that shows a window of this program
// with its size, as "WxH".
std::vector<std::pair<int, int>> programWindowSizes(const std::string& tree) {
  std::vector<std::pair<int, int>> out;
  std::regex line(R"(\("kestrova" "Kestrova"\)\s+(\d+)x(\d+)\+)");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it)
    out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return out;
}

TEST_F(Processes, ChatWindowProcessServesItsPageAtLeast760Wide) {
  // Declared before the hub: its handler uses them until the hub is gone.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto hub = ipc::Server::Start();
  ASSERT_TRUE(hub) << hub.error().message();
  (*hub)->OnMessage([&](const std::string& w, const ipc::Message& m) {
    std::lock_guard lk(mu);
    got.push_back(w + " " + m.type + (m.data.empty() ? "" : " " + m.data.bytes));
    cv.notify_all();
  });
  auto waitFor = [&](const std::string& what) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return std::find(got.begin(), got.end(), what) != got.end(); });
  };

  proc::Command cmd;
  cmd.path = binary;
  cmd.args = {"--chat-window", "-conversation-id", "42"};
  cmd.env = {(*hub)->Env(), "KESTROVA_WINDOW_ID=chat-5"};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  ASSERT_TRUE(child) << child.error().message();

  ASSERT_TRUE(waitFor("chat-5 connected"));
  // Its window on the display, as the X server has it.
  std::vector<std::pair<int, int>> sizes;
  EXPECT_TRUE(WaitUntil([&] {
    proc::Command x{.path = "xwininfo", .args = {"-root", "-tree"}, .stdoutMode = proc::Output::Capture};
    auto r = proc::Run(Context::Background(), x);
    if (!r) return false;
    sizes = programWindowSizes(r->stdoutData);
    return std::any_of(sizes.begin(), sizes.end(), [](auto s) { return s.first >= 760 && s.second >= 420; });
  })) << ::testing::PrintToString(sizes);
  for (auto [w, h] : sizes) {
    if (h >= 100) {
      EXPECT_GE(w, 760) << "no window of it is narrower than its minimum";
    }
  }

  // "close" is held until its page is ready, then the window reports its
  // close with its identity and the process ends normally.
  ASSERT_TRUE((*hub)->Send("chat-5", ipc::NewMessage("close", "chat-5")));
  EXPECT_TRUE(waitFor(R"(chat-5 window_closed {"call_id":"","conversation_id":42})"));
  auto status = (*child)->Wait();
  EXPECT_EQ(status.code, 0) << (*child)->CapturedStderr();
  EXPECT_TRUE(waitFor("chat-5 disconnected"));
  std::string err = (*child)->CapturedStderr();
  EXPECT_EQ(err.find("ipc недоступен"), std::string::npos) << err;
}

TEST_F(Processes, OverlayLandsInTheLowerRightCorner) {
  proc::Command cmd;
  cmd.path = binary;
  cmd.args = {"--overlay", "-login", "ann", "-kind", "message", "-conversation", "17"};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto overlay = proc::Start(cmd);
  ASSERT_TRUE(overlay) << overlay.error().message();
  // The screen of the test display is 1920 by 1080.
  std::regex toast(R"(\("kestrova" "Kestrova"\)\s+360x80\+1540\+984)");
  std::string tree;
  EXPECT_TRUE(WaitUntil([&] {
    proc::Command x{.path = "xwininfo", .args = {"-root", "-tree"}, .stdoutMode = proc::Output::Capture};
    auto r = proc::Run(Context::Background(), x);
    tree = r ? r->stdoutData : "";
    return std::regex_search(tree, toast);
  })) << tree;
  ASSERT_TRUE((*overlay)->Kill());
  (*overlay)->Wait();
  std::string err = (*overlay)->CapturedStderr();
  EXPECT_NE(err.find("Setting position: 1540 984"), std::string::npos) << err;
}

}  // namespace
}  // namespace kx::launcher

namespace kx::launcher {
namespace {

// Of several child-window flags, the call window wins over the viewer and
// the viewer over the chat; each kind shows its own title on the display.
TEST_F(Processes, ChildWindowFlagsFollowTheModeOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string title;
  };
  const Case cases[] = {
      {{"-chat-window", "-call-window", "-viewer-window"}, "Звонок — Kestrova"},
      {{"-chat-window", "-viewer-window"}, "Просмотр — Kestrova"},
      {{"--chat-window"}, "Сообщения — Kestrova"},
  };
  auto windowTree = [] {
    proc::Command x{.path = "xwininfo", .args = {"-root", "-tree"}, .stdoutMode = proc::Output::Capture};
    auto r = proc::Run(Context::Background(), x);
    return r ? r->stdoutData : std::string();
  };
  for (const auto& c : cases) {
    proc::Command cmd;
    cmd.path = binary;
    cmd.args = c.args;
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    auto child = proc::Start(cmd);
    ASSERT_TRUE(child) << child.error().message();
    std::string tree;
    bool shown = WaitUntil([&] {
      tree = windowTree();
      return tree.find("\"" + c.title + "\"") != std::string::npos;
    });
    for (const char* other : {"Звонок — Kestrova", "Просмотр — Kestrova", "Сообщения — Kestrova"})
      if (c.title != other) {
        EXPECT_EQ(tree.find(other), std::string::npos) << other;
      }
    ASSERT_TRUE((*child)->Kill());
    (*child)->Wait();
    // What the window's process said, should it never have shown itself.
    EXPECT_TRUE(shown) << ::testing::PrintToString(c.args) << "\n" << tree << "\n" << (*child)->CapturedStderr();
    // The X server drops a dead client's windows on its own time; the next
    // case must not see this one's.
    EXPECT_TRUE(WaitUntil([&] { return windowTree().find("\"" + c.title + "\"") == std::string::npos; }))
        << c.title << " outlived its process";
  }
}

}  // namespace
}  // namespace kx::launcher
