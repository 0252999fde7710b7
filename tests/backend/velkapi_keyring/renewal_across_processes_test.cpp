// Two processes of the launcher (the main window's and a chat window's)
// share one session store. Against a fake of the maker's API that rotates
// refresh tokens and revokes the whole family when a spent one comes back,
// both meeting a 401 at the same moment must cost one refresh between them:
// each retry carries the new launcher token and the player stays signed in.
// The store is the real one, in both of its forms: the desktop secret store
// (gnome-keyring on the test wrapper's private bus) and, as QA mode keeps
// it, the file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::velkapi::profile {
namespace {

using namespace std::chrono_literals;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

constexpr const char* kPeerURL = "KX_RENEWAL_PEER_URL";
constexpr const char* kPeerRoot = "KX_RENEWAL_PEER_ROOT";
constexpr const char* kPeerStore = "KX_RENEWAL_PEER_STORE";

struct Profile {
  struct User {
    std::uint64_t id = 0;
    static constexpr auto json_fields() { return json::fields(json::field("id", &User::id)); }
  } user;
  static constexpr auto json_fields() { return json::fields(json::field("user", &Profile::user)); }
};

// The process's side of the store as the launcher sets it up: the session
// in the game folder's "cache" (the file form) or in the secret store.
void UseStore(kx::testing::EnvGuard& env, const std::string& url, const std::string& root,
              const std::string& store) {
  env.Set("KESTROVA_QA", "1");
  env.Set("VELKAPI_URL", url);
  config::ApplyQAOverrides();
  if (store == "keyring") env.Unset("KESTROVA_QA");
  (void)auth::SetKeyring(nullptr);
  (void)auth::SetSessionStoreRoot(root);
}

// The maker's API as far as a profile read goes: launcher tokens that stop
// working when renewed, refresh tokens that work once, and a spent one
// coming back revoking every token of the family.
class RotatingAPI {
 public:
  explicit RotatingAPI(kx::testing::HttpServer& srv) {
    srv.Handle("POST", "/user/refresh/launcher",
               [this](const HttpRequest& r, HttpResponseWriter& w) { refresh(r, w); });
    srv.Handle("GET", "/api/profile", [this](const HttpRequest& r, HttpResponseWriter& w) { profile(r, w); });
  }
  int Refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }
  bool Revoked() {
    std::lock_guard lk(mu_);
    return revoked_;
  }
  std::string Refresh() {
    std::lock_guard lk(mu_);
    return refresh_;
  }
  std::multiset<std::string> Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  static std::string bearer(const HttpRequest& r) {
    return std::string(strings::TrimPrefix(r.header.Get("Authorization"), "Bearer "));
  }

  // The two rejections wait for each other, so that both processes hold
  // the old token before either renews it.
  void profile(const HttpRequest& r, HttpResponseWriter& w) {
    std::unique_lock lk(mu_);
    if (!revoked_ && bearer(r) == launcher_) {
      accepted_.insert(launcher_);
      lk.unlock();
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true,"user":{"id":7,"username":"alina"}})");
      return;
    }
    ++rejected_;
    cv_.notify_all();
    cv_.wait_for(lk, 30s, [&] { return rejected_ >= 2; });
    lk.unlock();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write(R"({"status":false,"message":"invalid token"})");
  }

  // The first refresh waits a moment for a second one, as two renewals that
  // each think they are the only one would send it.
  void refresh(const HttpRequest& r, HttpResponseWriter& w) {
    const std::string token = bearer(r);
    std::unique_lock lk(mu_);
    ++refreshes_;
    cv_.notify_all();
    if (refreshes_ == 1) cv_.wait_for(lk, 1500ms, [&] { return refreshes_ >= 2; });
    w.Header().Set("Content-Type", "application/json");
    if (revoked_ || token != refresh_) {
      if (spent_.count(token)) revoked_ = true;
      w.WriteHeader(401);
      w.Write(R"({"status":false,"message":"refresh token is not valid"})");
      return;
    }
    spent_.insert(token);
    ++generation_;
    launcher_ = "launcher-" + std::to_string(generation_);
    refresh_ = "refresh-" + std::to_string(generation_);
    w.Write(R"({"status":true,"LauncherToken":")" + launcher_ + R"(","RefreshToken":")" + refresh_ + R"("})");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int rejected_ = 0;
  int refreshes_ = 0;
  int generation_ = 0;
  bool revoked_ = false;
  // The stored "launcher-0" has expired at the server.
  std::string launcher_ = "launcher-expired";
  std::string refresh_ = "refresh-0";
  std::set<std::string> spent_;
  std::multiset<std::string> accepted_;
};

// The other window's process: one profile read, as any of its pages makes.
TEST(RenewalPeer, DISABLED_ReadsTheProfile) {
  const char* url = std::getenv(kPeerURL);
  const char* root = std::getenv(kPeerRoot);
  const char* store = std::getenv(kPeerStore);
  ASSERT_TRUE(url && root && store);
  kx::testing::EnvGuard env;
  UseStore(env, url, root, store);
  auto p = DoJSON<Profile>(Context::Background(), "GET", "/api/profile");
  if (p) std::printf("peer read user %llu\n", static_cast<unsigned long long>(p->user.id));
  else std::printf("peer failed: %s\n", p.error().message().c_str());
}

class RenewalAcrossProcesses : public ::testing::TestWithParam<std::string> {};

TEST_P(RenewalAcrossProcesses, TwoProcessesMeetingA401TogetherCostOneRefresh) {
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  kx::testing::HttpServer srv;
  RotatingAPI api(srv);
  env.Set("KESTROVA_DATA_DIR", tmp / "data");
  env.Set("HOME", tmp / "home");
  const std::string root = tmp / "game";
  UseStore(env, srv.url(), root, GetParam());

  auth::Session s;
  s.AccessToken = "access-0";
  s.LauncherToken = "launcher-0";
  s.LauncherAccessToken = "launcher-0";
  s.RefreshToken = "refresh-0";
  s.Username = "alina";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());

  proc::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=RenewalPeer.DISABLED_ReadsTheProfile", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kPeerURL) + "=" + srv.url(), std::string(kPeerRoot) + "=" + root,
             std::string(kPeerStore) + "=" + GetParam()};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto peer = proc::Start(cmd);
  ASSERT_TRUE(peer) << peer.error().message();

  auto mine = std::async(std::launch::async,
                         [] { return DoJSON<Profile>(Context::Background(), "GET", "/api/profile"); });
  auto p = mine.get();
  (void)(*peer)->Wait();
  const std::string peerOut = (*peer)->CapturedStdout();

  ASSERT_TRUE(p) << p.error().message() << "; refreshes " << api.Refreshes() << (api.Revoked() ? ", revoked" : "");
  EXPECT_EQ(p->user.id, 7u);
  EXPECT_NE(peerOut.find("peer read user 7"), std::string::npos) << peerOut << (*peer)->CapturedStderr();
  EXPECT_EQ(api.Refreshes(), 1) << "one renewal for both processes";
  EXPECT_FALSE(api.Revoked()) << "a spent refresh token came back";
  EXPECT_EQ(api.Accepted(), (std::multiset<std::string>{"launcher-1", "launcher-1"}))
      << "both retries carry the new launcher token";

  // Still signed in: what the store holds is what the server issued last.
  auth::Session now = auth::microsoft::LoadSession().value_or(auth::Session{});
  EXPECT_EQ(now.LauncherToken, "launcher-1");
  EXPECT_EQ(now.LauncherAccessToken, "launcher-1");
  EXPECT_EQ(now.RefreshToken, api.Refresh());
  EXPECT_EQ(now.AccessToken, "access-0");
  EXPECT_EQ(now.Username, "alina");
}

INSTANTIATE_TEST_SUITE_P(Stores, RenewalAcrossProcesses, ::testing::Values("keyring", "file"));

}  // namespace
}  // namespace kx::velkapi::profile
