#include "backend/velkapi/auth/velkapi/velkapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/addons/config/endpoint.h"
#include "support/env.h"
#include "support/http_server.h"

namespace kx::velkapi::auth::velkapi {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

// Headers the generic API transport sends and these calls must not.
const char* const kClientHeaders[] = {"Accept", "X-Device-Id", "X-Launcher-Version", "X-Tz-Offset"};

void ReplyJSON(HttpServer& srv, const std::string& path, int status, const std::string& body,
               const std::string& contentType = "application/json") {
  srv.Reply("POST", path, status, body, http::Header{{"Content-Type", contentType}});
}

HttpRequest OnlyRequest(const HttpServer& srv) {
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs.size(), 1u);
  return reqs.empty() ? HttpRequest{} : reqs.front();
}

class AccountAPITest : public ::testing::Test {
 protected:
  HttpServer srv;
};

// ------------------------------------------------------------ login bodies

struct LoginBodyCase {
  const char* name;
  std::string email, password, mskey;
  std::string wantBody;
};
void PrintTo(const LoginBodyCase& c, std::ostream* os) { *os << c.name; }

class LoginBodyTest : public AccountAPITest, public ::testing::WithParamInterface<LoginBodyCase> {};

TEST_P(LoginBodyTest, SendsBodyAndOnlyJSONHeaders) {
  const auto& c = GetParam();
  ReplyJSON(srv, "/user/auth", 200,
            R"({"status":true,"message":"ok","AccessToken":"A","LauncherToken":"L","RefreshToken":"R"})");

  AuthResult r = LoginAt(srv.url(), c.email, c.password, c.mskey);

  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Message, "ok");
  EXPECT_EQ(r.AccessToken, "A");
  EXPECT_EQ(r.LauncherToken, "L");
  EXPECT_EQ(r.RefreshToken, "R");
  HttpRequest req = OnlyRequest(srv);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/user/auth");
  EXPECT_EQ(req.body, c.wantBody);
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(req.header.Has("Authorization"));
  for (const char* h : kClientHeaders) EXPECT_FALSE(req.header.Has(h)) << h;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LoginBodyTest,
    ::testing::Values(
        LoginBodyCase{"StandardKeepsBlanks", " user@x.ru ", " p a s s ", "",
                      R"({"email":" user@x.ru ","password":" p a s s ","type":"standard"})"},
        LoginBodyCase{"MicrosoftWithoutEmail", "", "secret", "mc-token",
                      R"({"mskey":"mc-token","type":"microsoft"})"},
        LoginBodyCase{"MicrosoftTrimsTokenAndEmail", "  user@x.ru\t", "secret", "  mc-token \n",
                      R"({"mskey":"mc-token","type":"microsoft","email":"user@x.ru"})"},
        LoginBodyCase{"BlankTokenStillMicrosoft", "", "secret", "   ", R"({"mskey":"","type":"microsoft"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ base URL

TEST_F(AccountAPITest, BaseURLLosesBlanksAndEveryTrailingSlash) {
  ReplyJSON(srv, "/user/auth", 200, R"({"status":true})");
  for (std::string base : {srv.url() + "/", srv.url() + "///", "  " + srv.url() + "/ \t"}) {
    AuthResult r = LoginAt(base, "e", "p", "");
    EXPECT_TRUE(r.OK) << base;
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (auto& r : reqs) EXPECT_EQ(r.target, "/user/auth");
}

TEST_F(AccountAPITest, EmptyBaseUsesSelectedEndpoint) {
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_QA", "1");
  env.Set("VELKAPI_URL", srv.url());
  config::ApplyQAOverrides();
  ASSERT_EQ(config::GetEndpoint(), srv.url());
  ReplyJSON(srv, "/user/auth", 200, R"({"status":true})");

  EXPECT_TRUE(LoginAt("", "e", "p", "").OK);
  EXPECT_TRUE(LoginAt("  ", "e", "p", "").OK);
  EXPECT_TRUE(LoginAt(srv.url() + "/", "e", "p", "").OK);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (auto& r : reqs) EXPECT_EQ(r.target, "/user/auth");
}

// ------------------------------------------------------------ login outcomes

TEST_F(AccountAPITest, LoginRefusedWith500CarriesRawBody) {
  const std::string body =
      R"({"status":false,"message":"Неверный пароль","AccessToken":"A","LauncherToken":"L","RefreshToken":"R"})";
  ReplyJSON(srv, "/user/auth", 500, body);

  AuthResult r = LoginAt(srv.url(), "e", "p", "");

  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "Неверный пароль | raw=" + body);
  EXPECT_FALSE(r.Err.has_value());
  // A refusal hands no tokens on, whatever the reply held.
  EXPECT_EQ(r.AccessToken, "");
  EXPECT_EQ(r.LauncherToken, "");
  EXPECT_EQ(r.RefreshToken, "");
}

TEST_F(AccountAPITest, LoginAnsweredWithHTMLIsJSONError) {
  const std::string page = "<html><body>502 Bad Gateway</body></html>";
  ReplyJSON(srv, "/user/auth", 502, page, "text/html");

  ::testing::internal::CaptureStdout();
  AuthResult r = LoginAt(srv.url(), "e", "hunter2", "");
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "JSON error: " + page);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->message(), "invalid character '<' looking for beginning of value");
  EXPECT_EQ(out, r.Err->message() + "\n");
}

TEST_F(AccountAPITest, LoginAnsweredWithWrongTypesIsJSONError) {
  const std::string body = R"({"status":"yes","message":"x"})";
  ReplyJSON(srv, "/user/auth", 200, body);
  ::testing::internal::CaptureStdout();
  AuthResult r = LoginAt(srv.url(), "e", "p", "");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "JSON error: " + body);
  EXPECT_TRUE(r.Err.has_value());
}

TEST_F(AccountAPITest, RegistrationRefusalIsReturnedWhole) {
  ReplyJSON(srv, "/user/registration", 409, R"({"status":false,"message":"Почта занята"})");

  AuthResult r = RegisterAt(srv.url(), "nick", " mail@x.ru ", "pw ");

  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "Почта занята");
  EXPECT_FALSE(r.Err.has_value());
  HttpRequest req = OnlyRequest(srv);
  EXPECT_EQ(req.path, "/user/registration");
  EXPECT_EQ(req.body, R"({"email":" mail@x.ru ","password":"pw ","username":"nick"})");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(req.header.Has("Authorization"));
}

TEST_F(AccountAPITest, RegistrationAcceptedAndUndecodable) {
  ReplyJSON(srv, "/user/registration", 200,
            R"({"status":true,"message":"ok","AccessToken":"A","LauncherToken":"L","RefreshToken":"R"})");
  AuthResult ok = RegisterAt(srv.url(), "nick", "m", "p");
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.AccessToken, "A");
  EXPECT_EQ(ok.LauncherToken, "L");
  EXPECT_EQ(ok.RefreshToken, "R");

  ReplyJSON(srv, "/user/registration", 200, "not json");
  ::testing::internal::CaptureStdout();
  AuthResult bad = RegisterAt(srv.url(), "nick", "m", "p");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Message, "JSON error");
  ASSERT_TRUE(bad.Err.has_value());
  EXPECT_EQ(out, bad.Err->message() + "\n");
}

TEST_F(AccountAPITest, NetworkFailureIsPrintedWithoutSecrets) {
  std::string base = srv.url();
  srv.Close();  // nothing listens on the port any more

  ::testing::internal::CaptureStdout();
  AuthResult login = LoginAt(base, "user@x.ru", "hunter2-password", "");
  AuthResult reg = RegisterAt(base, "nick", "user@x.ru", "hunter2-password");
  auto refreshed = RefreshLauncherTokenAt(base, "refresh-secret-123");
  std::string out = ::testing::internal::GetCapturedStdout();

  for (const AuthResult* r : {&login, &reg}) {
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Message, "Network error");
    ASSERT_TRUE(r->Err.has_value());
    EXPECT_NE(r->Err->message().find("connection refused"), std::string::npos) << r->Err->message();
  }
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(),
            "Post \"" + base + "/user/refresh/launcher\": dial tcp " + base.substr(7) + ": connect: connection refused");
  EXPECT_EQ(out, login.Err->message() + "\n" + reg.Err->message() + "\n" + refreshed.error().message() + "\n");
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_EQ(out.find("refresh-secret"), std::string::npos);
}

TEST_F(AccountAPITest, ExchangeIsBoundedByTheTimeout) {
  srv.Hang("POST", "/user/auth");
  Timings saved = SetTimings(Timings{std::chrono::milliseconds(200)});
  ::testing::internal::CaptureStdout();
  AuthResult r = LoginAt(srv.url(), "e", "p", "");
  ::testing::internal::GetCapturedStdout();
  SetTimings(saved);

  EXPECT_EQ(r.Message, "Network error");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_NE(r.Err->message().find("Client.Timeout exceeded"), std::string::npos) << r.Err->message();
}

TEST_F(AccountAPITest, OversizedReplyIsAReadFailure) {
  ReplyJSON(srv, "/user/auth", 200, R"({"status":true,"message":")" + std::string(kMaxReplyBytes, 'x') + R"("})");
  ::testing::internal::CaptureStdout();
  AuthResult r = LoginAt(srv.url(), "e", "p", "");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "Network error");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_NE(r.Err->message().find("too large"), std::string::npos) << r.Err->message();
}

// ------------------------------------------------------------ refresh calls

TEST_F(AccountAPITest, RefreshSendsTrimmedBearerOrNone) {
  ReplyJSON(srv, "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":"L2","RefreshToken":"R2"})");
  ReplyJSON(srv, "/user/refresh/access", 200, R"({"status":true,"AccessToken":"A2","RefreshToken":"R2"})");

  ASSERT_TRUE(RefreshLauncherTokenAt(srv.url(), "  rt-1 \t").has_value());
  ASSERT_TRUE(RefreshLauncherTokenAt(srv.url(), "").has_value());
  ASSERT_TRUE(RefreshAccessTokenAt(srv.url(), " \n ").has_value());
  ASSERT_TRUE(RefreshAccessTokenAt(srv.url(), "rt-2").has_value());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> wantAuth = {"Bearer rt-1", "", "", "Bearer rt-2"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header.Has("Authorization"), !wantAuth[i].empty()) << i;
    EXPECT_EQ(reqs[i].header.Get("Authorization"), wantAuth[i]) << i;
    EXPECT_FALSE(reqs[i].header.Has("Content-Type")) << i;
    EXPECT_EQ(reqs[i].body, "") << i;
    for (const char* h : kClientHeaders) EXPECT_FALSE(reqs[i].header.Has(h)) << h;
  }
}

struct RefreshCase {
  const char* name;
  bool launcher;  // which of the two calls
  int status;
  std::string reply;
  // Expected outcome: an error text, or the result.
  std::string wantErr;
  RefreshResult want;
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshOutcomeTest : public AccountAPITest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshOutcomeTest, Outcome) {
  const auto& c = GetParam();
  const std::string path = c.launcher ? "/user/refresh/launcher" : "/user/refresh/access";
  ReplyJSON(srv, path, c.status, c.reply);

  ::testing::internal::CaptureStdout();
  auto r = c.launcher ? RefreshLauncherTokenAt(srv.url(), "rt") : RefreshAccessTokenAt(srv.url(), "rt");
  ::testing::internal::GetCapturedStdout();

  if (!c.wantErr.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.wantErr);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->OK, c.want.OK);
  EXPECT_EQ(r->Token, c.want.Token);
  EXPECT_EQ(r->RefreshToken, c.want.RefreshToken);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefreshOutcomeTest,
    ::testing::Values(
        RefreshCase{"LauncherOK", true, 200, R"({"status":true,"LauncherToken":"L2","RefreshToken":"R2"})", "",
                    {true, "L2", "R2"}},
        RefreshCase{"AccessOK", false, 201, R"({"status":true,"AccessToken":"A2","RefreshToken":"R2"})", "",
                    {true, "A2", "R2"}},
        RefreshCase{"EmptyRefreshTokenKept", true, 200, R"({"status":true,"LauncherToken":"L2","RefreshToken":""})",
                    "", {true, "L2", ""}},
        RefreshCase{"FalseStatusWithTokenReturned", false, 200,
                    R"({"status":false,"message":"no","AccessToken":"A2"})", "", {false, "A2", ""}},
        RefreshCase{"LauncherTokenMissing", true, 200, R"({"status":true,"AccessToken":"A2"})",
                    "access token is nil", {}},
        RefreshCase{"AccessTokenMissing", false, 200, R"({"status":true,"LauncherToken":"L2"})",
                    "access token is nil", {}},
        RefreshCase{"NullTokenIsMissing", true, 200, R"({"status":true,"LauncherToken":null})",
                    "access token is nil", {}},
        RefreshCase{"Launcher401", true, 401, R"({"error":"expired"})",
                    R"(refresh launcher http 401: {"error":"expired"})", {}},
        RefreshCase{"Access500", false, 500, "oops", "refresh access http 500: oops", {}},
        RefreshCase{"UndecodableSuccess", true, 200, "<html/>",
                    "invalid character '<' looking for beginning of value", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::velkapi::auth::velkapi
