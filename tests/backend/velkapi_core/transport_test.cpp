// The generic JSON transport against a loopback fake of the maker's API.
#include "backend/velkapi/profile/transport_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/velkapi/profile/client_headers.h"
#include "backend/velkapi_core/api_fixture.h"

namespace kx::velkapi::profile {
namespace {

using namespace std::chrono_literals;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

struct Reply {
  std::string name;
  std::int64_t n = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &Reply::name), field("n", &Reply::n));
  }
};

struct Request {
  std::string q;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("q", &Request::q));
  }
};

class TransportTest : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    Timings t;
    t.clock = &clock;
    saved = SetTimings(t);
  }
  void TearDown() override {
    SetTimings(saved);
    APIFixture::TearDown();
  }
  testing::RecordingClock clock;
  Timings saved;
};

// ------------------------------------------------------------ tries

struct TryCase {
  const char* name;
  std::string method;
  std::vector<int> statuses;  // replies in turn
  bool wantOK;
  int wantRequests;
  std::vector<Duration> wantPauses;
  std::string wantErr;  // exact text, with URL for {url}
};
// Table rows print as their names, so test names stay stable between runs.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TryTest : public TransportTest, public ::testing::WithParamInterface<TryCase> {};

TEST_P(TryTest, TriesPausesAndFailure) {
  const auto& c = GetParam();
  StoreSession(SignedIn("L"));
  std::vector<std::pair<int, std::string>> replies;
  for (int s : c.statuses) replies.emplace_back(s, s == 200 ? R"({"name":"ok","n":7})" : "  busy \n");
  Script("", "/api/x", replies);

  auto r = DoJSON<Reply>(Context::Background(), c.method, "/api/x", Request{"v"});

  EXPECT_EQ(RequestsTo("/api/x").size(), static_cast<size_t>(c.wantRequests));
  EXPECT_EQ(clock.Sleeps(), c.wantPauses);
  if (c.wantOK) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "ok");
    EXPECT_EQ(r->n, 7);
  } else {
    ASSERT_FALSE(r);
    std::string want = c.wantErr;
    want.replace(want.find("{url}"), 5, srv.url("/api/x"));
    EXPECT_EQ(r.error().message(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TryTest,
    ::testing::Values(
        TryCase{"GetRecoversAfterTwoPauses", "GET", {503, 503, 200}, true, 3, {600ms, 1200ms}, ""},
        TryCase{"GetGivesUpAfterThree", "GET", {503}, false, 3, {600ms, 1200ms}, "GET {url} http 503: busy"},
        TryCase{"GetGatewayThenOK", "GET", {502, 504, 200}, true, 3, {600ms, 1200ms}, ""},
        TryCase{"GetNotFoundOnce", "GET", {404}, false, 1, {}, "GET {url} http 404: busy"},
        TryCase{"PostOnce", "POST", {503}, false, 1, {}, "POST {url} http 503: busy"},
        TryCase{"PutOnce", "PUT", {503}, false, 1, {}, "PUT {url} http 503: busy"},
        TryCase{"PatchOnce", "PATCH", {503}, false, 1, {}, "PATCH {url} http 503: busy"},
        TryCase{"DeleteOnce", "DELETE", {503}, false, 1, {}, "DELETE {url} http 503: busy"},
        TryCase{"LowerCaseGetOnce", "get", {503}, false, 1, {}, "get {url} http 503: busy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, BodyOnlyWhenMethodIsNotExactlyGET) {
  StoreSession(SignedIn("L"));
  srv.Reply("", "/api/x", 200, R"({"name":"ok"})");

  ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "GET", "/api/x", Request{"v"}));
  ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "get", "/api/x", Request{"v"}));
  ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "POST", "/api/x"));

  auto reqs = RequestsTo("/api/x");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].header.Has("Content-Type"));
  EXPECT_EQ(reqs[1].method, "get");
  EXPECT_EQ(reqs[1].body, R"({"q":"v"})");
  EXPECT_EQ(reqs[1].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_FALSE(reqs[2].header.Has("Content-Type"));
}

TEST_F(TransportTest, GetWithoutReplyIsTriedThreeTimes) {
  StoreSession(SignedIn("L"));
  SelectEndpoint(kx::testing::RefusedURL());
  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{600ms, 1200ms}));
}

TEST_F(TransportTest, ContextEndingInPauseReturnsLastFailure) {
  StoreSession(SignedIn("L"));
  Script("GET", "/api/x", {{503, "down"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  clock.OnSleep([cancel] { cancel(); });

  auto r = DoJSON<Reply>(ctx, "GET", "/api/x");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + srv.url("/api/x") + " http 503: down");
  EXPECT_EQ(RequestsTo("/api/x").size(), 1u);
}

// ------------------------------------------------------------ refresh

TEST_F(TransportTest, RejectedTokenRefreshesOnceAndRetries) {
  StoreSession(SignedIn("old", "R1"));
  GrantRefresh("new");
  srv.Handle("GET", "/api/x", [](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Authorization") != "Bearer new") {
      w.WriteHeader(401);
      w.Write("expired");
      return;
    }
    w.Write(R"({"name":"fresh"})");
  });

  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/x");

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "fresh");
  auto refreshes = RequestsTo("/user/refresh/launcher");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header.Get("Authorization"), "Bearer R1");
  EXPECT_EQ(RequestsTo("/api/x").size(), 2u);
  auto s = StoredSession();
  EXPECT_EQ(s.LauncherToken, "new");
  EXPECT_EQ(s.LauncherAccessToken, "new");
  EXPECT_EQ(s.RefreshToken, "R2");
}

TEST_F(TransportTest, SecondRejectionAfterRefreshIsTheResult) {
  StoreSession(SignedIn("old", "R1"));
  GrantRefresh("new");
  Script("GET", "/api/x", {{401, "first"}, {403, "second"}});

  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/x");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + srv.url("/api/x") + " http 403: second");
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").size(), 1u);
  EXPECT_EQ(RequestsTo("/api/x").size(), 2u);
}

TEST_F(TransportTest, WithoutRefreshTokenTheRejectionIsReturnedAtOnce) {
  StoreSession(SignedIn("old"));
  Script("POST", "/api/x", {{401, "no"}});
  auto r = DoJSON<Reply>(Context::Background(), "POST", "/api/x", Request{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "POST " + srv.url("/api/x") + " http 401: no");
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").size(), 0u);
}

struct FailedRefreshCase {
  const char* name;
  int status;
  std::string body;
};

class FailedRefreshTest : public TransportTest, public ::testing::WithParamInterface<FailedRefreshCase> {};

TEST_P(FailedRefreshTest, ChangesNothing) {
  const auto& c = GetParam();
  auto before = SignedIn("old", "R1");
  before.AccessToken = "A";
  StoreSession(before);
  srv.Reply("POST", "/user/refresh/launcher", c.status, c.body);
  Script("GET", "/api/x", {{401, "rejected"}});

  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/x");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + srv.url("/api/x") + " http 401: rejected");
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").size(), 1u);
  EXPECT_EQ(RequestsTo("/api/x").size(), 1u);
  EXPECT_EQ(StoredSession(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, FailedRefreshTest,
                         ::testing::Values(FailedRefreshCase{"ServerError", 500, "oops"},
                                           FailedRefreshCase{"NotOK", 200, R"({"status":false,"LauncherToken":"x"})"},
                                           FailedRefreshCase{"BlankToken", 200, R"({"status":true,"LauncherToken":"  "})"},
                                           FailedRefreshCase{"NotJSON", 200, "<html>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ envelope

struct EnvelopeCase {
  const char* name;
  std::string body;
  std::string wantErr;  // "" for success
};

class EnvelopeTest : public TransportTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeTest, Judged) {
  const auto& c = GetParam();
  StoreSession(SignedIn("L"));
  srv.Reply("GET", "/api/x", 200, c.body);
  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/x");
  if (c.wantErr.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.wantErr.size()), c.wantErr);
  }
  EXPECT_EQ(RequestsTo("/api/x").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeTest,
    ::testing::Values(EnvelopeCase{"OkFalseWithError", R"({"ok":false,"error":" E "})", "velkapi error: E"},
                      EnvelopeCase{"OkFalseMessageWins", R"({"ok":false,"message":"M","error":"E"})", "velkapi error: M"},
                      EnvelopeCase{"OkTrueBeatsStatusFalse", R"({"ok":true,"status":false})", ""},
                      EnvelopeCase{"StatusFalseAlone", R"({"status":false})", "velkapi error: unknown error"},
                      EnvelopeCase{"StatusAsText", R"({"status":"false"})", ""},
                      EnvelopeCase{"MessageOfOtherType", R"({"status":false,"message":5})", ""},
                      EnvelopeCase{"NoEnvelope", R"({"name":"x"})", ""},
                      EnvelopeCase{"EmptyBody", "", "decode json: "},
                      EnvelopeCase{"WrongShape", R"({"n":"seven"})", "decode json: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Envelope, NotAnObjectIsNoRefusal) {
  for (const char* raw : {"[]", "null", "\"x\"", "1", "{"}) EXPECT_FALSE(velkAPIStatusFalse(raw)) << raw;
  EXPECT_EQ(velkAPIStatusFalse(R"({"Status":false,"Message":"m"})"), "m");
}

// ------------------------------------------------------------ URL, bearer, headers

TEST_F(TransportTest, PathsNormalised) {
  StoreSession(SignedIn("L"));
  srv.HandlePrefix("GET", "/", [](const HttpRequest&, HttpResponseWriter& w) { w.Write(R"({})"); });
  SelectEndpoint(srv.url() + "//");
  for (const char* p : {"api/profile", " /api/profile ", "/api/profile", ""})
    ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "GET", p)) << p;
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].target, "/api/profile");
  EXPECT_EQ(reqs[3].target, "/");
}

TEST_F(TransportTest, BearerPreference) {
  auth::Session s;
  s.AccessToken = "A";
  StoreSession(s);
  EXPECT_EQ(Bearer().value_or("?"), "A");
  s.LauncherToken = " L ";
  StoreSession(s);
  EXPECT_EQ(Bearer().value_or("?"), "L");
  s.LauncherAccessToken = "LA";
  StoreSession(s);
  EXPECT_EQ(Bearer().value_or("?"), "LA");
}

TEST_F(TransportTest, NoTokenSendsNothingButPublicGETWorks) {
  srv.Reply("GET", "/api/public", 200, R"({"name":"pub"})");
  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/public");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty launcher bearer token (not authorized)");
  EXPECT_EQ(srv.Requests().size(), 0u);

  StoreSession(SignedIn("L", "R"));
  auto pub = DoPublicGET<Reply>(Context::Background(), "/api/public");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->name, "pub");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header.Has("Authorization"));
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");
  EXPECT_TRUE(reqs[0].header.Has("X-Device-Id"));
}

TEST_F(TransportTest, PublicGETOneTryNoRefresh) {
  StoreSession(SignedIn("L", "R"));
  Script("GET", "/api/public", {{401, "no"}});
  auto r = DoPublicGET<Reply>(Context::Background(), "/api/public");
  ASSERT_FALSE(r);
  Script("GET", "/api/busy", {{503, "busy"}});
  ASSERT_FALSE(DoPublicGET<Reply>(Context::Background(), "/api/busy"));
  EXPECT_EQ(srv.Requests().size(), 2u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

// The version is process-wide: this is the one test that sets it, and it
// looks at the start value first.
TEST_F(TransportTest, ClientHeaders) {
  StoreSession(SignedIn("L"));
  srv.Reply("GET", "/api/x", 200, "{}");
  ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "GET", "/api/x"));
  SetClientVersion("  ");
  SetClientVersion(" 1.4.2 ");
  SetClientVersion("\t");
  ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "GET", "/api/x"));

  auto reqs = RequestsTo("/api/x");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.Get("X-Launcher-Version"), "dev");
  EXPECT_EQ(reqs[1].header.Get("X-Launcher-Version"), "1.4.2");
  EXPECT_EQ(reqs[0].header.Get("X-Device-Id"), deviceid::Get());
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer L");
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");
}

struct ZoneCase {
  const char* zone;
  int year, month;
  std::string want;
};

TEST_F(TransportTest, TimeZoneOffsetHeader) {
  StoreSession(SignedIn("L"));
  srv.Reply("GET", "/api/x", 200, "{}");
  const ZoneCase cases[] = {{"Asia/Kathmandu", 2024, 6, "345"},   {"America/New_York", 2024, 1, "-300"},
                            {"America/New_York", 2024, 7, "-240"}, {"UTC", 2024, 1, "0"},
                            {"Europe/Moscow", 2024, 1, "180"},     {"<-0000030>+00:00:30", 2024, 1, "0"}};
  for (const auto& c : cases) {
    env.Set("TZ", c.zone);
    ::tzset();
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    clock.Set(WallClock::from_time_t(::timegm(&tm)));
    ASSERT_TRUE(DoJSON<Reply>(Context::Background(), "GET", "/api/x"));
    EXPECT_EQ(srv.Requests().back().header.Get("X-TZ-Offset"), c.want) << c.zone;
  }
  env.Unset("TZ");
  ::tzset();
}

// ------------------------------------------------------------ uploads

struct Status500 {
  bool status = false;
  std::string message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &Status500::status), field("message", &Status500::message));
  }
};

const char* const kNotJSON = "decode json: invalid character '<' looking for beginning of value";

struct UploadCase {
  const char* name;
  int status;
  std::string body;
  std::string wantSkin;     // error text prefix, "" for success
  std::string wantGeneric;  // same for the generic upload
};

class UploadTest : public TransportTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadTest, SkinFormAgainstGenericForm) {
  const auto& c = GetParam();
  StoreSession(SignedIn("L"));
  srv.Reply("POST", "/api/up", c.status, c.body);
  const std::string url = srv.url("/api/up");
  auto fill = [&](std::string s) {
    if (auto p = s.find("{url}"); p != std::string::npos) s.replace(p, 5, url);
    return s;
  };

  auto skin = UploadSkinForm(Context::Background(), "/api/up", "multipart/form-data; boundary=b", "--b--");
  auto generic = DoMultipartJSON<Status500>(Context::Background(), "/api/up", "multipart/form-data; boundary=b", "--b--");

  if (c.wantSkin.empty()) {
    EXPECT_TRUE(skin) << skin.error().message();
  } else {
    ASSERT_FALSE(skin);
    EXPECT_EQ(skin.error().message(), fill(c.wantSkin));
  }
  if (c.wantGeneric.empty()) {
    EXPECT_TRUE(generic) << generic.error().message();
  } else {
    ASSERT_FALSE(generic);
    EXPECT_EQ(generic.error().message(), fill(c.wantGeneric));
  }
  EXPECT_EQ(RequestsTo("/api/up").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadTest,
    ::testing::Values(
        UploadCase{"EmptyObject500", 500, "{}", "POST {url} http 500: {}", "POST {url} http 500: {}"},
        UploadCase{"MessageOnly500", 500, R"({"message":" M "})", "velkapi error: M",
                   R"(POST {url} http 500: {"message":" M "})"},
        UploadCase{"StatusFalseBare500", 500, R"({"status":false})", "velkapi error: unknown error",
                   "velkapi error: unknown error"},
        UploadCase{"OkOnly200", 200, R"({"ok":true})", "velkapi error: unknown error", ""},
        UploadCase{"StatusTrue200", 200, R"({"status":true,"message":"saved"})", "", ""},
        UploadCase{"NotJSON200", 200, "<html>", kNotJSON, kNotJSON}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, UploadReplyMembers) {
  StoreSession(SignedIn("L"));
  srv.Reply("POST", "/api/skin", 200, R"({"status":true,"message":"saved"})");
  srv.Reply("POST", "/api/avatar", 200, R"({"status":true,"avatar":"a/1.png"})");
  auto skin = UploadSkinForm(Context::Background(), "/api/skin", "multipart/form-data; boundary=b", "BODY");
  ASSERT_TRUE(skin);
  EXPECT_TRUE(skin->status);
  EXPECT_EQ(skin->message, "saved");
  auto avatar = UploadAvatarForm(Context::Background(), "api/avatar", "multipart/form-data; boundary=b", "BODY");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->avatar, "a/1.png");
  auto req = RequestsTo("/api/skin").at(0);
  EXPECT_EQ(req.body, "BODY");
  EXPECT_EQ(req.header.Get("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(req.header.Get("Content-Length"), "4");
  EXPECT_EQ(req.header.Get("X-Launcher-Version"), ClientVersion());
}

TEST_F(TransportTest, UploadEmptyBodySendsNothing) {
  StoreSession(SignedIn("L"));
  auto r = UploadSkinForm(Context::Background(), "/api/up", "multipart/form-data", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty multipart body");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(TransportTest, UploadRefusalIn401DoesNotRefresh) {
  StoreSession(SignedIn("old", "R1"));
  GrantRefresh("new");
  srv.Reply("POST", "/api/up", 401, R"({"status":false,"message":"banned"})");
  auto r = UploadSkinForm(Context::Background(), "/api/up", "multipart/form-data", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkapi error: banned");
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").size(), 0u);
}

TEST_F(TransportTest, UploadEmpty401RefreshesAndTriesOnce) {
  StoreSession(SignedIn("old", "R1"));
  GrantRefresh("new");
  srv.Handle("POST", "/api/up", [](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Authorization") != "Bearer new") return w.WriteHeader(401);
    w.Write(R"({"status":true,"message":"ok"})");
  });
  auto r = UploadSkinForm(Context::Background(), "/api/up", "multipart/form-data", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").size(), 1u);
  EXPECT_EQ(RequestsTo("/api/up").size(), 2u);
}

// ------------------------------------------------------------ downloads

TEST_F(TransportTest, DownloadRetriesGatewayFailures) {
  StoreSession(SignedIn("L"));
  int n = 0;
  srv.Handle("GET", "/f", [&n](const HttpRequest&, HttpResponseWriter& w) {
    if (++n == 1) return w.WriteHeader(502);
    if (n == 2) return w.WriteHeader(503);
    w.Header().Set("Content-Type", "image/png");
    w.Write("PNGDATA");
  });
  auto d = DoGETBytes(Context::Background(), "/f", 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, "PNGDATA");
  EXPECT_EQ(d->contentType, "image/png");
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{600ms, 1200ms}));
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer L");
  EXPECT_TRUE(req.header.Has("X-TZ-Offset"));
}

TEST_F(TransportTest, DownloadFailuresWithoutRetry) {
  StoreSession(SignedIn("L"));
  srv.Reply("GET", "/missing", 404, "gone");
  auto d = DoGETBytes(Context::Background(), "/missing", 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "GET " + srv.url("/missing") + " http 404");
  EXPECT_EQ(srv.Requests().size(), 1u);

  SelectEndpoint(kx::testing::RefusedURL());
  ASSERT_FALSE(DoGETBytes(Context::Background(), "/f", 0));
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(TransportTest, DownloadRefreshGivesThreeMoreTries) {
  StoreSession(SignedIn("old", "R1"));
  GrantRefresh("new");
  srv.Handle("GET", "/f", [](const HttpRequest& r, HttpResponseWriter& w) {
    w.WriteHeader(r.header.Get("Authorization") == "Bearer new" ? 503 : 401);
  });
  auto d = DoGETBytes(Context::Background(), "/f", 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "GET " + srv.url("/f") + " http 503");
  EXPECT_EQ(RequestsTo("/f").size(), 4u);
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").size(), 1u);
}

TEST_F(TransportTest, DownloadCap) {
  StoreSession(SignedIn("L"));
  const std::int64_t mib64 = std::int64_t{64} << 20;
  std::string big(static_cast<size_t>(mib64), 'x');
  srv.Handle("GET", "/big", [&big](const HttpRequest& r, HttpResponseWriter& w) {
    w.Write(std::string_view(big).substr(0, r.Query("extra") == "1" ? big.size() : big.size() - 1));
    if (r.Query("extra") == "1") w.Write("y");
  });
  srv.Reply("GET", "/small", 200, "0123456789");

  auto whole = DoGETBytes(Context::Background(), "/big", 0);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), static_cast<size_t>(mib64 - 1));
  auto over = DoGETBytes(Context::Background(), "/big?extra=1", 0);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("cap of 67108864 bytes"), std::string::npos) << over.error().message();

  EXPECT_TRUE(DoGETBytes(Context::Background(), "/small", 10));
  auto cut = DoGETBytes(Context::Background(), "/small", 9);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("cap of 9 bytes"), std::string::npos) << cut.error().message();
}

TEST_F(TransportTest, DownloadCutByLostConnectionFails) {
  StoreSession(SignedIn("L"));
  srv.Handle("GET", "/cut", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "100");
    w.Write("only part");
    w.CloseConnection();
  });
  auto d = DoGETBytes(Context::Background(), "/cut", 0);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("unexpected EOF"), std::string::npos) << d.error().message();
  EXPECT_EQ(RequestsTo("/cut").size(), 1u);
}

}  // namespace
}  // namespace kx::velkapi::profile
