// The root client's profile cache against a loopback fake of the API.
#include "backend/velkapi/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <thread>

#include "backend/velkapi/partner_jwt.h"
#include "backend/velkapi_core/api_fixture.h"

namespace kx::velkapi {

void PrintTo(const YggdrasilProfile& p, std::ostream* os) { *os << json::Marshal(p); }

namespace {

using namespace std::chrono_literals;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

const char* const kBody =
    R"({"status":true,"user":{"login":" neo ","avatar":"a.png","public_id":77,"has_license":false,)"
    R"("email":"n@x","reg_type":"email","oficial_uuid":"ou","balance":" 10.50 ","friends":[1,"2"],"max_friends":50,)"
    R"("official":{"id":1,"user_id":9,"uuid":"o-uuid","username":"Official"},)"
    R"("unofficial":{"id":2,"user_id":9,"uuid":"u-uuid","username":"Neo","skin_hash":"s"}}})";

// Blocks the handler until the test opens the gate.
class Gate {
 public:
  void Wait() { opened_.wait(); }
  void Open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Waits (bounded) until n callers are waiting on the fetch of key.
bool WaitForWaiters(const std::string& key, int n) {
  auto limit = SteadyClock::now() + 10s;
  while (profileCacheWaiting(key) < n) {
    if (SteadyClock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class ProfileCacheTest : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    ClearProfileCache();
    prevClock = SetProfileCacheClock(&clock);
  }
  void TearDown() override {
    SetProfileCacheClock(prevClock);
    ClearProfileCache();
    APIFixture::TearDown();
  }
  Client client() { return NewClient(srv.url()); }
  std::string key(const std::string& token) { return srv.url() + "|" + token; }

  testing::RecordingClock clock;
  const Clock* prevClock = nullptr;
};

TEST_F(ProfileCacheTest, ProfileAndUserInfoAtOnceShareOneRequest) {
  Gate gate;
  srv.Handle("GET", "/api/profile", [&](const HttpRequest&, HttpResponseWriter& w) {
    gate.Wait();
    w.Write(kBody);
  });
  auto profile = std::async(std::launch::async, [&] { return client().GetProfile(Context::Background(), "T"); });
  ASSERT_TRUE(srv.WaitForRequests(1));
  auto info = std::async(std::launch::async, [&] { return client().GetUserInfo(Context::Background(), "T"); });
  ASSERT_TRUE(WaitForWaiters(key("T"), 1));
  gate.Open();

  auto p = profile.get();
  auto u = info.get();
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(p->username, "Neo");
  EXPECT_EQ(u->Login, "neo");
  EXPECT_EQ(srv.Hits("/api/profile"), 1);
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer T");
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  EXPECT_FALSE(req.header.Has("X-Device-Id"));
}

TEST_F(ProfileCacheTest, BodyServesEveryoneFor300Seconds) {
  srv.Reply("GET", "/api/profile", 200, kBody);
  ASSERT_TRUE(client().GetProfile(Context::Background(), "T"));
  clock.Set(clock.Now() + 299s);
  // The same key with blanks around the base, two trailing "/" and a
  // padded token.
  ASSERT_TRUE(NewClient("  " + srv.url() + "// ").GetUserInfo(Context::Background(), " T "));
  EXPECT_EQ(srv.Hits("/api/profile"), 1);
  clock.Set(clock.Now() + 2s);
  ASSERT_TRUE(client().GetProfile(Context::Background(), "T"));
  EXPECT_EQ(srv.Hits("/api/profile"), 2);
  ClearProfileCache();
  ASSERT_TRUE(client().GetProfile(Context::Background(), "T"));
  EXPECT_EQ(srv.Hits("/api/profile"), 3);
}

TEST_F(ProfileCacheTest, ErrorsAreNotCached) {
  srv.Reply("GET", "/api/profile", 500, "boom");
  for (int i = 0; i < 2; ++i) {
    auto p = client().GetProfile(Context::Background(), "T");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "GET /api/profile http 500: boom");
  }
  EXPECT_EQ(srv.Hits("/api/profile"), 2);
}

TEST_F(ProfileCacheTest, EightRejectedCallersShareOneRefreshAndOneFetch) {
  StoreSession(SignedIn("old", "R1"));
  GrantRefresh("new");
  Gate gate;
  srv.Handle("GET", "/api/profile", [&](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Authorization") == "Bearer new") return w.Write(kBody);
    gate.Wait();
    w.WriteHeader(401);
    w.Write(R"({"status":false,"message":"INVALID TOKEN"})");
  });

  std::vector<std::future<Result<YggdrasilProfile>>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return client().GetProfile(Context::Background(), "old"); }));
  ASSERT_TRUE(srv.WaitForRequests(1));
  for (int i = 0; i < 7; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return client().GetProfile(Context::Background(), "old"); }));
  ASSERT_TRUE(WaitForWaiters(key("old"), 7));
  gate.Open();

  for (auto& c : calls) {
    auto p = c.get();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->uuid, "u-uuid");
  }
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  auto fetches = srv.Requests();
  std::erase_if(fetches, [](const HttpRequest& r) { return r.path != "/api/profile"; });
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].header.Get("Authorization"), "Bearer new");
  EXPECT_EQ(StoredSession().LauncherToken, "new");
  EXPECT_EQ(StoredSession().RefreshToken, "R2");
  // The body went under the new token's key only.
  ASSERT_TRUE(client().GetProfile(Context::Background(), "new"));
  EXPECT_EQ(srv.Hits("/api/profile"), 2);
}

TEST_F(ProfileCacheTest, PlainUnauthorizedIsNoRejectedToken) {
  StoreSession(SignedIn("old", "R1"));
  srv.Reply("GET", "/api/profile", 401, "unauthorized");
  auto p = client().GetProfile(Context::Background(), "old");
  ASSERT_FALSE(p);
  EXPECT_FALSE(Is(p.error(), ErrInvalidToken()));
  EXPECT_EQ(p.error().message(), "GET /api/profile http 401: unauthorized");
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 0);
}

TEST_F(ProfileCacheTest, SessionAlreadyRefreshedMakesNoRefreshRequest) {
  StoreSession(SignedIn("newer", "R1"));
  srv.Handle("GET", "/api/profile", [](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Authorization") == "Bearer newer") return w.Write(kBody);
    w.WriteHeader(403);
    w.Write("invalid token");
  });
  auto u = client().GetUserInfo(Context::Background(), "old");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 0);
  EXPECT_EQ(srv.Hits("/api/profile"), 2);
}

TEST_F(ProfileCacheTest, RefreshWithoutRefreshTokenIsRejectedToken) {
  StoreSession(SignedIn("old"));
  srv.Reply("GET", "/api/profile", 401, R"({"status":false,"message":"invalid token"})");
  auto p = client().GetProfile(Context::Background(), "old");
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrInvalidToken()));
  EXPECT_EQ(p.error().message(), "velkapi: invalid token");
}

TEST_F(ProfileCacheTest, ChecksBeforeAnyRequest) {
  Client c = client();
  EXPECT_EQ(c.GetProfile(Context::Background(), "  ").error().message(), "empty launcher token");
  EXPECT_EQ(NewClient(" / ").GetUserInfo(Context::Background(), "T").error().message(), "base url is empty");
  EXPECT_EQ(srv.Requests().size(), 0u);
}

TEST_F(ProfileCacheTest, WaiterWhoseContextEndsStopsWaitingAlone) {
  Gate gate;
  srv.Handle("GET", "/api/profile", [&](const HttpRequest&, HttpResponseWriter& w) {
    gate.Wait();
    w.Write(kBody);
  });
  auto fetcher = std::async(std::launch::async, [&] { return client().GetProfile(Context::Background(), "T"); });
  ASSERT_TRUE(srv.WaitForRequests(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return client().GetProfile(ctx, "T"); });
  ASSERT_TRUE(WaitForWaiters(key("T"), 1));
  cancel();
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrCanceled()));
  gate.Open();
  EXPECT_TRUE(fetcher.get());
}

// ------------------------------------------------------------ reading the reply

TEST(ProfileBody, Shapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantUUID;  // "" when an error is expected
    std::string wantErr;
  };
  const Case cases[] = {
      {"UnofficialBeatsOfficial", kBody, "u-uuid", ""},
      {"OlderKey", R"({"user":{"UnOfficial":{"uuid":"old-key"},"profile":{"uuid":"p"}}})", "old-key", ""},
      {"ProfileOnly", R"({"status":true,"user":{"profile":{"uuid":"p","username":"P"}}})", "p", ""},
      {"OfficialLast", R"({"user":{"official":{"uuid":"o"}}})", "o", ""},
      {"EmptyObjectIsPresent", R"({"user":{"unofficial":{}}})", "", "" /* empty profile, no error */},
      {"TopLevel", R"({"unofficial":{"uuid":"t","username":"T"}})", "t", ""},
      {"Bare", R"({"uuid":"b","username":"B"})", "b", ""},
      {"BareWithoutUUID", R"({"uuid":" ","username":"B"})", "", R"(profile is empty: {"uuid":" ","username":"B"})"},
      {"RefusalWithoutUser", R"({"status":false,"message":"nope"})", "",
       R"(profile is empty: {"status":false,"message":"nope"})"},
      {"TokenInA2xx", R"({"status":false,"message":"Invalid Token"})", "", "velkapi: invalid token"},
      {"NotJSON", "<html>", "", "decode profile json: invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto p = parseProfileBody(c.body);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->uuid, c.wantUUID) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.wantErr) << c.name;
    }
  }
}

TEST(ProfileBody, UserInfo) {
  auto u = parseUserInfoBody(kBody);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Login, "neo");
  EXPECT_EQ(u->PublicID, 77);
  EXPECT_EQ(u->HasLicense, std::optional<bool>(false));
  EXPECT_EQ(u->Balance, "10.50");
  EXPECT_EQ(u->MaxFriends, 50);
  ASSERT_TRUE(u->Official && u->Unofficial);
  EXPECT_EQ(u->Official->username, "Official");
  EXPECT_EQ(u->Unofficial->skin_hash, "s");

  auto only = parseUserInfoBody(R"({"user":{"profile":{"uuid":"p"}}})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Official->uuid, "p");
  EXPECT_FALSE(only->Unofficial);
  EXPECT_FALSE(only->HasLicense);

  auto refused = parseUserInfoBody(R"({"status":false,"message":"later"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, UserInfo{});

  auto friends = parseUserInfoBody(R"({"user":{"friends":[1,"2"," 3 ","x",null,4.9,true,{},[]]}})");
  ASSERT_TRUE(friends);
  EXPECT_EQ(friends->Friends, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(parseUserInfoBody(R"({"user":{}})")->Friends.empty());
}

TEST(InvalidTokenBody, Cases) {
  EXPECT_TRUE(isInvalidTokenBody("Invalid Token here"));
  EXPECT_TRUE(isInvalidTokenBody(R"({"status":false,"message":"invalid\u0020token"})"));
  EXPECT_FALSE(isInvalidTokenBody(R"({"status":true,"message":"invalid\u0020token"})"));
  EXPECT_FALSE(isInvalidTokenBody("unauthorized"));
  EXPECT_FALSE(isInvalidTokenBody(""));
}

// ------------------------------------------------------------ tokens

std::string PyJWT(const std::string& claims, const std::string& headers) {
  std::string cmd = "/usr/bin/python3 -c 'import jwt,sys; sys.stdout.write(jwt.encode(" + claims +
                    ", \"k3y-not-a-secret-of-anything\", algorithm=\"HS256\", headers=" + headers + "))'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

TEST(LauncherJWT, TokensSignedElsewhere) {
  auto t = PyJWT(R"({"exp": 1893456000, "sub": "42"})", R"({"kid": " key-7 "})");
  auto info = LauncherJWTInfo("  " + t + "\n");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->exp, 1893456000);
  EXPECT_EQ(info->kid, "key-7");

  auto noExp = LauncherJWTInfo(PyJWT(R"({"sub": "x"})", "None"));
  ASSERT_TRUE(noExp);
  EXPECT_EQ(noExp->exp, 0);
  EXPECT_EQ(noExp->kid, "");
}

TEST(LauncherJWT, Malformed) {
  // "bm90IGpzb24" is base64url of "not json"; "eyJleHAiOjV9" of {"exp":5};
  // "eyJleHAiOiJ4In0" of {"exp":"x"}.
  struct Case {
    std::string token;
    std::string wantErr;  // "" for success with exp 5
  } cases[] = {
      {"a.b", "not a jwt"},
      {"a.b.c.d", "not a jwt"},
      {"", "not a jwt"},
      {"bm90IGpzb24.eyJleHAiOjV9.sig", ""},
      {"e30=.eyJleHAiOjV9.sig", "jwt header: illegal base64 data at input byte 3"},
      {"e30.eyJleHAiOjV9=.sig", "jwt claims: illegal base64 data at input byte 12"},
      {"e30.e+30.sig", "jwt claims: illegal base64 data at input byte 1"},
      {"e30.bm90IGpzb24.sig", "jwt claims: invalid character 'o' in literal null (expecting 'u')"},
      {"e30.eyJleHAiOiJ4In0.sig", "jwt claims: json: cannot unmarshal string into Go struct field exp of type int64"},
  };
  for (const auto& c : cases) {
    auto info = LauncherJWTInfo(c.token);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(info) << c.token << ": " << info.error().message();
      EXPECT_EQ(info->exp, 5);
      EXPECT_EQ(info->kid, "");
    } else {
      ASSERT_FALSE(info) << c.token;
      EXPECT_EQ(info.error().message(), c.wantErr) << c.token;
    }
  }
}

TEST(PartnerJWT, RecordKeys) {
  PartnerJWTGetResponse r{true, "t", 10, "k", "", ""};
  EXPECT_EQ(json::Marshal(r), R"({"status":true,"token":"t","expires_at":10,"kid":"k"})");
  r.error = "e";
  EXPECT_EQ(json::Marshal(r), R"({"status":true,"token":"t","expires_at":10,"kid":"k","error":"e"})");
}

}  // namespace
}  // namespace kx::velkapi
