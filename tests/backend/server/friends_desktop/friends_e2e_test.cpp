// The friends area end to end: the main window runs here, in this test's
// process, under Xvfb. The test's thread joins a private network and mount
// namespace in which the maker's API host resolves to loopback and a test
// certificate authority is the only one trusted; a TLS front for that host
// hands every connection to the friends fake. The page calls the bound
// friends service and hears the shared WebSocket's events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/server/friends/friends_fake.h"
#include "backend/velkapi/auth/session.h"
#include "core/files.h"
#include "core/goformat.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/tls_front.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;
using webview::testing::Eval;
using webview::testing::WaitUntil;

const std::string kHost = "api.kestrova.ru";

constexpr const char* kFriends =
    R"({"status":true,"friends":[{"user_id":2,"login":"cy","public_id":12,"has_license":true,)"
    R"("play_in":{"version":"1.21","server_name":"World"}}],"online_count":1,"groups":[{"id":1,"name":"друзья"}]})";

// Moves the calling thread, and whatever it starts from then on, into the
// namespace's network and mounts. A thread shares its filesystem context
// with the others until it unshares it, and only then may change mounts.
Status joinNamespace(pid_t holder) {
  if (::unshare(CLONE_FS) != 0) return Fail(Sprintf("unshare fs: %s", ErrnoText(errno)));
  for (const auto& [name, type] : {std::pair{"mnt", CLONE_NEWNS}, std::pair{"net", CLONE_NEWNET}}) {
    const std::string path = Sprintf("/proc/%d/ns/%s", holder, name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Sprintf("open %s: %s", path, ErrnoText(errno)));
    const int rc = ::setns(fd, type);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Fail(Sprintf("setns %s: %s", name, ErrnoText(err)));
  }
  return Ok();
}

// What the page has heard, as JSON [[name, data], ...].
std::vector<Value> heardOf(webview::Window& win, const std::string& name) {
  std::vector<Value> out;
  auto v = Eval(win, "return JSON.stringify(window.__friends || []);");
  if (!v) return out;
  auto all = Value::parse(json::Parse<std::string>(*v).value_or("[]"), nullptr, false);
  if (!all.is_array()) return out;
  for (const auto& e : all)
    if (e.is_array() && e.size() == 2 && e[0] == name) out.push_back(e[1]);
  return out;
}

TEST(FriendsEndToEnd, ThePageFollowsTheSharedSocketAndCallsTheAPI) {
  ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the run needs root for a network namespace";
  kx::testing::TempDir tmp;
  kx::testing::TestCA ca({kHost});
  ASSERT_TRUE(ca.WriteBundle(tmp / "ca.pem"));
  auto ns = kx::testing::NetNamespace::Create({.hosts = {kHost}, .caBundle = tmp / "ca.pem"});
  ASSERT_TRUE(ns) << ns.error().message();
  ASSERT_TRUE(joinNamespace((*ns)->HolderPid()));

  // From here on everything lives inside: the fake, the front, the window.
  kx::testing::FriendsFake fake(
      "L1", {{"GET /api/friends", {200, Value::parse(kFriends)}},
             {"POST /api/friends/request", {200, Value::parse(R"({"status":true,"ok":false,"message":" no such user "})")}}});
  ASSERT_NE(fake.port(), 0);
  auto listenFd = (*ns)->Listen(443);
  ASSERT_TRUE(listenFd) << listenFd.error().message();
  kx::testing::TlsFront front(*listenFd, ca);
  front.Route(kHost, fake.port());

  kx::testing::EnvGuard env;
  env.Set("HOME", tmp / "home");
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_QA_INSTANCE", "friends" + std::to_string(::getpid()));
  env.Set("KESTROVA_DATA_DIR", tmp / "data");
  env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
  env.Set("VELKAPI_URL", "https://" + kHost);
  env.Set("KESTROVA_MONITORING_URL", "https://" + kHost);
  env.Unset("KESTROVA_LOG_FILE");
  env.Unset("KESTROVA_IPC");
  env.Unset("KESTROVA_WINDOW_ID");
  env.Unset("DEV");
  config::ApplyQAOverrides();
  const std::string savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "games");
  velkapi::auth::Session s;
  s.LauncherToken = "L1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());

  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);
  auto drive = [&] {
    ASSERT_TRUE(WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s));
    auto win = getLauncherCtx();
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto ok = Eval(*win,
                         "if (!window.runtime || !window.go || !window.go.friends) return false;"
                         "if (!window.__friends) {"
                         "  window.__friends = [];"
                         "  ['velkapi:ws:connected', 'velkapi:ws:event', 'velkapi:ws:error'].forEach(function (n) {"
                         "    window.runtime.EventsOn(n, function (d) { window.__friends.push([n, d]); });"
                         "  });"
                         "}"
                         "return true;");
          return ok && *ok == "true";
        },
        60s));

    auto started = Eval(*win, "return await window.go.friends.Service.WSStart();");
    ASSERT_TRUE(started) << started.error().message();
    const std::string id = json::Parse<std::string>(*started).value_or("");
    EXPECT_EQ(id.size(), 35u) << id;
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(*win, "velkapi:ws:connected").empty(); }, 60s));
    auto connected = heardOf(*win, "velkapi:ws:connected");
    ASSERT_FALSE(connected.empty());
    EXPECT_EQ(connected[0], Value({{"id", id}}));

    const std::string presence =
        R"({"type":"friend_playin_updated","event":{"user_id":2,"login":"cy","play_in":{"version":"1.21"}},"ts":9})";
    // The shared socket, and the pack-sync service's own link to the same
    // "/api/ws" beside it.
    ASSERT_EQ(fake.Push(presence), 2);
    EXPECT_TRUE(WaitUntil([&] { return !heardOf(*win, "velkapi:ws:event").empty(); }));
    auto events = heardOf(*win, "velkapi:ws:event");
    ASSERT_FALSE(events.empty());
    Value want = Value::parse(presence);
    want["data"] = want["event"];
    EXPECT_EQ(events[0], Value({{"id", id}, {"data", want}}));

    auto list = Eval(*win, "return JSON.stringify(await window.go.friends.Service.ListFriends());");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Value::parse(json::Parse<std::string>(*list).value_or("")), Value::parse(kFriends));

    auto refused = Eval(*win,
                        "try { await window.go.friends.Service.SendRequest(12); return 'resolved'; }"
                        " catch (e) { return String(e); }");
    EXPECT_EQ(refused.value_or("?"), json::Marshal(std::string("velkapi error: no such user")));
    EXPECT_TRUE(heardOf(*win, "velkapi:ws:error").empty());

    // Other services of the window ask the API for their own things.
    std::vector<kx::testing::FriendsFake::Request> sent;
    for (auto& r : fake.Requests())
      if (r.path.starts_with("/api/friends")) sent.push_back(r);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /api/friends");
    EXPECT_EQ(sent[1].method + " " + sent[1].path + " " + sent[1].body, R"(POST /api/friends/request {"public_id":12})");
    for (const auto& r : sent) EXPECT_EQ(r.auth, "Bearer L1");
    EXPECT_GT(front.Connections(kHost), 0) << "everything went through the API host's TLS front";
  };
  std::thread driver([&] {
    drive();
    quitLauncher();
  });
  auto st = runUIMode(*cl);
  driver.join();
  EXPECT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
  front.Close();
  velkapi::auth::SetSessionStoreRoot(savedRoot);
}

}  // namespace
}  // namespace kx::launcher
