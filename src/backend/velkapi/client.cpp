/*
 * Builds clients whose base URL is ready to have a path appended, and recognises replies that
 * reject the token.
 */
#include "backend/velkapi/client.h"

#include "core/json.h"
#include "core/strings.h"

namespace kx::velkapi {

const Error& ErrInvalidToken() {
  static const Error& e = *new Error(Sentinel("velkapi: invalid token"));  // never destroyed: usable at exit
  return e;
}

bool isInvalidTokenBody(std::string_view body) {
  if (strings::Contains(strings::ToLower(body), "invalid token")) return true;
  struct Reply {
    bool status = false;
    std::string message;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("status", &Reply::status), field("message", &Reply::message));
    }
  } r;
  if (!json::Unmarshal(body, r)) return false;
  return !r.status && strings::Contains(strings::ToLower(r.message), "invalid token");
}

std::string trimBase(std::string_view base) {
  std::string b = strings::TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// BaseURL is a public field and can be set without NewClient, so it is trimmed again on each use.
std::string Client::base() const { return trimBase(BaseURL); }

Client NewClient(std::string_view baseURL) {
  Client c;
  c.BaseURL = trimBase(baseURL);
  c.HTTPClient = std::make_shared<http::Client>();
  c.HTTPClient->timeout = kClientTimeout;
  return c;
}

}  // namespace kx::velkapi
