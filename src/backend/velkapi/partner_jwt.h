#pragma once
// What the launcher token says about itself, to judge how long it still
// lives, and the record the partner service hands a token to the page in.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi {

struct PartnerJWTGetResponse {
  bool status = false;
  std::string token;
  std::int64_t expires_at = 0;
  std::string kid;
  std::string message;
  std::string error;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PartnerJWTGetResponse;
    return fields(field("status", &R::status), field("token", &R::token), field("expires_at", &R::expires_at),
                  field("kid", &R::kid), field("message", &R::message, omitempty),
                  field("error", &R::error, omitempty));
  }
};

struct JWTInfo {
  std::int64_t exp = 0;
  std::string kid;
};

// The expiry and key id of a JWT, read without checking its signature:
// for refreshing ahead of expiry only, never for deciding who may do what.
// Errors: "not a jwt", "jwt header: %w", "jwt claims: %w".
Result<JWTInfo> LauncherJWTInfo(std::string_view token);

}  // namespace kx::velkapi
