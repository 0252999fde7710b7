#include "backend/velkapi/auth/velkapi/velkapi.h"

#include <cstdio>
#include <mutex>

#include "backend/addons/config/endpoint.h"
#include "core/context.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace kx::velkapi::auth::velkapi {

namespace {

std::mutex timingsMu;
Timings timings;

// Failures of these calls are printed for whoever watches the console. The
// texts come from the transport and the JSON reader: they hold the URL and
// the reason, never a header or a body, so no token reaches the line.
void printFailure(const Error& err) {
  std::string line = err.message();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct RegistrationBody {
  std::string email;
  std::string password;
  std::string username;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using B = RegistrationBody;
    return fields(field("email", &B::email), field("password", &B::password), field("username", &B::username));
  }
};

struct StandardLoginBody {
  std::string email;
  std::string password;
  std::string type = "standard";
  static constexpr auto json_fields() {
    using namespace kx::json;
    using B = StandardLoginBody;
    return fields(field("email", &B::email), field("password", &B::password), field("type", &B::type));
  }
};

struct MicrosoftLoginBody {
  std::string mskey;
  std::string type = "microsoft";
  std::string email;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using B = MicrosoftLoginBody;
    return fields(field("mskey", &B::mskey), field("type", &B::type), field("email", &B::email, omitempty));
  }
};

// One POST through a fresh client over the process's default transport.
// Build, send and read failures are printed and returned; the reply is
// returned whatever its status.
Result<http::Response> post(const std::string& url, const std::optional<std::string>& jsonBody,
                            std::string_view bearer) {
  // A URL that does not parse cannot become a request.
  if (auto u = http::ParseURL(url); !u) {
    printFailure(u.error());
    return Fail(u.error());
  }
  http::Request req(Context::Background(), "POST", url);
  if (jsonBody) {
    req.header.Set("Content-Type", "application/json");
    req.body = *jsonBody;
  }
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + std::string(bearer));
  req.max_body = kMaxReplyBytes;
  req.truncate_body = false;

  http::Client client;
  client.timeout = CurrentTimings().requestTimeout;
  auto resp = client.Do(req);
  if (!resp) {
    printFailure(resp.error());
    return Fail(resp.error());
  }
  return resp;
}

AuthResult networkError(const Error& err) {
  AuthResult r;
  r.Message = "Network error";
  r.Err = err;
  return r;
}

Result<RefreshResult> refresh(std::string_view base, std::string_view refreshToken, std::string_view path,
                              std::string_view what, bool launcher) {
  const std::string url = normalizeBaseURL(base) + std::string(path);
  const std::string bearer = strings::TrimSpace(refreshToken);
  auto resp = KX_TRY(post(url, std::nullopt, bearer));
  if (resp.status_code < 200 || resp.status_code > 299) {
    return Fail(Errorf("refresh %s http %d: %s", what, resp.status_code, resp.body));
  }
  RefreshTokenResponse reply;
  if (auto st = json::Unmarshal(resp.body, reply); !st) {
    printFailure(st.error());
    return Fail(st.error());
  }
  const std::optional<std::string>& token = launcher ? reply.LauncherToken : reply.AccessToken;
  if (!token) return Fail(Error("access token is nil"));
  return RefreshResult{reply.Status, *token, reply.RefreshToken};
}

}  // namespace

Timings CurrentTimings() {
  std::lock_guard lock(timingsMu);
  return timings;
}

Timings SetTimings(Timings t) {
  std::lock_guard lock(timingsMu);
  std::swap(timings, t);
  return t;
}

std::string normalizeBaseURL(std::string_view base) {
  std::string b = strings::TrimSpace(base);
  if (b.empty()) b = config::GetEndpoint();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

AuthResult RegisterAt(std::string_view base, std::string_view username, std::string_view email,
                      std::string_view password) {
  const std::string url = normalizeBaseURL(base) + "/user/registration";
  RegistrationBody body{std::string(email), std::string(password), std::string(username)};
  auto resp = post(url, json::Marshal(body), {});
  if (!resp) return networkError(resp.error());

  // The status code is not consulted: every reply carries its verdict.
  AuthResponse reply;
  if (auto st = json::Unmarshal(resp->body, reply); !st) {
    printFailure(st.error());
    AuthResult r;
    r.Message = "JSON error";
    r.Err = st.error();
    return r;
  }
  return AuthResult{reply.Status, reply.Message, reply.AccessToken, reply.LauncherToken, reply.RefreshToken,
                    std::nullopt};
}

AuthResult LoginAt(std::string_view base, std::string_view email, std::string_view password,
                   std::string_view mskey) {
  const std::string url = normalizeBaseURL(base) + "/user/auth";
  std::string body;
  if (!mskey.empty()) {
    MicrosoftLoginBody b;
    b.mskey = strings::TrimSpace(mskey);
    b.email = strings::TrimSpace(email);
    body = json::Marshal(b);
  } else {
    StandardLoginBody b;
    b.email = std::string(email);
    b.password = std::string(password);
    body = json::Marshal(b);
  }
  auto resp = post(url, body, {});
  if (!resp) return networkError(resp.error());

  AuthResponse reply;
  if (auto st = json::Unmarshal(resp->body, reply); !st) {
    printFailure(st.error());
    AuthResult r;
    r.Message = "JSON error: " + resp->body;
    r.Err = st.error();
    return r;
  }
  if (!reply.Status) {
    AuthResult r;
    r.Message = reply.Message + " | raw=" + resp->body;
    return r;
  }
  return AuthResult{true, reply.Message, reply.AccessToken, reply.LauncherToken, reply.RefreshToken, std::nullopt};
}

Result<RefreshResult> RefreshLauncherTokenAt(std::string_view base, std::string_view refreshToken) {
  return refresh(base, refreshToken, "/user/refresh/launcher", "launcher", true);
}

Result<RefreshResult> RefreshAccessTokenAt(std::string_view base, std::string_view refreshToken) {
  return refresh(base, refreshToken, "/user/refresh/access", "access", false);
}

}  // namespace kx::velkapi::auth::velkapi
