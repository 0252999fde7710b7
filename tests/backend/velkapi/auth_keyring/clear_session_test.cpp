// Sign-out against a real Secret Service (gnome-keyring in a private
// D-Bus session): nothing of the session is left for anyone to find.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::velkapi::auth::microsoft {
namespace {

std::string searchStore() {
  std::string out;
  FILE* p = ::popen("secret-tool search --all service velkapi_launcher 2>&1", "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ClearSessionKeyring, LeavesNothingInTheSecretStore) {
  kx::testing::EnvGuard env;
  env.Unset("KESTROVA_QA");
  kx::testing::TempDir tmp;
  const std::string savedRoot = SetSessionStoreRoot(tmp / "game");

  Session s;
  s.AccessToken = "access";
  s.LauncherToken = "launcher";
  s.RefreshToken = "refresh";
  s.MicrosoftTenant = "consumers";
  s.MicrosoftRefreshToken = std::string(900, 'r');  // long enough to be cut into parts
  s.McAccessToken = std::string(1300, 'm');
  s.McExpiresAt = 1;
  s.Username = "Steve";
  s.UUID = "uuid";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());
  const std::string before = searchStore();
  ASSERT_NE(before.find("ms_refresh_token"), std::string::npos) << "the secret store took the session:\n" << before;
  ASSERT_NE(before.find("session_json_v1"), std::string::npos) << before;

  Error broken("earlier failure");
  setOfficialBroken(&broken);
  ClearSession();

  EXPECT_EQ(searchStore(), "");
  EXPECT_EQ(officialBroken(), "");
  auto after = LoadSession();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Session{});
  // Nor in the file store beside it.
  if (std::filesystem::exists(tmp / "game/cache/session_store.json")) {
    const std::string file = kx::testing::Slurp(tmp / "game/cache/session_store.json");
    EXPECT_EQ(file.find("rrrr"), std::string::npos) << file;
    EXPECT_EQ(file.find("session_json_v1"), std::string::npos) << file;
  }
  SetSessionStoreRoot(savedRoot);
}

}  // namespace
}  // namespace kx::velkapi::auth::microsoft
