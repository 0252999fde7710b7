// Calls end to end: the main window runs here, in this test's process,
// under Xvfb and in a private network whose only interface is loopback.
// The maker's API is two fakes behind one address: the realtime socket of
// python's websockets library and the REST routes on the C++ loopback
// server, which reads request bodies. The page starts a call; the window
// manager starts the built executable as the call window, which connects
// and measures its uplink on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/server/messenger/fake_api.h"
#include "backend/velkapi/auth/session.h"
#include "core/files.h"
#include "core/strings.h"
#include "main_window.h"
#include "splice_front.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/sanitizer_logs.h"
#include "support/shell.h"
#include "support/tempdir.h"
#include "webview/harness.h"
#include "window_manager.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;
using webview::testing::Eval;
using webview::testing::WaitUntil;

constexpr const char* kCallID = "e2e-call-1";

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The command lines of this process's children that run the executable.
// Other tests' processes come and go while /proc is read: one that ends
// between its open and its read ("No such process") is skipped.
std::vector<std::vector<std::string>> childCommandLines(const std::string& exe) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto stat = kx::ReadFile(e.path() / "stat");
    if (!stat) continue;
    const std::string& statLine = *stat;
    const size_t close = statLine.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = strings::Fields(std::string_view(statLine).substr(close + 1));
    if (fields.size() < 2 || fields[1] != std::to_string(::getpid())) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) != std::filesystem::path(exe)) continue;
    auto raw = kx::ReadFile(e.path() / "cmdline");
    if (!raw) continue;
    std::vector<std::string> args;
    for (auto& a : strings::Split(*raw, std::string_view("\0", 1)))
      if (!a.empty()) args.push_back(a);
    out.push_back(std::move(args));
  }
  return out;
}

class CallWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    sanitizer.Arm(env, tmp / "sanitizer");
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    // The fakes listen inside the private network.
    rest.emplace();
    realtime.emplace("L1");
    rest->Handle("POST", "/api/calls", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(std::string(R"({"status":true,"call":{"id":")") + kCallID + R"(","status":"ringing"}})");
    });
    rest->Handle("POST", "/api/calls/uplink-probe",
                [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
                  w.Header().Set("Content-Type", "application/json");
                  w.Write(R"({"status":true,"bytes":)" + std::to_string(r.body.size()) + R"(,"server_ms":1})");
                });
    front.emplace(kx::testing::SpliceFront::ByPath("/api/ws", portOf(realtime->url()), rest->port()));
    calltest::SetQAEnvironment(env, tmp, front->url(), "calls");
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "games");
    velkapi::auth::Session s;
    s.LauncherToken = "L1";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }
  void TearDown() override { velkapi::auth::SetSessionStoreRoot(savedRoot); }

  std::vector<kx::testing::HttpRequest> requestsTo(const std::string& path) {
    std::vector<kx::testing::HttpRequest> out;
    for (auto& r : rest->Requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  kx::testing::ChildSanitizerLogs sanitizer;
  std::optional<kx::testing::HttpServer> rest;
  std::optional<kx::testing::MessengerFake> realtime;
  std::optional<kx::testing::SpliceFront> front;
  std::string savedRoot;
  const std::string binary = kx::testing::BinaryDir() + "/kestrova";
};

TEST_F(CallWindow, StartOpensTheBuiltCallWindowWhichConnectsAndProbesOnItsOwn) {
  std::shared_ptr<windowManager> windows;
  calltest::RunMainWindow([&](webview::Window& win) {
    // The main window's own connection (and the pack-sync service's link to
    // the same server) and its warm-up probe come first.
    ASSERT_TRUE(WaitUntil([&] { return realtime->Connections().open >= 2; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return requestsTo("/api/calls/uplink-probe").size() == 1; }, 60s));
    const int acceptedBefore = realtime->Connections().accepted;

    // The shell's manager as it is, but starting the built executable
    // rather than this test program.
    // The window is given the time to end on its own: one killed while it
    // exits would take a sanitizer's report with it.
    windows = startWindowManager(
        {.executable = [this]() -> Result<std::string> { return binary; }, .closeGrace = 120s});

    auto started = Eval(win, "return JSON.stringify(await window.go.calls.Service.Start(7, 0, false));");
    ASSERT_TRUE(started) << started.error().message();
    auto reply = Value::parse(*json::Parse<std::string>(*started));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    EXPECT_EQ(reply["call"]["id"], kCallID) << reply.dump();

    auto creates = requestsTo("/api/calls");
    ASSERT_EQ(creates.size(), 1u);
    auto body = Value::parse(creates[0].body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << creates[0].body;
    EXPECT_EQ(body["conversation_id"], 7) << creates[0].body;
    EXPECT_EQ(body["video"], false);
    EXPECT_FALSE(body.contains("user_id"));
    EXPECT_FALSE(body.contains("region"));
    ASSERT_TRUE(body["capability"].is_object()) << creates[0].body;
    EXPECT_EQ(body["capability"]["platform"], "linux");
    EXPECT_EQ(body["capability"]["nat"], "unknown");
    EXPECT_GT(body["capability"]["cpu_cores"].get<int>(), 0);
    EXPECT_EQ(body["capability"]["uplink_kbps"], 0);
    EXPECT_EQ(body["capability"]["can_host"], false);

    // The call window is this executable with the call's id and mode.
    std::vector<std::vector<std::string>> children;
    EXPECT_TRUE(WaitUntil(
        [&] {
          children = childCommandLines(binary);
          return !children.empty();
        },
        30s));
    ASSERT_EQ(children.size(), 1u);
    const std::vector<std::string> expected = {binary, "--call-window", "-call-id", kCallID, "-call-mode", "outgoing"};
    EXPECT_EQ(children[0], expected);
    EXPECT_TRUE(windows->IsCallWindowOpen());

    // Its own realtime connection and its own single probe.
    // The main window holds more than one link to the same server (the
    // pack-sync service has its own): wait for the child's, not a count.
    EXPECT_TRUE(WaitUntil([&] { return realtime->Connections().accepted > acceptedBefore; }, 60s))
        << realtime->Connections().accepted;
    EXPECT_GE(realtime->Connections().open, 3);
    EXPECT_TRUE(WaitUntil([&] { return requestsTo("/api/calls/uplink-probe").size() >= 2; }, 60s));
    auto probes = requestsTo("/api/calls/uplink-probe");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[1].body.size(), 1048576u);
    EXPECT_EQ(probes[1].header.Get("Content-Type"), "application/octet-stream");
    // The window made no create request of its own: the main window did.
    EXPECT_EQ(requestsTo("/api/calls").size(), 1u);

    windows->CloseCallWindow();
    EXPECT_TRUE(WaitUntil([&] { return !windows->IsCallWindowOpen(); }, 120s));
    EXPECT_TRUE(childCommandLines(binary).empty()) << "the call window ended";
    EXPECT_EQ(requestsTo("/api/calls/uplink-probe").size(), 2u);
  });
  windows.reset();
  EXPECT_EQ(sanitizer.Reports(), "");
}

}  // namespace
}  // namespace kx::launcher
