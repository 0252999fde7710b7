// The official profile and skin upload against loopback fakes of the
// Minecraft services and of the Microsoft token endpoint and chain that
// renew a rejected token.
#include "backend/velkapi/auth/microsoft/official_skin.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backend/velkapi/auth/ms_fixture.h"
#include "backend/velkapi_profile/form_peer.h"
#include "support/digest.h"

namespace kx::testing {
namespace {

const std::string kSkinPNGSignature("\x89PNG\r\n\x1a\n", 8);
std::string skinPNG(size_t size) {
  std::string s = kSkinPNGSignature;
  s.resize(std::max(size, s.size()), 'p');
  s.resize(size);
  return s;
}

class OfficialSkinTest : public MicrosoftSignInTest {
 protected:
  void SetUp() override {
    MicrosoftSignInTest::SetUp();
    // The profile: the live token gets it; a stale one gets `rejection`.
    mc.Handle("GET", "/minecraft/profile", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") != "Bearer " + world.mcAccess) {
        w.WriteHeader(rejection);
        w.Write(R"({"path":"/minecraft/profile","errorType":"UNAUTHORIZED"})");
        return;
      }
      w.Write(ProfileJSON());
    });
    mc.Handle("POST", "/minecraft/profile/skins", [this](const HttpRequest& r, HttpResponseWriter& w) {
      const bool live = r.header.Get("Authorization") == "Bearer " + world.mcAccess;
      const int status = live ? uploadStatus : rejection;
      if (status != 200) {
        w.WriteHeader(status);
        w.Write(" {\"errorMessage\":\"refused\"} ");
        return;
      }
      w.Write(ProfileJSON());
    });
  }
  // The handlers above use rejection and uploadStatus, which go before the
  // base's fakes do.
  void TearDown() override {
    mc.Close();
    MicrosoftSignInTest::TearDown();
  }

  std::string ProfileJSON() const {
    return R"({"id":")" + world.uuid + R"(","name":")" + world.name +
           R"(","skins":[{"id":"s1","state":"ACTIVE","url":"http://textures/s1","variant":"SLIM","alias":"x"}],)"
           R"("capes":[{"id":"c1","state":"INACTIVE","url":"http://textures/c1","alias":"Migrator"}]})";
  }

  // The official half as a sign-in leaves it, with the given Minecraft token.
  void StoreOfficial(const std::string& mcToken, const std::string& msRefresh) {
    velkapi::auth::Session s = ms::LoadSession().value_or(velkapi::auth::Session{});
    s.MicrosoftTenant = "consumers";
    s.MicrosoftRefreshToken = msRefresh;
    s.McAccessToken = mcToken;
    s.McExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count() + 3600;
    s.Username = world.name;
    s.UUID = world.uuid;
    s.SaveSplit();
    s.Save();
  }

  int TokenRenewals() {
    int n = 0;
    for (auto& r : login.Requests())
      if (r.path == "/consumers/oauth2/v2.0/token" && r.body.find("grant_type=refresh_token") != std::string::npos) ++n;
    return n;
  }

  int rejection = 401;
  int uploadStatus = 200;
  std::vector<HttpRequest> Uploads() const {
    std::vector<HttpRequest> out;
    for (auto& r : mc.Requests())
      if (r.path == "/minecraft/profile/skins") out.push_back(r);
    return out;
  }
};

TEST_F(OfficialSkinTest, ReadsTheProfile) {
  StoreOfficial(world.mcAccess, world.msRefresh);
  auto p = ms::doOfficialProfileRequest(Context::Background(), "", "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(json::Marshal(*p), R"({"id":")" + world.uuid + R"(","name":")" + world.name +
                                   R"(","skins":[{"id":"s1","state":"ACTIVE","url":"http://textures/s1",)"
                                   R"("variant":"SLIM","alias":"x"}],"capes":[{"id":"c1","state":"INACTIVE",)"
                                   R"("url":"http://textures/c1","alias":"Migrator"}]})");
  auto sent = mc.Requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header.Get("Accept"), "application/json");
  EXPECT_EQ(TokenRenewals(), 0);
}

TEST_F(OfficialSkinTest, RejectedTokenRenewsOnceThroughTheChain) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    rejection = status;
    StoreOfficial("stale-" + std::to_string(status), world.msRefresh);
    const int renewals = TokenRenewals();
    auto p = ms::doOfficialProfileRequest(Context::Background(), "", "");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Skins.at(0).ID, "s1");
    EXPECT_EQ(TokenRenewals(), renewals + 1);
    EXPECT_EQ(ms::LoadSession()->McAccessToken, world.mcAccess) << "the renewed session is stored";
  }
}

TEST_F(OfficialSkinTest, SecondRejectionIsReturned) {
  StoreOfficial("stale", world.msRefresh);
  uploadStatus = 401;
  auto p = ms::UploadOfficialSkin(Context::Background(), "slim", skinPNG(100));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "POST " + mc.url() + "/minecraft/profile/skins http 401: {\"errorMessage\":\"refused\"}");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].header.Get("Authorization"), "Bearer stale");
  EXPECT_EQ(uploads[1].header.Get("Authorization"), "Bearer " + world.mcAccess);
  EXPECT_EQ(TokenRenewals(), 1);
}

TEST_F(OfficialSkinTest, OtherRefusalsAndMissingRenewalReturnAtOnce) {
  StoreOfficial(world.mcAccess, world.msRefresh);
  uploadStatus = 400;
  auto bad = ms::UploadOfficialSkin(Context::Background(), "", skinPNG(100));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "POST " + mc.url() + "/minecraft/profile/skins http 400: {\"errorMessage\":\"refused\"}");
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(TokenRenewals(), 0) << "a refusal of the skin is no reason to renew";

  // Without a Microsoft refresh token there is nothing to renew with.
  StoreOfficial("stale", "");
  auto stale = ms::doOfficialProfileRequest(Context::Background(), "", "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message().starts_with("GET " + mc.url() + "/minecraft/profile http 401: ")) << stale.error().message();
  EXPECT_EQ(TokenRenewals(), 0);

  // A renewal that fails leaves the first error.
  StoreOfficial("stale", "not-the-refresh-token");
  auto failed = ms::doOfficialProfileRequest(Context::Background(), "", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("GET " + mc.url() + "/minecraft/profile http 401: "))
      << failed.error().message();

  StoreOfficial("  ", "");
  auto none = ms::doOfficialProfileRequest(Context::Background(), "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "official Minecraft token is empty");
}

TEST_F(OfficialSkinTest, UploadFormAndLimits) {
  StoreOfficial(world.mcAccess, world.msRefresh);
  struct Variant {
    std::string given, sent;
  };
  const std::string png = skinPNG(500);
  for (const Variant& v : {Variant{" SLIM ", "slim"}, Variant{"slim", "slim"}, Variant{"", "classic"},
                           Variant{"classic", "classic"}, Variant{"wide", "classic"}}) {
    SCOPED_TRACE("'" + v.given + "'");
    auto p = ms::UploadOfficialSkin(Context::Background(), v.given, png);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Name, world.name);
    const HttpRequest r = Uploads().back();
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
    auto parts = ParseForm(r.header.Get("Content-Type"), r.body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "variant");
    EXPECT_EQ(parts[0].value, v.sent);
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "skin.png");
    EXPECT_EQ(parts[1].type, "application/octet-stream");
    EXPECT_EQ(parts[1].sha256, Sha256Hex(png));
  }

  struct Limit {
    std::string name, data, wantError;
  };
  const std::int64_t max = 8388608;
  for (const Limit& l : {Limit{"exactly 8 MiB", skinPNG(max), ""},
                         Limit{"one byte more", skinPNG(max + 1), "skin file exceeds 8388608 bytes"},
                         Limit{"7 bytes", kSkinPNGSignature.substr(0, 7), "skin must be PNG"},
                         Limit{"empty", "", "empty skin file"}}) {
    SCOPED_TRACE(l.name);
    const size_t before = Uploads().size();
    auto p = ms::UploadOfficialSkin(Context::Background(), "slim", l.data);
    EXPECT_EQ(p ? "" : p.error().message(), l.wantError);
    auto uploads = Uploads();
    EXPECT_EQ(uploads.size() - before, l.wantError.empty() ? 1u : 0u);
    if (l.wantError.empty()) {
      auto parts = ParseForm(uploads.back().header.Get("Content-Type"), uploads.back().body);
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[1].size, max);
    }
  }
}

}  // namespace
}  // namespace kx::testing
