// Two processes of the launcher (the main window's and a chat window's)
// share one session store. Against a fake of the maker's API that rotates
// refresh tokens and revokes the whole family when a spent one comes back,
// both meeting a 401 at the same moment must cost one refresh between them:
// each retry carries the new launcher token and the player stays signed in.
// The store is the real one, in both of its forms: the desktop secret store
// (gnome-keyring on the test wrapper's private bus) and, as QA mode keeps
// it, the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/profile/transport_export.h"
#include "backend/velkapi_core/token_family.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::velkapi::profile {
namespace {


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
  // Both rejections of the old token wait for each other.
  kx::testing::TokenFamily api(srv, 2);
  env.Set("KESTROVA_DATA_DIR", tmp / "data");
  env.Set("HOME", tmp / "home");
  const std::string root = tmp / "game";
  UseStore(env, srv.url(), root, GetParam());

  auth::Session s;
  s.AccessToken = "A0";
  s.LauncherToken = "L0";
  s.LauncherAccessToken = "L0";
  s.RefreshToken = "R0";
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
  EXPECT_EQ(api.Accepted(), (std::multiset<std::string>{"L1", "L1"}))
      << "both retries carry the new launcher token";

  // Still signed in: what the store holds is what the server issued last.
  auth::Session now = auth::microsoft::LoadSession().value_or(auth::Session{});
  EXPECT_EQ(now.LauncherToken, "L1");
  EXPECT_EQ(now.LauncherAccessToken, "L1");
  EXPECT_EQ(now.RefreshToken, api.Refresh());
  EXPECT_EQ(now.AccessToken, "A0");
  EXPECT_EQ(now.Username, "alina");
}

INSTANTIATE_TEST_SUITE_P(Stores, RenewalAcrossProcesses, ::testing::Values("keyring", "file"));

}  // namespace
}  // namespace kx::velkapi::profile
