#include "backend/velkapi/playin.h"

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi {

namespace {

struct playInStatusResponse {
  bool status = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &playInStatusResponse::status));
  }
};

// One presence POST and the judgement of its reply; what names the call
// in its failures.
Status postPlayIn(const Client& c, const Context& ctx, std::string_view token, std::string_view path,
                  const std::optional<std::string>& body, std::string_view what) {
  http::Request req(ctx, "POST", c.base() + std::string(path));
  req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.header.Set("Authorization", "Bearer " + strings::TrimSpace(token));
  req.max_body = kPlayInReplyLimit;
  req.truncate_body = true;
  http::Client fallback;
  fallback.timeout = kPlayInFallbackTimeout;
  const http::Client& hc = c.HTTPClient ? *c.HTTPClient : fallback;
  auto resp = KX_TRY(hc.Do(req));

  if (resp.status_code >= 200 && resp.status_code <= 299) {
    // A 2xx body that is not the status record counts as success.
    auto reply = json::Parse<playInStatusResponse>(resp.body);
    if (!reply || reply->status) return Ok();
    if (isInvalidTokenBody(resp.body)) return Fail(ErrInvalidToken());
    return Fail(Errorf("playin %s failed: %s", what, resp.body));
  }
  if (resp.status_code == 401 || resp.status_code == 403 || isInvalidTokenBody(resp.body))
    return Fail(ErrInvalidToken());
  return Fail(Errorf("POST %s http %d: %s", path, resp.status_code, resp.body));
}

}  // namespace

Status Client::UpdatePlayIn(const Context& ctx, std::string_view token, PlayInUpdateRequest req) const {
  if (strings::TrimSpaceView(token).empty()) return Fail(Error("empty launcher token"));
  if (strings::TrimSpaceView(req.server_name).empty()) return Fail(Error("server_name is required"));
  if (strings::TrimSpaceView(req.version).empty()) return Fail(Error("version is required"));
  req.online_mod = strings::ToLower(strings::TrimSpace(req.online_mod));
  if (req.online_mod != "online" && req.online_mod != "velkapi" && req.online_mod != "offline")
    return Fail(Errorf("invalid online_mod: %q", req.online_mod));
  return postPlayIn(*this, ctx, token, "/api/playin/update", json::Marshal(req), "update");
}

Status Client::ClearPlayIn(const Context& ctx, std::string_view token) const {
  if (strings::TrimSpaceView(token).empty()) return Fail(Error("empty launcher token"));
  return postPlayIn(*this, ctx, token, "/api/playin/clear", std::nullopt, "clear");
}

}  // namespace kx::velkapi
