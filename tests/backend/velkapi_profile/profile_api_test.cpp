// The profile API against a loopback fake of the maker's server: what each
// call sends, how often it tries, when it drops the cached profile, how the
// forms read to an independent parser, and the local checks.
#include "backend/velkapi/profile/profile_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "backend/server/profile/service.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/profile.h"
#include "backend/velkapi/profile/transport_export.h"
#include "backend/velkapi_core/api_fixture.h"
#include "backend/velkapi_profile/form_peer.h"
#include "support/digest.h"

namespace kx::testing {
namespace {

namespace vp = velkapi::profile;

const std::string kPNGSignature("\x89PNG\r\n\x1a\n", 8);
std::string PNG(size_t size) {
  std::string s = kPNGSignature;
  for (size_t i = s.size(); i < size; ++i) s.push_back(static_cast<char>(i * 31 + 7));
  s.resize(size);
  return s;
}
const std::string kJPEG3("\xff\xd8\xff", 3);

class ProfileAPITest : public APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    velkapi::ClearProfileCache();
    vp::Timings t = vp::CurrentTimings();
    t.clock = &clock;
    saved = vp::SetTimings(t);
    StoreSession(SignedIn("L1", "R1"));
  }
  void TearDown() override {
    vp::SetTimings(saved);
    velkapi::ClearProfileCache();
    APIFixture::TearDown();
  }

  // Reads the profile through the process-wide cache; true when the read
  // reached the server.
  bool ProfileReadReachesServer() {
    const int before = srv.Hits("/api/profile");
    auto r = velkapi::NewClient(srv.url()).GetUserInfo(Context::Background(), "L1");
    EXPECT_TRUE(r) << r.error().message();
    return srv.Hits("/api/profile") > before;
  }

  // The one request of the last call to path.
  HttpRequest Last(const std::string& path) {
    auto rs = RequestsTo(path);
    EXPECT_FALSE(rs.empty()) << path;
    return rs.empty() ? HttpRequest{} : rs.back();
  }

  RecordingClock clock;
  vp::Timings saved;
};

struct Case {
  std::string name;
  std::function<Status(const Context&)> call;
  std::string method;
  std::string target;               // path and query as sent
  std::optional<std::string> body;  // exact bytes; nullopt: no body at all; "multipart": a form
  bool bearer = true;
  bool clientHeaders = true;
  int triesWhileFailing = 1;
  bool dropsCache = false;
};

template <class R>
Status st(Result<R> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(ProfileAPITest, EveryCallOnTheWire) {
  server::profile::Service svc;
  const std::string png = PNG(64);
  const std::string kMultipart = "multipart";
  const std::vector<Case> cases = {
      {"ChangePassword", [](auto& c) { return st(vp::ChangePassword(c, " 123 ", "  p a ss  ")); }, "POST",
       "/api/profile/password", R"({"code":"123","password":"  p a ss  "})", true, true, 1, true},
      {"RequestEmailCode", [](auto& c) { return st(vp::RequestEmailCode(c, " a@b.c ")); }, "POST",
       "/api/profile/email/request-code", R"({"email":"a@b.c"})", true, true, 1, false},
      {"VerifyEmailChangeOld", [](auto& c) { return st(vp::VerifyEmailChangeOld(c, " 42 ")); }, "POST",
       "/api/profile/email/change/verify-old", R"({"code":"42"})", true, true, 1, false},
      {"ConfirmEmail", [](auto& c) { return st(vp::ConfirmEmail(c, " a@b.c ", " 7 ")); }, "POST",
       "/api/profile/email", R"({"email":"a@b.c","code":"7"})", true, true, 1, true},
      {"LinkMicrosoftAccount", [](auto& c) { return st(vp::LinkMicrosoftAccount(c, " mc-token ")); }, "POST",
       "/api/profile/link/microsoft", R"({"mskey":"mc-token"})", true, true, 1, true},
      {"PatchLogin", [](auto& c) { return st(vp::PatchLogin(c, " neo ")); }, "PATCH", "/api/profile/login",
       R"({"login":"neo"})", true, true, 1, true},
      {"PatchYggUsername", [](auto& c) { return st(vp::PatchYggUsername(c, " Neo_1 ")); }, "PATCH",
       "/api/profile/ygg/username", R"({"username":"Neo_1"})", true, true, 1, true},
      {"CheckYggUsername", [](auto& c) { return st(vp::CheckYggUsername(c, "  ab cd ")); }, "GET",
       "/api/profile/ygg/username/check?username=ab+cd", std::nullopt, true, true, 3, false},
      {"CheckYggUsername empty", [](auto& c) { return st(vp::CheckYggUsername(c, "   ")); }, "GET",
       "/api/profile/ygg/username/check?username=", std::nullopt, true, true, 3, false},
      {"CheckYggUsernamePublic", [](auto& c) { return st(vp::CheckYggUsernamePublic(c, " x&y ")); }, "GET",
       "/user/ygg/username/check?username=x%26y", std::nullopt, false, true, 1, false},
      {"GetYggSkinInfo", [](auto& c) { return st(vp::GetYggSkinInfo(c)); }, "GET", "/api/profile/ygg/skin",
       std::nullopt, true, false, 1, false},
      {"UploadYggSkin", [&](auto& c) { return vp::UploadYggSkin(c, " slim ", png); }, "POST", "/api/profile/ygg/skin",
       kMultipart, true, true, 1, true},
      {"UploadLauncherAvatar", [](auto& c) { return st(vp::UploadLauncherAvatar(c, kJPEG3)); }, "POST",
       "/api/profile/avatar", kMultipart, true, true, 1, true},
      {"GetProfile", [&](auto&) { return st(svc.GetProfile()); }, "GET", "/api/profile", std::nullopt, true, true, 3,
       false},
      {"GetModerationBans", [&](auto&) { return st(svc.GetModerationBans()); }, "GET",
       "/api/profile/moderation-bans", std::nullopt, true, true, 3, false},
      {"RequestPasswordChangeCode", [&](auto&) { return st(svc.RequestPasswordChangeCode()); }, "POST",
       "/api/profile/password/request-code", std::nullopt, true, true, 1, false},
      {"RequestEmailChangeOldCode", [&](auto&) { return st(svc.RequestEmailChangeOldCode()); }, "POST",
       "/api/profile/email/change/request-old-code", std::nullopt, true, true, 1, false},
  };

  // Every path answers success, or 503 while failing is set; the profile
  // answers as the cache needs it.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto handler = [failing](const HttpRequest& r, HttpResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    if (*failing) {
      w.WriteHeader(503);
      w.Write("down");
      return;
    }
    w.Write(r.path == "/api/profile" ? R"({"status":true,"user":{"id":7,"login":"neo"}})" : R"({"status":true})");
  };
  for (const Case& c : cases) srv.Handle(c.method, c.target.substr(0, c.target.find('?')), handler);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.target.substr(0, c.target.find('?'));
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "failing" : "succeeding");
      velkapi::ClearProfileCache();
      ASSERT_TRUE(ProfileReadReachesServer());
      ASSERT_FALSE(ProfileReadReachesServer()) << "the cache holds the profile";
      const int before = srv.Hits(path);
      *failing = fail;
      Status result = c.call(Context::Background());
      *failing = false;
      EXPECT_EQ(static_cast<bool>(result), !fail) << (result ? "" : result.error().message());
      EXPECT_EQ(srv.Hits(path) - before, fail ? c.triesWhileFailing : 1);
      EXPECT_EQ(ProfileReadReachesServer(), c.dropsCache && !fail);

      HttpRequest r = Last(path);
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, c.target);
      if (!c.body) {
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.header.Has("Content-Type"));
      } else if (*c.body == kMultipart) {
        EXPECT_TRUE(r.header.Get("Content-Type").starts_with("multipart/form-data; boundary="))
            << r.header.Get("Content-Type");
      } else {
        EXPECT_EQ(r.body, *c.body);
        EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      }
      EXPECT_EQ(r.header.Get("Authorization"), c.bearer ? "Bearer L1" : "");
      EXPECT_EQ(r.header.Get("Accept"), "application/json");
      for (const char* h : {"X-Device-Id", "X-Launcher-Version", "X-TZ-Offset"}) {
        EXPECT_EQ(r.header.Has(h), c.clientHeaders) << h;
      }
    }
  }
}

TEST_F(ProfileAPITest, RefusalInTheReplyIsAnErrorAndKeepsTheCache) {
  srv.Reply("GET", "/api/profile", 200, R"({"status":true,"user":{"id":7}})");
  srv.Reply("PATCH", "/api/profile/login", 200, R"({"status":false,"message":" taken ","login":"x"})");
  srv.Reply("GET", "/api/profile/ygg/username/check", 200,
            R"({"status":false,"valid":false,"available":false,"reason":"taken","error":"name taken"})");
  ASSERT_TRUE(ProfileReadReachesServer());
  auto login = vp::PatchLogin(Context::Background(), "x");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "velkapi error: taken");
  EXPECT_FALSE(ProfileReadReachesServer());
  auto check = vp::CheckYggUsername(Context::Background(), "x");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "velkapi error: name taken");
}

TEST_F(ProfileAPITest, WithoutSessionOnlyThePublicCheckIsSent) {
  velkapi::auth::microsoft::ClearSession();
  srv.Reply("GET", "/user/ygg/username/check", 200, R"({"status":true,"valid":true,"available":true})");
  for (auto& call : std::vector<std::function<Status()>>{
           [] { return st(vp::PatchLogin(Context::Background(), "x")); },
           [] { return st(vp::GetYggSkinInfo(Context::Background())); },
           [] { return vp::UploadYggSkin(Context::Background(), "", PNG(16)); },
           [] { return st(vp::UploadLauncherAvatar(Context::Background(), kJPEG3)); }}) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty launcher bearer token (not authorized)");
  }
  EXPECT_TRUE(srv.Requests().empty());
  auto pub = vp::CheckYggUsernamePublic(Context::Background(), "Free");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_TRUE(pub->valid && pub->available);
}

TEST_F(ProfileAPITest, FormsReadByAnIndependentParser) {
  auto seen = std::make_shared<std::vector<HttpRequest>>();
  auto capture = [seen](const HttpRequest& r, HttpResponseWriter& w) {
    seen->push_back(r);
    w.Write(r.path == "/api/profile/avatar" ? R"({"status":true,"avatar":"https://cdn/a.png"})" : R"({"status":true})");
  };
  srv.Handle("POST", "/api/profile/ygg/skin", capture);
  srv.Handle("POST", "/api/profile/avatar", capture);
  const std::string png = PNG(300);

  struct SkinCase {
    std::string model;
    std::string wantModel;  // "" for no model field
  };
  for (const SkinCase& c : {SkinCase{"   ", ""}, SkinCase{"", ""}, SkinCase{" slim ", "slim"},
                            SkinCase{"Wide Arms", "Wide Arms"}}) {
    SCOPED_TRACE("model '" + c.model + "'");
    ASSERT_TRUE(vp::UploadYggSkin(Context::Background(), c.model, png));
    auto parts = ParseForm(seen->back().header.Get("Content-Type"), seen->back().body);
    ASSERT_EQ(parts.size(), c.wantModel.empty() ? 1u : 2u);
    if (!c.wantModel.empty()) {
      EXPECT_EQ(parts[0].name, "model");
      EXPECT_EQ(parts[0].value, c.wantModel);
      EXPECT_EQ(parts[0].filename, "");
    }
    const FormPart& file = parts.back();
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.filename, "skin.png");
    EXPECT_EQ(file.type, "application/octet-stream");
    EXPECT_EQ(file.sha256, Sha256Hex(png));
  }

  struct AvatarCase {
    std::string data, filename;
  };
  for (const AvatarCase& c : {AvatarCase{kJPEG3, "avatar.jpg"}, AvatarCase{PNG(40), "avatar.png"},
                              AvatarCase{std::string("\xff\xd8\xff\xe0", 4) + "jfif", "avatar.jpg"}}) {
    SCOPED_TRACE(c.filename);
    auto r = vp::UploadLauncherAvatar(Context::Background(), c.data);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->avatar, "https://cdn/a.png");
    auto parts = ParseForm(seen->back().header.Get("Content-Type"), seen->back().body);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, c.filename);
    EXPECT_EQ(parts[0].type, "application/octet-stream");
    EXPECT_EQ(parts[0].sha256, Sha256Hex(c.data));
  }

  // Each form has a boundary of its own.
  auto a = vp::buildSkinMultipart("", png), b = vp::buildSkinMultipart("", png);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->contentType, b->contentType);
}

TEST_F(ProfileAPITest, SizeAndFormatLimits) {
  srv.Reply("POST", "/api/profile/ygg/skin", 200, R"({"status":true})");
  srv.Reply("POST", "/api/profile/avatar", 200, R"({"status":true,"avatar":"a"})");
  const std::int64_t skinMax = 8388608, avatarMax = 5242880;
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string wantError;  // "" when it is sent
  };
  auto skin = [](std::string data) { return [data] { return vp::UploadYggSkin(Context::Background(), "", data); }; };
  auto avatar = [](std::string data) {
    return [data] { return st(vp::UploadLauncherAvatar(Context::Background(), data)); };
  };
  const std::vector<Case> cases = {
      {"skin of exactly 8 MiB", skin(PNG(skinMax)), ""},
      {"skin one byte over", skin(PNG(skinMax + 1)), "skin file exceeds 8388608 bytes"},
      {"7-byte skin", skin(kPNGSignature.substr(0, 7)), "skin must be PNG"},
      {"JPEG skin", skin(kJPEG3 + "xxxxxxxxxx"), "skin must be PNG"},
      {"empty skin", skin(""), "empty skin file"},
      {"avatar of exactly 5 MiB", avatar(PNG(avatarMax)), ""},
      {"avatar one byte over", avatar(PNG(avatarMax + 1)), "avatar file exceeds 5242880 bytes"},
      {"3-byte JPEG avatar", avatar(kJPEG3), ""},
      {"2 bytes of a JPEG", avatar(kJPEG3.substr(0, 2)), "avatar must be JPEG or PNG"},
      {"GIF avatar", avatar("GIF89a\x01\x00\x01\x00"), "avatar must be JPEG or PNG"},
      {"empty avatar", avatar(""), "empty avatar file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = srv.Requests().size();
    auto r = c.call();
    EXPECT_EQ(r ? "" : r.error().message(), c.wantError);
    EXPECT_EQ(srv.Requests().size() - before, c.wantError.empty() ? 1u : 0u);
  }
  auto sent = RequestsTo("/api/profile/ygg/skin");
  ASSERT_FALSE(sent.empty());
  auto parts = ParseForm(sent.front().header.Get("Content-Type"), sent.front().body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].size, skinMax);
  EXPECT_EQ(parts[0].sha256, Sha256Hex(PNG(skinMax)));
}

TEST_F(ProfileAPITest, YggdrasilSkinReplies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantError;  // "" for the record
  };
  const std::vector<Case> cases = {
      {"200", 200, R"({"status":true,"uuid":"u1","username":"Neo","skin_hash":"h","model":"slim","skin_url":"http://s"})",
       ""},
      {"200 refused", 200, R"({"status":false,"error":" nope "})", "velkapi error: nope"},
      {"200 refused silently", 200, R"({"status":false})", "velkapi error: unknown error"},
      {"404 with message", 404, R"({"status":false,"message":"no skin profile yet"})",
       "velkapi error: no skin profile yet"},
      {"404 empty", 404, "", "velkapi error: no yggdrasil profile"},
      {"404 not JSON", 404, "<html>", "velkapi error: no yggdrasil profile"},
      {"204", 204, "", "GET /api/profile/ygg/skin http 204: "},
      {"500", 500, " broken \n", "GET /api/profile/ygg/skin http 500: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Reply("GET", "/api/profile/ygg/skin", c.status, c.body);
    auto r = vp::GetYggSkinInfo(Context::Background());
    EXPECT_EQ(r ? "" : r.error().message(), c.wantError);
    if (r) {
      EXPECT_EQ(json::Marshal(*r), c.body);
    }
  }
  // Only the two headers of its own.
  HttpRequest last = Last("/api/profile/ygg/skin");
  EXPECT_EQ(last.header.Get("Authorization"), "Bearer L1");
  EXPECT_EQ(last.header.Get("Accept"), "application/json");
  EXPECT_FALSE(last.header.Has("X-Device-Id"));
}

TEST_F(ProfileAPITest, YggdrasilSkinRefreshesOnce) {
  Script("GET", "/api/profile/ygg/skin", {{401, R"({"status":false,"message":"invalid token"})"},
                                          {200, R"({"status":true,"skin_hash":"h2"})"}});
  GrantRefresh("L2", "R2");
  auto r = vp::GetYggSkinInfo(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->skin_hash, "h2");
  auto sent = RequestsTo("/api/profile/ygg/skin");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.Get("Authorization"), "Bearer L1");
  EXPECT_EQ(sent[1].header.Get("Authorization"), "Bearer L2");
  EXPECT_EQ(StoredSession().LauncherToken, "L2");
  EXPECT_EQ(StoredSession().RefreshToken, "R2");

  // A refused refresh leaves the first reply standing; a second rejection
  // after a refresh is the result.
  srv.Reply("POST", "/user/refresh/launcher", 401, R"({"status":false})");
  srv.Reply("GET", "/api/profile/ygg/skin", 403, "forbidden");
  auto refused = vp::GetYggSkinInfo(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GET /api/profile/ygg/skin http 403: forbidden");
  GrantRefresh("L3", "R3");
  const int before = srv.Hits("/api/profile/ygg/skin");
  auto again = vp::GetYggSkinInfo(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(srv.Hits("/api/profile/ygg/skin") - before, 2);
}

TEST(ModerationBans, BlockedTable) {
  struct Case {
    std::string name, reply;
    bool review;
    std::string reviewText;
    bool publish;
    std::string publishText;
  };
  const std::string reviewDefault = "Написание отзывов временно недоступно";
  const std::string publishDefault = "Публикация сборок временно недоступна";
  const std::vector<Case> cases = {
      {"empty reply", "{}", false, "", false, ""},
      {"item with blank reason", R"({"bans":{"review":{"active":false}},"items":[{"ban_type":" Review ","reason":""}]})",
       true, reviewDefault, false, ""},
      {"active publish entry", R"({"bans":{"modpack_publish":{"active":true,"reason":" spam "}}})", false, "", true,
       "spam"},
      {"active review entry without reason", R"({"bans":{"review":{"active":true,"reason":"  "}}})", true,
       reviewDefault, false, ""},
      {"first matching item wins",
       R"({"status":false,"items":[{"ban_type":"other","reason":"x"},{"ban_type":"MODPACK_PUBLISH","reason":" first "},)"
       R"({"ban_type":"modpack_publish","reason":"second"}]})",
       false, "", true, "first"},
      {"entry before items", R"({"bans":{"review":{"active":true,"reason":"entry"}},"items":[{"ban_type":"review","reason":"item"}]})",
       true, "entry", false, ""},
      {"blank item reason for publishing", R"({"items":[{"ban_type":"modpack_publish","created_at":5}]})", false, "",
       true, publishDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp::ModerationBansResponse r;
    ASSERT_TRUE(json::Unmarshal(c.reply, r));
    const vp::ModerationBansResponse& ref = r;
    EXPECT_EQ(ref.ReviewBlocked(), std::make_pair(c.review, c.reviewText));
    EXPECT_EQ(ref.ModpackPublishBlocked(), std::make_pair(c.publish, c.publishText));
  }
}

}  // namespace
}  // namespace kx::testing
