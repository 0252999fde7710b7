// The server catalog client against two loopback catalog fakes and a fake
// of the maker's account API for the token renewal: the base list, the
// failover, the token check, renewal with tokens signed by python3-jwt,
// the card's fallback route, uploads, card edits, the submission and the
// log.
#include "requests/server/api_client.h"

#include <gtest/gtest.h>

#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"
#include "support/log_capture.h"
#include "support/shell.h"

namespace kx::requests::server {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

std::string SignedJWT(std::int64_t exp) {
  return strings::TrimSpace(kx::testing::ShellOutput(
      "/usr/bin/python3 -c 'import jwt,sys; sys.stdout.write(jwt.encode({\"sub\":\"7\",\"exp\":" + std::to_string(exp) +
      "}, \"k3y-not-a-secret-of-anything\", algorithm=\"HS256\"))'"));
}

class ServerCatalogClient : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    client.Bases = [this] { return bases; };
    client.BaseURL = "http://unused.invalid/";
    client.APIBase = [this] { return srv.url(); };
    client.clock = &clock;
    client.HTTP.timeout = std::chrono::seconds(25);
    bases = {a.url(), b.url()};
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  // a answers path with status and body unless the token is "NEW".
  void RejectUnless(const std::string& good, int status, const std::string& body) {
    a.HandlePrefix("", "/", [good, status, body](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") == good) {
        w.Write(R"({"Versions":[{"id":1,"type_id":2,"version":"1.21"}]})");
        return;
      }
      w.WriteHeader(status);
      w.Write(body);
    });
  }

  Context ctx = Context::Background();
  HttpServer a, b;
  std::vector<std::string> bases;
  testing::RecordingClock clock;
  APIClient client;
};

TEST_F(ServerCatalogClient, BaseList) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> bases;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"trimmed, one slash each, blanks skipped, order and duplicates kept",
       std::vector<std::string>{"  http://x//  ", "", "http://y", "\t", "http://y/"},
       {"http://x/", "http://y/", "http://y/"}},
      {"nothing usable", std::vector<std::string>{" ", ""}, {"http://fallback"}},
      {"an empty list", std::vector<std::string>{}, {"http://fallback"}},
      {"no function", std::nullopt, {"http://fallback"}},
  };
  for (const auto& c : cases) {
    APIClient cl;
    cl.BaseURL = "http://fallback";
    if (c.bases) cl.Bases = [v = *c.bases] { return v; };
    EXPECT_EQ(cl.baseList(), c.want) << c.name;
  }
}

TEST_F(ServerCatalogClient, FailoverOnlyOnTransportFailure) {
  b.Reply("GET", "/api/v1/versions", 200, R"({"versions":[{"ID":3,"Version":"1.20.1"}]})");
  a.Reply("GET", "/api/v1/versions", 500, R"({"Versions":[]})");

  {
    testing::LogLines log;
    bases = {kx::testing::RefusedURL(), b.url()};
    auto r = client.GetVersions(ctx);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Versions.size(), 1u);
    EXPECT_EQ(r->Versions[0].id, 3u);
    EXPECT_EQ(r->Versions[0].version, "1.20.1");
    EXPECT_EQ(log.Matching("— пробую следующий адрес").size(), 1u);
  }
  {
    bases = {a.url(), b.url()};
    auto r = client.doRequest(ctx, "GET", "api/v1/versions");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 500);
    EXPECT_EQ(b.Hits("/api/v1/versions"), 1) << "the second base is not asked after an answer";
  }
  {
    testing::LogLines log;
    const std::string last = kx::testing::RefusedURL();
    bases = {kx::testing::RefusedURL(), last};
    auto r = client.GetVersions(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(strings::Contains(r.error().message(), last.substr(7))) << r.error().message();
    EXPECT_EQ(log.Matching("— пробую следующий адрес").size(), 2u);
  }
}

TEST_F(ServerCatalogClient, TokenCheck) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {401, R"({"ok":true})", true},
      {403, "", true},
      {200, "", false},
      {200, R"({"error":"  INVALID TOKEN  "})", true},
      {200, R"({"error":"","message":"forbidden 403 here"})", true},
      {200, R"({"error":"nope","message":"401"})", false},
      {200, R"({"message":"Invalid Token"})", true},
      {200, R"([{"error":"invalid token"}])", false},
      {200, "invalid token", false},
      {200, R"({"code":401})", true},
      {200, R"({"code":403})", true},
      {200, R"({"code":"401"})", false},
      {500, R"({"code":500,"message":"boom"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(APIClient::shouldRefreshAuthToken(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST_F(ServerCatalogClient, RenewsARejectedTokenOnceAtTheBaseThatAnswered) {
  client.SetToken("OLD");
  struct Case {
    std::string name;
    std::int64_t expiresIn;  // of the stored launcher token; 0: the client's own token
    bool wantEndpoint;
  };
  const std::vector<Case> cases = {
      {"stored token with 31 s left is used as it is", 31, false},
      {"stored token with 30 s left is renewed", 30, true},
      {"the stored token is the client's own", 0, true},
  };
  for (const auto& c : cases) {
    const int refreshes = srv.Hits("/user/refresh/launcher");
    const std::string stored = c.expiresIn ? SignedJWT(Now() + c.expiresIn) : std::string("OLD");
    client.SetToken("OLD");
    StoreSession(SignedIn(stored, "R1"));
    GrantRefresh("NEW", "R2");
    const std::string good = c.wantEndpoint ? "NEW" : stored;
    RejectUnless(good, 401, R"({"error":"unauthorized"})");
    bases = {kx::testing::RefusedURL(), a.url(), b.url()};
    const int before = static_cast<int>(a.Requests().size());

    auto r = client.GetVersions(ctx);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Versions.size(), 1u) << c.name;
    EXPECT_EQ(srv.Hits("/user/refresh/launcher") - refreshes, c.wantEndpoint ? 1 : 0) << c.name;
    EXPECT_EQ(client.Token(), good) << c.name;
    auto reqs = a.Requests();
    ASSERT_EQ(static_cast<int>(reqs.size()) - before, 2) << c.name;
    EXPECT_EQ(reqs.back().header.Get("Authorization"), good) << c.name;
    EXPECT_EQ(b.Requests().size(), 0u) << c.name;
    if (c.wantEndpoint) {
      EXPECT_EQ(srv.Requests().back().header.Get("Authorization"), "Bearer R1") << c.name;
      EXPECT_EQ(StoredSession().LauncherToken, "NEW") << c.name;
      EXPECT_EQ(StoredSession().RefreshToken, "R2") << c.name;
    }
  }
}

TEST_F(ServerCatalogClient, SecondRejectionIsTheAnswerAndNoRefreshTokenKeepsTheFirst) {
  client.SetToken("OLD");
  StoreSession(SignedIn("OLD", "R1"));
  GrantRefresh("NEW");
  a.HandlePrefix("", "/", [](const HttpRequest&, HttpResponseWriter& w) {
    w.WriteHeader(401);
    w.Write(R"({"message":"expired"})");
  });
  auto r = client.doRequest(ctx, "GET", "api/v1/versions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 401);
  EXPECT_EQ(a.Hits("/api/v1/versions"), 2);
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);

  // Without a refresh token the first reply stands.
  client.SetToken("OLD");
  StoreSession(SignedIn("OLD", ""));
  auto again = client.doRequest(ctx, "GET", "api/v1/versions");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status_code, 401);
  EXPECT_EQ(a.Hits("/api/v1/versions"), 3);
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(client.Token(), "OLD");
}

TEST_F(ServerCatalogClient, CardFallsBackToThePublicRouteOnlyWhenRefused) {
  client.SetToken("T");
  a.Reply("GET", "/launcher/api/v1/server/7", 403, "{}");
  a.Reply("GET", "/api/v1/server/7", 200, R"({"ok":true,"server":{"name":"pub"},"can_edit":false})");
  auto pub = client.ServerDetailGet(ctx, "7");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->server["name"], "pub");
  ASSERT_TRUE(pub->can_edit.has_value());
  EXPECT_EQ(json::Marshal(*pub), R"({"ok":true,"code":0,"server":{"name":"pub"},"can_edit":false})");

  a.Reply("GET", "/launcher/api/v1/server/8", 404, R"({"ok":false,"code":404})");
  auto missing = client.ServerDetailGet(ctx, "8");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 404);
  EXPECT_EQ(a.Hits("/api/v1/server/8"), 0);
}

TEST_F(ServerCatalogClient, ImageUploads) {
  client.SetToken("raw-token");
  std::vector<HttpRequest> seen;
  a.HandlePrefix("PUT", "/launcher/api/v1/server/uploadImage/", [&](const HttpRequest& r, HttpResponseWriter& w) {
    seen.push_back(r);
    if (r.body.size() > 100) {
      w.WriteHeader(413);
      w.Write("too large");
      return;
    }
    w.Write(R"({"path":"/img/x.png","message":"ok"})");
  });
  auto empty = client.UploadServerImageFromBytes(ctx, "5", "icon", "x.png", "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->path, "/img/x.png");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/launcher/api/v1/server/uploadImage/5/icon");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "raw-token") << "no scheme word";
  const std::string ct = seen[0].header.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  const std::string boundary = ct.substr(30);
  EXPECT_TRUE(strings::Contains(seen[0].body, "--" + boundary + "--")) << seen[0].body;
  EXPECT_FALSE(strings::Contains(seen[0].body, "Content-Disposition")) << "no part without bytes";

  auto big = client.UploadServerImageFromBytes(ctx, "5", "banner", "b.png", std::string(200, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "сервер вернул 413: too large");
  EXPECT_TRUE(strings::Contains(seen[1].body, "name=\"file\"; filename=\"b.png\"")) << seen[1].body.substr(0, 200);
}

TEST_F(ServerCatalogClient, CardEditRefusals) {
  a.Reply("PUT", "/launcher/api/v1/server/update/3", 400, R"({"error":"slug taken","message":"m"})");
  auto named = client.UpdateServer(ctx, "3", UpdateServerDTO{});
  ASSERT_TRUE(named.err);
  EXPECT_EQ(named.err->message(), "slug taken");
  EXPECT_EQ(named.record.message, "m");

  a.Reply("PUT", "/launcher/api/v1/server/update/4", 400, R"({"message":"bad"})");
  auto plain = client.UpdateServer(ctx, "4", UpdateServerDTO{});
  ASSERT_TRUE(plain.err);
  EXPECT_EQ(plain.err->message(), R"(сервер вернул код 400: {"message":"bad"})");
  EXPECT_EQ(plain.record.message, "");

  UpdateServerDTO card;
  card.head_name = "H";
  card.modpack_required = true;
  a.Reply("PUT", "/launcher/api/v1/server/update/5", 200, R"({"message":"saved","version":"2"})");
  auto ok = client.UpdateServer(ctx, "5", card);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.record.version, "2");
  auto body = json::Parse<json::Value>(a.Requests().back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["head_name"], "H");
  EXPECT_EQ((*body)["modpack_required"], true);
  EXPECT_TRUE((*body)["modes"].is_null());
}

TEST_F(ServerCatalogClient, Submission) {
  std::vector<HttpRequest> seen;
  b.Handle("POST", "/api/v1/server/add", [&](const HttpRequest& r, HttpResponseWriter& w) {
    seen.push_back(r);
    w.WriteHeader(400);
    w.Write(R"({"ok":false,"code":"not-a-number","message":"dup","id":9})");
  });
  auto full = ServerAdd(ctx, {kx::testing::RefusedURL(), b.url()}, "tok", "e@x", "mc.example:25565", "short", "full",
                        {"pvp"}, {"bw"}, {"o"});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->message, "dup");
  EXPECT_EQ(full->id, 9u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "tok");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"address":"mc.example:25565","email":"e@x","full_description":"full","head_description":"short",)"
            R"("mini_games":["bw"],"modes":["pvp"],"options":["o"]})");

  auto bare = ServerAdd(ctx, {b.url()}, "  ", "e@x", "a", "   ", "", {}, {}, {});
  ASSERT_TRUE(bare);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].header.Has("Authorization"));
  EXPECT_EQ(seen[1].body, R"({"address":"a","email":"e@x"})");

  auto none = ServerAdd(ctx, std::vector<std::string>{}, "t", "e", "a", "", "", {}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->id, 0u);
}

TEST_F(ServerCatalogClient, RepliesReadRegardlessOfCase) {
  a.Reply("GET", "/api/v1/server/12/online-history/", 200, "[]");
  auto hist = client.ServerGelOnlineHistory(ctx, 12);
  ASSERT_TRUE(hist) << hist.error().message();
  EXPECT_TRUE(hist->ServerPings.empty());

  a.Reply("GET", "/api/v1/server/13/online-history/", 200, R"([{"ID":1,"Server_ID":13,"Status":true,"Online":42}])");
  auto some = client.ServerGelOnlineHistory(ctx, 13);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->ServerPings.size(), 1u);
  EXPECT_EQ(some->ServerPings[0].online, 42);

  a.Reply("POST", "/launcher/api/v1/server/update/code", 200, R"({"ok":true,"onfirm_code":"K1"})");
  auto code1 = client.ServerRequestUpdate(ctx, 1);
  ASSERT_TRUE(code1);
  EXPECT_EQ(code1->onfirm_code, "K1");
  EXPECT_EQ(code1->confirm_code, "");
  EXPECT_EQ(a.Requests().back().body, R"({"id":1})");
  a.Reply("POST", "/launcher/api/v1/server/update/code", 200, R"({"ok":true,"CONFIRM_CODE":"K2","onfirm_code":"K3"})");
  auto code2 = client.ServerRequestUpdate(ctx, 1);
  ASSERT_TRUE(code2);
  EXPECT_EQ(code2->confirm_code, "K2");
  EXPECT_EQ(json::Marshal(*code2),
            R"({"ok":true,"status":0,"message":"","confirm_code":"K2","onfirm_code":"K3","time_remaining":0})");
}

TEST_F(ServerCatalogClient, TokenNeverLogged) {
  const std::string token = "secret-token-value-xyz";
  client.SetToken(token);
  StoreSession(SignedIn(token, "R1"));
  GrantRefresh("secret-renewed-abc");
  a.HandlePrefix("", "/", [](const HttpRequest&, HttpResponseWriter& w) {
    w.WriteHeader(401);
    w.Write("{}");
  });
  testing::LogLines log;
  bases = {kx::testing::RefusedURL(), a.url()};
  (void)client.ServerAddVote(ctx, 3, "steve");
  (void)client.ServerFavoriteCreate(ctx, 3);
  (void)client.ServerUpdateModpack(ctx, 3, Modpack{});
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_FALSE(log.Matching(R"(Sending JSON: {"server_id":3,"username":"steve"})").empty());
  EXPECT_TRUE(log.Matching(token).empty());
  EXPECT_TRUE(log.Matching("secret-renewed").empty());
}

}  // namespace
}  // namespace kx::requests::server
