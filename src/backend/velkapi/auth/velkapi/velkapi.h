#pragma once
// The account endpoints of the maker's API server under "/user/":
// registration, login (e-mail and password, or a Minecraft services token)
// and the two token refreshes. Plain request-and-reply functions: they keep
// no state, never touch the stored session (their callers store what they
// return), send none of the generic transport's client headers, do not
// retry and cannot be cancelled by the caller.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::auth::velkapi {

// Reply of registration and login.
struct AuthResponse {
  bool Status = false;
  std::string Message;
  std::string AccessToken;
  std::string LauncherToken;
  std::string RefreshToken;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = AuthResponse;
    return fields(field("status", &R::Status), field("message", &R::Message),
                  field("AccessToken", &R::AccessToken), field("LauncherToken", &R::LauncherToken),
                  field("RefreshToken", &R::RefreshToken));
  }
};

// Reply of both refresh calls. An absent token member and a JSON null are
// the same: the optional stays empty.
struct RefreshTokenResponse {
  bool Status = false;
  std::string Message;
  std::optional<std::string> AccessToken;
  std::optional<std::string> LauncherToken;
  std::string RefreshToken;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = RefreshTokenResponse;
    return fields(field("status", &R::Status), field("message", &R::Message),
                  field("AccessToken", &R::AccessToken), field("LauncherToken", &R::LauncherToken),
                  field("RefreshToken", &R::RefreshToken));
  }
};

// Outcome of registration and login. A refusal is not a failure: Err is
// set only when the exchange itself failed (network, reply not JSON), and
// Message then carries the short description the page shows.
struct AuthResult {
  bool OK = false;
  std::string Message;
  std::string AccessToken;
  std::string LauncherToken;
  std::string RefreshToken;
  std::optional<Error> Err;
};

// Outcome of a refresh: the server's status flag, the new token and the
// new refresh token (empty when the server keeps the old one).
struct RefreshResult {
  bool OK = false;
  std::string Token;
  std::string RefreshToken;
};

// Limits of one call. The process uses the defaults; tests shrink them.
struct Timings {
  // The whole exchange: connecting, sending and reading the reply.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(25);
};
Timings CurrentTimings();
// Installs t and returns the previous timings.
Timings SetTimings(Timings t);

// Largest reply body read; a longer one fails the call as a read failure.
inline constexpr std::int64_t kMaxReplyBytes = std::int64_t{4} << 20;

// Blanks trimmed; empty becomes the selected API endpoint; every trailing
// "/" removed.
std::string normalizeBaseURL(std::string_view base);

// POST base + "/user/registration" with {email, password, username}.
AuthResult RegisterAt(std::string_view base, std::string_view username, std::string_view email,
                      std::string_view password);

// POST base + "/user/auth". A non-empty mskey (blanks count) logs in with
// the Minecraft services token and leaves the password out; an empty one
// logs in with e-mail and password.
AuthResult LoginAt(std::string_view base, std::string_view email, std::string_view password,
                   std::string_view mskey);

// POST base + "/user/refresh/launcher" with the refresh token as bearer.
// Token is the new launcher token.
Result<RefreshResult> RefreshLauncherTokenAt(std::string_view base, std::string_view refreshToken);

// POST base + "/user/refresh/access" with the refresh token as bearer.
// Token is the new access token.
Result<RefreshResult> RefreshAccessTokenAt(std::string_view base, std::string_view refreshToken);

}  // namespace kx::velkapi::auth::velkapi
