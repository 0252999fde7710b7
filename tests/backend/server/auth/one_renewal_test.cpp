// The launch's check of the game token and the page's "refresh" renew
// through the one renewal as every transport does: they spend the same
// refresh token, so against a server that rotates it and revokes the whole
// family when a spent one comes back, meeting a transport's renewal costs
// nothing; and they write back the token fields only.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "backend/mine/launch_identity.h"
#include "backend/server/auth/service.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/profile/transport_export.h"
#include "backend/velkapi_core/api_fixture.h"
#include "backend/velkapi_core/token_family.h"

namespace kx::testing {
namespace {

namespace ms = velkapi::auth::microsoft;

struct ProfileReply {
  struct User {
    std::uint64_t id = 0;
    static constexpr auto json_fields() { return json::fields(json::field("id", &User::id)); }
  } user;
  static constexpr auto json_fields() { return json::fields(json::field("user", &ProfileReply::user)); }
};

class OneRenewal : public APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    velkapi::auth::Session s = SignedIn("L0", "R0");
    s.LauncherAccessToken = "L0";
    s.AccessToken = "A0";
    s.YgSelectedProfileName = "alina";
    StoreSession(s);
  }
};

TEST_F(OneRenewal, TheGameTokenCheckAndATransportRenewingTogetherTakeTurns) {
  TokenFamily api(srv);
  auto check = std::async(std::launch::async, [&] {
    velkapi::auth::Session s = StoredSession();
    return mine::ensureValidYggdrasilAccessToken(Context::Background(), srv.url() + "/mine", srv.url(), &s, "A0");
  });
  auto read = std::async(std::launch::async, [] {
    return velkapi::profile::DoJSON<ProfileReply>(Context::Background(), "GET", "/api/profile");
  });
  auto game = check.get();
  auto profile = read.get();

  ASSERT_TRUE(game) << game.error().message();
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_FALSE(api.Revoked()) << "a spent refresh token came back";
  EXPECT_EQ(api.Refreshes(), 2) << "one renewal of each token, one after the other";
  EXPECT_EQ(*game, api.Access());
  velkapi::auth::Session stored = StoredSession();
  EXPECT_EQ(stored.AccessToken, api.Access());
  EXPECT_EQ(stored.LauncherToken, api.Launcher());
  EXPECT_EQ(stored.RefreshToken, api.Refresh());
  EXPECT_EQ(stored.YgSelectedProfileName, "alina");
}

TEST_F(OneRenewal, ThePagesRefreshWritesOnlyTheTokens) {
  TokenFamily api(srv);
  // Another part of the program stores the game profile it read while the
  // refresh is on its way.
  api.DuringAccessRefresh([] {
    velkapi::auth::Session values;
    values.YgSelectedProfileName = "alina_renamed";
    ASSERT_TRUE(velkapi::auth::SaveFields(values, {"yg_selected_profile_name"}));
  });
  server::auth::Service svc;
  auto r = svc.RefreshVelkAPI();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK) << r->Message;
  EXPECT_FALSE(api.Revoked());
  EXPECT_EQ(api.Refreshes(), 2);
  velkapi::auth::Session stored = StoredSession();
  EXPECT_EQ(stored.LauncherToken, api.Launcher());
  EXPECT_EQ(stored.AccessToken, api.Access());
  EXPECT_EQ(stored.RefreshToken, api.Refresh());
  EXPECT_EQ(stored.YgSelectedProfileName, "alina_renamed") << "the refresh wrote back a copy of the whole session";
}

}  // namespace
}  // namespace kx::testing
