#pragma once
// The root client of the maker's API server: the account's profile (with
// the process-wide profile cache), presence, shared worlds, connecting to
// a friend and the relay file channels. Callers make a fresh Client per use
// with the selected endpoint and pass the session's bearer token to every
// call; the record's own token fields are carried, never read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http/client.h"

namespace kx::velkapi {

// The server rejected the bearer token: "velkapi: invalid token". Returned
// bare; recognised with Is(), also when wrapped.
const Error& ErrInvalidToken();

// The reply body says the token was rejected: "invalid token" anywhere in
// it (any case), or a JSON {status false, message mentioning it}.
bool isInvalidTokenBody(std::string_view body);

inline constexpr std::chrono::seconds kClientTimeout{60};

struct YggdrasilProfile;
struct UserInfo;

struct Client {
  std::string BaseURL;
  // Profile fetch and presence calls; nullptr means the process default.
  std::shared_ptr<http::Client> HTTPClient;
  std::string AccessToken;
  std::string LauncherToken;
  std::string RefreshToken;

  // BaseURL trimmed of white space and every trailing "/".
  std::string base() const;

  // The account's profile reply through the process-wide cache
  // (profile.h): reduced to the own Yggdrasil profile, or read whole.
  Result<YggdrasilProfile> GetProfile(const Context& ctx, std::string_view token) const;
  Result<UserInfo> GetUserInfo(const Context& ctx, std::string_view token) const;
};

// Base URL trimmed, then every trailing "/" removed; an HTTP client with a
// 60 s time-out.
Client NewClient(std::string_view baseURL);

// White space, then every trailing "/", removed.
std::string trimBase(std::string_view base);

}  // namespace kx::velkapi
