// The launch's check of the game token and the page's "refresh" renew
// through the one renewal as every transport does: they spend the same
// refresh token, so against a server that rotates it and revokes the whole
// family when a spent one comes back, meeting a transport's renewal costs
// nothing; and they write back the token fields only.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "backend/mine/launch_identity.h"
#include "backend/server/auth/service.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/profile/transport_export.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;
namespace ms = velkapi::auth::microsoft;

struct ProfileReply {
  struct User {
    std::uint64_t id = 0;
    static constexpr auto json_fields() { return json::fields(json::field("id", &User::id)); }
  } user;
  static constexpr auto json_fields() { return json::fields(json::field("user", &ProfileReply::user)); }
};

// Launcher and access tokens renewed from one refresh token that works
// once; a spent one coming back revokes them all. The game's token is
// checked at the authentication service under "/mine".
class TokenFamily {
 public:
  explicit TokenFamily(HttpServer& srv) {
    srv.Handle("POST", "/user/refresh/launcher",
               [this](const HttpRequest& r, HttpResponseWriter& w) { refresh(r, w, "LauncherToken"); });
    srv.Handle("POST", "/user/refresh/access",
               [this](const HttpRequest& r, HttpResponseWriter& w) { refresh(r, w, "AccessToken"); });
    srv.Handle("GET", "/api/profile", [this](const HttpRequest& r, HttpResponseWriter& w) {
      std::lock_guard lk(mu_);
      w.Header().Set("Content-Type", "application/json");
      if (revoked_ || bearer(r) != launcher_) {
        w.WriteHeader(401);
        w.Write(R"({"status":false,"message":"invalid token"})");
        return;
      }
      w.Write(R"({"status":true,"user":{"id":7}})");
    });
    srv.Handle("POST", "/mine/authserver/validate", [this](const HttpRequest& r, HttpResponseWriter& w) {
      std::lock_guard lk(mu_);
      const bool ok = !revoked_ && r.body.find("\"" + access_ + "\"") != std::string::npos;
      w.WriteHeader(ok ? 204 : 403);
    });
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
  std::string Access() {
    std::lock_guard lk(mu_);
    return access_;
  }
  std::string Launcher() {
    std::lock_guard lk(mu_);
    return launcher_;
  }
  // Runs inside the next refresh of the access token, before it answers.
  void DuringAccessRefresh(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    during_ = std::move(fn);
  }

 private:
  static std::string bearer(const HttpRequest& r) {
    return std::string(strings::TrimPrefix(r.header.Get("Authorization"), "Bearer "));
  }

  // The first refresh waits a moment for a second one, as two renewals
  // that each think they are the only one would send it.
  void refresh(const HttpRequest& r, HttpResponseWriter& w, const std::string& member) {
    const std::string token = bearer(r);
    std::function<void()> during;
    {
      std::unique_lock lk(mu_);
      ++refreshes_;
      cv_.notify_all();
      if (refreshes_ == 1) cv_.wait_for(lk, 1500ms, [&] { return refreshes_ >= 2; });
      if (member == "AccessToken") during = std::exchange(during_, nullptr);
    }
    if (during) during();
    std::lock_guard lk(mu_);
    w.Header().Set("Content-Type", "application/json");
    if (revoked_ || token != refresh_) {
      if (spent_.count(token)) revoked_ = true;
      w.WriteHeader(401);
      w.Write(R"({"status":false,"message":"refresh token is not valid"})");
      return;
    }
    spent_.insert(token);
    ++generation_;
    const std::string fresh = (member == "AccessToken" ? "A" : "L") + std::to_string(generation_);
    (member == "AccessToken" ? access_ : launcher_) = fresh;
    refresh_ = "R" + std::to_string(generation_);
    w.Write(R"({"status":true,")" + member + R"(":")" + fresh + R"(","RefreshToken":")" + refresh_ + R"("})");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int refreshes_ = 0;
  int generation_ = 0;
  bool revoked_ = false;
  std::string launcher_ = "L-expired";
  std::string access_ = "A-expired";
  std::string refresh_ = "R0";
  std::set<std::string> spent_;
  std::function<void()> during_;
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
