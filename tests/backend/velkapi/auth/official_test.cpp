// The official account's state from the stored session on an injected
// clock, its renewal from the Microsoft refresh token, the memory of a
// failed renewal and the sign-out that forgets it.
#include <gtest/gtest.h>

#include "ms_fixture.h"
#include "support/fake_clock.h"

namespace kx::testing {
namespace {

using velkapi::auth::Session;

class OfficialStateTest : public MicrosoftSignInTest {
 protected:
  void SetUp() override {
    MicrosoftSignInTest::SetUp();
    SetOption([&](ms::Options& o) { o.clock = &clock; });
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  Session Official(std::int64_t expiresAt, std::string refresh) {
    Session s;
    s.McAccessToken = "old-mc-token";
    s.Username = " Alex ";
    s.UUID = "uuid-alex";
    s.HasJavaEdition = true;
    s.McExpiresAt = expiresAt;
    s.MicrosoftRefreshToken = std::move(refresh);
    return s;
  }
  void Store(const Session& s) {
    s.SaveSplit();
    s.Save();
  }

  FakeClock clock;
};

struct StatusCase {
  const char* name;
  std::function<Session(std::int64_t now)> session;
  std::string broken;
  bool authorized, needsReauth, due;
  std::string error;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class StatusTableTest : public OfficialStateTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTableTest, StatusAndWhetherRenewalIsDue) {
  const auto& c = GetParam();
  Session s = c.session(Now());
  if (!c.broken.empty()) {
    Error e(c.broken);
    ms::setOfficialBroken(&e);
  }
  ms::Status st = ms::statusFromSession(&s);
  ms::setOfficialBroken(nullptr);
  EXPECT_EQ(st.Authorized, c.authorized);
  EXPECT_EQ(st.NeedsReauth, c.needsReauth);
  EXPECT_EQ(st.Error, c.error);
  EXPECT_EQ(ms::shouldRefreshMinecraftSession(&s, &st), c.due);
}

Session withToken(std::int64_t exp, std::string refresh, std::string name = "Alex", std::string uuid = "u") {
  Session s;
  s.McAccessToken = "t";
  s.Username = std::move(name);
  s.UUID = std::move(uuid);
  s.McExpiresAt = exp;
  s.MicrosoftRefreshToken = std::move(refresh);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, StatusTableTest,
    ::testing::Values(
        StatusCase{"Valid", [](std::int64_t n) { return withToken(n + 1, "rt"); }, "", true, false, false, ""},
        StatusCase{"ExpiresThisSecond", [](std::int64_t n) { return withToken(n, "rt"); }, "", true, false, true, ""},
        StatusCase{"ExpiredWithoutRefreshToken", [](std::int64_t n) { return withToken(n - 5, " "); }, "", true, true,
                   false, "minecraft session expired"},
        StatusCase{"NoExpiryNeverDue", [](std::int64_t) { return withToken(0, "rt"); }, "", true, false, false, ""},
        StatusCase{"BlankTokenIsDueWithRefreshToken",
                   [](std::int64_t n) {
                     Session s = withToken(n + 100, "rt");
                     s.McAccessToken = " ";
                     return s;
                   },
                   "", false, false, true, ""},
        StatusCase{"BrokenFlagWins", [](std::int64_t n) { return withToken(n + 100, "rt"); }, "ms token error: x: y",
                   true, true, false, "ms token error: x: y"},
        StatusCase{"NoNameNoUUIDIgnoresTheFlag", [](std::int64_t n) { return withToken(n - 1, "", "", ""); },
                   "broken", false, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfficialStateTest, NoSessionIsEmptyAndNotDue) {
  ms::Status st = ms::statusFromSession(nullptr);
  EXPECT_FALSE(st.Authorized || st.NeedsReauth || st.HasJava);
  EXPECT_FALSE(ms::shouldRefreshMinecraftSession(nullptr, nullptr));
  Session s = withToken(0, "rt");
  EXPECT_TRUE(ms::shouldRefreshMinecraftSession(&s, nullptr));
}

TEST_F(OfficialStateTest, EnsureSessionRenewsAnExpiredSession) {
  Store(Official(Now(), world.msRefresh));
  auto st = ms::EnsureSession(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Authorized);
  EXPECT_EQ(st->Username, world.name);
  auto stored = ms::LoadSession();
  EXPECT_EQ(stored->McAccessToken, world.mcAccess);
  EXPECT_EQ(stored->McExpiresAt, Now() + 86400);
  EXPECT_EQ(stored->MicrosoftEmail, "player@example.com");
  EXPECT_EQ(stored->UUID, world.uuid);

  // Not due any more: nothing is asked of the token endpoint.
  const int before = login.Hits("/consumers/oauth2/v2.0/token");
  auto again = ms::RefreshOfficialSessionIfExpired(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(login.Hits("/consumers/oauth2/v2.0/token"), before);

  clock.Advance(std::chrono::seconds(86400));
  auto renewed = ms::RefreshOfficialSessionIfExpired(Context::Background());
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_TRUE(*renewed);
}

TEST_F(OfficialStateTest, FailedRenewalIsRememberedUntilClearSession) {
  Store(Official(Now() - 10, "revoked-refresh-token"));
  auto ensured = ms::EnsureSession(Context::Background());
  ASSERT_TRUE(ensured);
  EXPECT_FALSE(ensured->Authorized) << "a failed renewal inside EnsureSession only clears Authorized";
  EXPECT_FALSE(ensured->NeedsReauth);
  EXPECT_EQ(ms::officialBroken(), "");

  auto r = ms::RefreshOfficialSessionIfExpired(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ms token http 400: {\"error\":\"invalid_grant\",\"error_description\":\"bad "
                                 "refresh token\"}");
  ms::Status st = ms::OfficialStatusFromStore();
  EXPECT_TRUE(st.Authorized);
  EXPECT_TRUE(st.NeedsReauth);
  EXPECT_EQ(st.Error, r.error().message());
  EXPECT_EQ(ms::LoadSession()->McAccessToken, "old-mc-token") << "nothing stored after a failure";

  ms::ClearSession();
  EXPECT_EQ(ms::officialBroken(), "");
  st = ms::OfficialStatusFromStore();
  EXPECT_FALSE(st.Authorized || st.NeedsReauth);
  EXPECT_EQ(ms::LoadSession()->MicrosoftRefreshToken, "");
  // Nothing is left in the file store either.
  auto path = velkapi::auth::defaultSessionStorePath();
  ASSERT_TRUE(path);
  const std::string file = ReadAll(*path);
  for (const auto& key : velkapi::auth::SplitKeys()) EXPECT_EQ(file.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  EXPECT_EQ(file.find("session_json_v1"), std::string::npos) << file;
}

TEST_F(OfficialStateTest, SuccessfulRenewalClearsTheFlag) {
  Store(Official(Now() - 10, world.msRefresh));
  Error e("earlier failure");
  ms::setOfficialBroken(&e);
  EXPECT_TRUE(ms::OfficialStatusFromStore().NeedsReauth);
  auto r = ms::RefreshOfficialSessionIfExpired(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ms::officialBroken(), "");
  EXPECT_FALSE(ms::OfficialStatusFromStore().NeedsReauth);
}

TEST_F(OfficialStateTest, RenewalWithoutRefreshToken) {
  Session s;
  EXPECT_EQ(ms::refreshMinecraftSession(Context::Background(), &s).error().message(), "no ms_refresh_token");
  EXPECT_EQ(ms::refreshMinecraftSession(Context::Background(), nullptr).error().message(), "no ms_refresh_token");
}

}  // namespace
}  // namespace kx::testing
