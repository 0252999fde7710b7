// Renaming the account and its game profile, checking a game name, and
// reading the game profile's skin.
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace kx::velkapi::profile {

namespace {

// Trims before escaping, so outer blanks never reach the query. The base must not carry a query of
// its own, as "?" is always added.
std::string nameCheckPath(std::string_view base, std::string_view username) {
  return std::string(base) + "?username=" + http::QueryEscape(strings::TrimSpace(username));
}

// The first non-blank of the reply's texts, else fallback.
std::string replyText(const YggSkinInfoResponse& r, std::string_view fallback) {
  std::string t = strings::TrimSpace(r.message);
  if (t.empty()) t = strings::TrimSpace(r.error);
  if (t.empty()) t = std::string(fallback);
  return t;
}

// Any HTTP status comes back as a reply for the caller to judge; only a request that got no
// response is an error.
struct SkinReply {
  int status = 0;
  std::string body;
};

// Only the two headers the skin endpoint needs: this request is not a call
// of the generic transport and carries none of its client headers.
Result<SkinReply> getSkinOnce(const Context& ctx, const std::string& url, std::string_view token) {
  http::Request req(ctx, "GET", url);
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + strings::TrimSpace(token));
  req.max_body = kMaxReplyBytes;
  req.truncate_body = true;
  http::Client client;
  // Read anew for each request, so the first try and the retry each get the full timeout.
  client.timeout = CurrentTimings().tryTimeout;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  return SkinReply{resp->status_code, std::move(resp->body)};
}

}  // namespace

// A successful rename goes through dropProfileCacheOnSuccess, as a cached profile would still show
// the old login.
Result<PatchLoginResponse> PatchLogin(const Context& ctx, std::string_view login) {
  PatchLoginRequest req{strings::TrimSpace(login)};
  return dropProfileCacheOnSuccess(DoJSON<PatchLoginResponse>(ctx, "PATCH", "/api/profile/login", req));
}

Result<PatchYggUsernameResponse> PatchYggUsername(const Context& ctx, std::string_view username) {
  PatchYggUsernameRequest req{strings::TrimSpace(username)};
  return dropProfileCacheOnSuccess(
      DoJSON<PatchYggUsernameResponse>(ctx, "PATCH", "/api/profile/ygg/username", req));
}

// Goes through DoJSON, whereas the public variant below uses DoPublicGET and another path. Neither
// changes anything, so the cached profile is left alone.
Result<YggUsernameCheckResponse> CheckYggUsername(const Context& ctx, std::string_view username) {
  return DoJSON<YggUsernameCheckResponse>(ctx, "GET", nameCheckPath("/api/profile/ygg/username/check", username));
}

Result<YggUsernameCheckResponse> CheckYggUsernamePublic(const Context& ctx, std::string_view username) {
  return DoPublicGET<YggUsernameCheckResponse>(ctx, nameCheckPath("/user/ygg/username/check", username));
}

// Does its own token handling: one request with the session's token and, on 401 or 403, at most
// one more with a renewed token. Without a refresh token the first reply is final.
Result<YggSkinInfoResponse> GetYggSkinInfo(const Context& ctx) {
  const std::string base = KX_TRY(velkAPIBaseURL());
  BearerSession bs = KX_TRY(loadBearerSession());
  const std::string url = base + std::string(kYggSkinPath);

  SkinReply reply = KX_TRY(getSkinOnce(ctx, url, bs.token));
  if ((reply.status == 401 || reply.status == 403) && !strings::TrimSpaceView(bs.session.RefreshToken).empty()) {
    // A failed refresh leaves the first reply standing.
    if (auto token = refreshLauncherToken(&bs.session, base)) reply = KX_TRY(getSkinOnce(ctx, url, *token));
  }

  // A body that does not decode is replaced by an empty record, so half-filled fields cannot leak
  // into the result and the HTTP status still picks the error.
  YggSkinInfoResponse r;
  if (!json::Unmarshal(reply.body, r)) r = YggSkinInfoResponse{};
  if (reply.status == 200) {
    // Status 200 alone is not success; the reply's own flag must be set too. With the flag false,
    // a blank message and the error "busy", the caller gets "velkapi error: busy".
    if (r.status) return r;
    return Fail(Errorf("velkapi error: %s", replyText(r, "unknown error")));
  }
  // A 404 is worded as a missing game profile unless the reply brings its own text.
  if (reply.status == 404) return Fail(Errorf("velkapi error: %s", replyText(r, "no yggdrasil profile")));
  return Fail(Errorf("GET %s http %d: %s", kYggSkinPath, reply.status, strings::TrimSpace(reply.body)));
}

}  // namespace kx::velkapi::profile
