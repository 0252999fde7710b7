#pragma once
// Loopback fakes of the services a Microsoft sign-in talks to, speaking
// their wire formats: the identity platform's authorize page (which
// redirects to the loopback page as a browser would be sent), its token
// endpoint (which checks the PKCE verifier against the challenge of the
// authorize request and the redirect address against the same text) and
// its discovery document, Xbox Live, XSTS, the Minecraft services,
// Microsoft Graph and the maker's "/user/auth". Each secret is unique to
// one world, so a test can look for it in logs and files.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "core/json.h"
#include "platform/http/url.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/shell.h"

namespace kx::testing {

// Standard output of a command that must succeed, without its line end.
inline std::string RunShell(const std::string& cmd) {
  std::string out = ShellOutput(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An ID token signed by python3-jwt (HS256) over the given claims.
inline std::string SignedIDToken(const std::string& claimsJSON) {
  return RunShell("/usr/bin/python3 -c 'import jwt,json,sys; print(jwt.encode(json.loads(sys.argv[1]), \"k\", "
                  "algorithm=\"HS256\"))' '" +
                  claimsJSON + "'");
}

struct MicrosoftWorld {
  explicit MicrosoftWorld(const std::string& tag) {
    msAccess = "msat-" + tag;
    msRefresh = "msrt-" + tag;
    code = "code-" + tag;
    xbl = "xbl-" + tag;
    xsts = "xsts-" + tag;
    mcAccess = "mcat-" + tag;
    makerAccess = "mk-access-" + tag;
    makerLauncher = "mk-launcher-" + tag;
    makerRefresh = "mk-refresh-" + tag;
  }

  // Secrets of this world.
  std::string msAccess, msRefresh, code, xbl, xsts, mcAccess, makerAccess, makerLauncher, makerRefresh;
  std::string idToken;
  std::string name = "Steve_Official";
  std::string uuid = "0f0e0d0c0b0a49f8a7b6c5d4e3f20100";

  // Knobs.
  int xstsStatus = 200;
  std::string xstsBody;
  bool xstsHasHash = true;
  int profileStatus = 200;
  int entitlementStatus = 200;
  std::string entitlementItems = R"([{"name":"game_minecraft"}])";
  std::string graphBody = R"({"mail":"player@example.com"})";
  int graphStatus = 200;
  bool makerAccepts = true;
  std::string makerRefusal = R"({"status":false,"message":"bad"})";

  // Seen by the fakes.
  std::mutex mu;
  std::string challenge, authorizeRedirect, state, verifier, tokenRedirect, mskeySeen;
  std::string tokenError;  // why the token endpoint refused, when it did

  std::string Seen(std::string MicrosoftWorld::*f) {
    std::lock_guard lk(mu);
    return this->*f;
  }

  void Install(HttpServer& login, HttpServer& xbox, HttpServer& xstsSrv, HttpServer& mc, HttpServer& graph,
               HttpServer& maker) {
    login.Handle("GET", "/consumers/oauth2/v2.0/authorize", [this](const HttpRequest& r, HttpResponseWriter& w) {
      {
        std::lock_guard lk(mu);
        challenge = r.Query("code_challenge");
        authorizeRedirect = r.Query("redirect_uri");
        state = r.Query("state");
      }
      w.Header().Set("Location", r.Query("redirect_uri") + "?code=" + http::QueryEscape(code) +
                                     "&state=" + http::QueryEscape(r.Query("state")));
      w.WriteHeader(302);
    });
    login.Handle("POST", "/consumers/oauth2/v2.0/token", [this](const HttpRequest& r, HttpResponseWriter& w) {
      auto form = http::ParseQuery(r.body).value_or(http::Values{});
      std::lock_guard lk(mu);
      std::string why;
      if (form.Get("grant_type") == "authorization_code") {
        verifier = form.Get("code_verifier");
        tokenRedirect = form.Get("redirect_uri");
        if (velkapi::auth::microsoft::pkceChallengeS256(verifier) != challenge) why = "verifier does not match";
        else if (tokenRedirect != authorizeRedirect) why = "redirect_uri differs";
        else if (form.Get("code") != code) why = "unknown code";
      } else if (form.Get("grant_type") != "refresh_token" || form.Get("refresh_token") != msRefresh) {
        why = "bad refresh token";
      }
      w.Header().Set("Content-Type", "application/json");
      if (!why.empty()) {
        tokenError = why;
        w.WriteHeader(400);
        w.Write(R"({"error":"invalid_grant","error_description":")" + why + "\"}");
        return;
      }
      w.Write(R"({"token_type":"Bearer","scope":"XboxLive.signin offline_access","expires_in":3600,"access_token":")" +
              msAccess + R"(","refresh_token":")" + msRefresh + R"(","id_token":")" + idToken + "\"}");
    });
    login.Reply("GET", "/consumers/v2.0/.well-known/openid-configuration", 200,
                R"({"userinfo_endpoint":"https://graph.microsoft.com/oidc/userinfo"})");
    xbox.Handle("POST", "/user/authenticate", [this](const HttpRequest& r, HttpResponseWriter& w) {
      auto body = json::Value::parse(r.body, nullptr, false);
      if (body.is_discarded() || body["Properties"]["RpsTicket"] != "d=" + msAccess) {
        w.WriteHeader(401);
        return;
      }
      w.Write(R"({"Token":")" + xbl + R"(","DisplayClaims":{"xui":[{"uhs":"uhs-xbl"}]}})");
    });
    xstsSrv.Handle("POST", "/xsts/authorize", [this](const HttpRequest& r, HttpResponseWriter& w) {
      auto body = json::Value::parse(r.body, nullptr, false);
      if (xstsStatus != 200) {
        w.WriteHeader(xstsStatus);
        w.Write(xstsBody);
        return;
      }
      if (body.is_discarded() || body["Properties"]["UserTokens"][0] != xbl) {
        w.WriteHeader(401);
        return;
      }
      w.Write(R"({"Token":")" + xsts + R"(","DisplayClaims":{"xui":[)" + (xstsHasHash ? R"({"uhs":"uhs-xsts"})" : "") +
              "]}}");
    });
    mc.Handle("POST", "/authentication/login_with_xbox", [this](const HttpRequest& r, HttpResponseWriter& w) {
      auto body = json::Value::parse(r.body, nullptr, false);
      const std::string hash = xstsHasHash ? "uhs-xsts" : "uhs-xbl";
      if (body.is_discarded() || body["identityToken"] != "XBL3.0 x=" + hash + ";" + xsts) {
        w.WriteHeader(400);
        w.Write("bad identity token");
        return;
      }
      w.Write(R"({"access_token":")" + mcAccess + R"(","token_type":"Bearer","expires_in":86400})");
    });
    mc.Handle("GET", "/entitlements/mcstore", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") != "Bearer " + mcAccess) return w.WriteHeader(401);
      w.WriteHeader(entitlementStatus);
      w.Write(R"({"items":)" + entitlementItems + "}");
    });
    mc.Handle("GET", "/minecraft/profile", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") != "Bearer " + mcAccess) return w.WriteHeader(401);
      if (profileStatus != 200) {
        w.WriteHeader(profileStatus);
        w.Write(R"({"error":"NOT_FOUND","errorMessage":"The server has not found anything matching the request URI"})");
        return;
      }
      w.Write(R"({"id":")" + uuid + R"(","name":")" + name + R"(","skins":[],"capes":[]})");
    });
    graph.Handle("GET", "/v1.0/me", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") != "Bearer " + msAccess) return w.WriteHeader(401);
      w.WriteHeader(graphStatus);
      w.Write(graphBody);
    });
    maker.Handle("POST", "/user/auth", [this](const HttpRequest& r, HttpResponseWriter& w) {
      auto body = json::Value::parse(r.body, nullptr, false);
      w.Header().Set("Content-Type", "application/json");
      {
        std::lock_guard lk(mu);
        if (!body.is_discarded() && body.contains("mskey")) mskeySeen = body["mskey"].get<std::string>();
      }
      const bool viaMinecraft = !body.is_discarded() && body.value("mskey", "") == mcAccess;
      const bool viaPassword = !body.is_discarded() && body.value("password", "") == "secret-pass";
      if (!makerAccepts || !(viaMinecraft || viaPassword)) {
        w.Write(makerRefusal);
        return;
      }
      w.Write(R"({"status":true,"message":"ok","AccessToken":")" + makerAccess + R"(","LauncherToken":")" +
              makerLauncher + R"(","RefreshToken":")" + makerRefresh + "\"}");
    });
  }

  // Every secret of the world and of the sign-in, for scans of logs and
  // files.
  std::vector<std::string> Secrets() {
    std::lock_guard lk(mu);
    std::vector<std::string> s = {msAccess, msRefresh, code,          xbl,          xsts,
                                  mcAccess, makerAccess, makerLauncher, makerRefresh};
    if (!state.empty()) s.push_back(state);
    if (!verifier.empty()) s.push_back(verifier);
    if (!challenge.empty()) s.push_back(challenge);
    return s;
  }
};

}  // namespace kx::testing
