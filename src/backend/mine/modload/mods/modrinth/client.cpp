// The shared GET of Modrinth's API with its retries and token refresh, and
// the calls built on it.
#include <atomic>

#include "backend/mine/modload/mods/modrinth/api.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods::modrinth {

namespace {

// Counts the first try too, so there are at most three waits: 0.5, 1 and 2 seconds when the server
// names no time.
constexpr int kAttempts = 4;

// Null stands for the system clock. Atomic, so that SetClock may run while other threads are
// waiting out a retry.
std::atomic<const Clock*> backoffClock{nullptr};

const Clock& clock() {
  const Clock* c = backoffClock.load();
  return c ? *c : SystemClock();
}

// An answer with any HTTP status, errors included; a failed Result from doJSONOnce means that no
// usable reply arrived.
struct Reply {
  int status = 0;
  std::string statusText;
  std::string body;
  std::string retryAfter;
};

// One send without retries. The client is built once and shared by all calls; its 30 seconds hold
// for each send, so a call that retries can take longer.
Result<Reply> doJSONOnce(const Context& ctx, const std::string& url, const std::string& token) {
  static const http::Client client{.transport = nullptr, .timeout = std::chrono::seconds(30), .check_redirect = {}};
  http::Request req(ctx, "GET", url);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", std::string(kUserAgent));
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  req.max_body = kMaxReplyBody;
  auto resp = KX_TRY(client.Do(req));
  return Reply{resp.status_code, resp.status, std::move(resp.body), resp.header.Get("Retry-After")};
}

Error apiError(Reply r) {
  std::string body = strings::TrimSpace(r.body);
  if (body.size() > 500) body = body.substr(0, 500) + "...";
  std::string text = body.empty() ? Sprintf("modrinth api error: %s", r.statusText)
                                  : Sprintf("modrinth api error: %s: %s", r.statusText, body);
  auto d = std::make_shared<APIError>();
  d->StatusCode = r.status;
  d->StatusText = r.statusText;
  d->Body = std::move(r.body);
  return Error(std::move(text), std::move(d));
}

bool retryableStatus(int status) { return status == 429 || status >= 500; }

// Replies are judged by status. Errors without a status, such as a dropped connection, are retried
// unless the body was too large.
bool shouldRetryError(const Error& err) {
  if (auto* api = As<APIError>(err)) return retryableStatus(api->StatusCode);
  // The same oversized reply would come again.
  return !Is(err, http::ErrBodyTooLarge());
}

Status sleepBackoff(const Context& ctx, int attempt, std::string_view retryAfter) {
  return clock().Sleep(ctx, backoffFor(attempt, retryAfter));
}

// Escaping keeps a slash or question mark in an id from changing which address is called.
std::string trimmedPath(std::string_view id) { return http::PathEscape(strings::TrimSpace(id)); }

}  // namespace

// Gives 0 for errors that did not come from an HTTP reply, so callers can compare with 404
// directly.
int APIStatus(const Error& err) {
  auto* d = As<APIError>(err);
  return d ? d->StatusCode : 0;
}

// Returns the clock set before, so the caller can put it back. The pointer is not owned: the clock
// must outlive its use here.
const Clock* SetClock(const Clock* c) { return backoffClock.exchange(c); }

Duration backoffFor(int attempt, std::string_view retryAfter) {
  std::string ra = strings::TrimSpace(retryAfter);
  // Takes plain seconds only; a date falls through to the computed wait, and so does "0". Under
  // ten digits the number fits a 32-bit long, so stol cannot throw.
  if (!ra.empty() && ra.find_first_not_of("0123456789") == std::string::npos && ra.size() < 10) {
    long secs = std::stol(ra);
    // A server may ask for any wait; one call never sits longer than this.
    if (secs > 0) return std::min<Duration>(std::chrono::seconds(secs), kMaxRetryAfter);
  }
  // Doubles from half a second: attempts 0 to 4 give 0.5, 1, 2, 4 and 8 seconds, and later ones
  // stay at 8.
  Duration d = std::chrono::milliseconds(500) * (1 << std::min(attempt, 4));
  return std::min<Duration>(d, std::chrono::seconds(8));
}

// Every call below goes through here. decode sees only the body of a 2xx reply, and its failure is
// returned without another try; an empty decode means the status alone matters.
Status getJSON(const Context& ctx, std::string_view path, const http::Values* query,
               const std::function<Status(std::string_view body)>& decode) {
  std::string url = apiBaseURL() + "/" + std::string(strings::TrimLeft(path, "/"));
  if (query && !query->empty()) url += "?" + query->Encode();
  (void)KX_TRY(http::ParseURL(url));
  const bool proxy = IsProxyMode();
  std::string token;
  if (proxy) token = KX_TRY(loadLauncherToken());
  bool refreshed = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reply = doJSONOnce(ctx, url, token);
    if (!reply) {
      // A cancelled or expired context is reported as such, ahead of the transport error it
      // caused.
      if (auto e = ctx.Err()) return Fail(*e);
      if (!shouldRetryError(reply.error()) || attempt == kAttempts - 1) return Fail(reply.error());
      KX_CHECK(sleepBackoff(ctx, attempt, ""));
      continue;
    }
    // In proxy mode a 401 may mean a stale token, so it is renewed once per call and the request
    // sent again within the same attempt. If no new token comes, the 401 falls through and is
    // returned, as it is not a retryable status.
    if (reply->status == 401 && proxy && !refreshed) {
      refreshed = true;
      auto fresh = refreshLauncherToken(token);
      if (fresh && !strings::TrimSpace(*fresh).empty()) {
        token = strings::TrimSpace(*fresh);
        reply = KX_TRY(doJSONOnce(ctx, url, token));
      }
    }
    if (reply->status >= 200 && reply->status <= 299) {
      if (!decode) return Ok();
      KX_CHECK_WRAP(decode(reply->body), "parse modrinth response");
      return Ok();
    }
    // Copied out first, since the next line moves the reply away.
    std::string retryAfter = reply->retryAfter;
    Error err = apiError(std::move(*reply));
    auto* api = As<APIError>(err);
    if (!retryableStatus(api->StatusCode) || attempt == kAttempts - 1) return Fail(err);
    KX_CHECK(sleepBackoff(ctx, attempt, retryAfter));
  }
  return Fail("modrinth: no attempt made");  // the loop always returns
}

Result<Project> getProject(const Context& ctx, std::string_view idOrSlug) {
  Project p;
  KX_CHECK(getJSONInto(ctx, "/project/" + trimmedPath(idOrSlug), nullptr, p));
  return p;
}

Result<Version> getVersion(const Context& ctx, std::string_view id) {
  Version v;
  KX_CHECK(getJSONInto(ctx, "/version/" + trimmedPath(id), nullptr, v));
  return v;
}

Result<std::vector<Version>> listProjectVersions(const Context& ctx, std::string_view id, const Strings& loaders,
                                                 const Strings& gameVersions) {
  http::Values q;
  // The filters travel as JSON arrays in the query, such as ["fabric"]; an empty list is left out,
  // which asks for no filter.
  if (!loaders.empty()) q.Set("loaders", json::Marshal(loaders));
  if (!gameVersions.empty()) q.Set("game_versions", json::Marshal(gameVersions));
  q.Set("include_changelog", "false");
  std::vector<Version> out;
  KX_CHECK(getJSONInto(ctx, "/project/" + trimmedPath(id) + "/version", &q, out));
  return out;
}

Result<SearchResponse> searchProjects(const Context& ctx, const http::Values& query) {
  SearchResponse r;
  KX_CHECK(getJSONInto(ctx, "/search", &query, r));
  return r;
}

Result<std::vector<TeamMember>> getTeamMembers(const Context& ctx, std::string_view teamID) {
  std::vector<TeamMember> out;
  // Without an id there is no team to ask about: an empty list, not an error, and no request.
  if (strings::TrimSpace(teamID).empty()) return out;
  KX_CHECK(getJSONInto(ctx, "/team/" + trimmedPath(teamID) + "/members", nullptr, out));
  return out;
}

Result<ProjectDependenciesResponse> getProjectDependencies(const Context& ctx, std::string_view id) {
  ProjectDependenciesResponse r;
  KX_CHECK(getJSONInto(ctx, "/project/" + trimmedPath(id) + "/dependencies", nullptr, r));
  return r;
}

Result<Version> VersionByFileSHA1(const Context& ctx, std::string_view sha1) {
  std::string h = strings::ToLower(strings::TrimSpaceView(sha1));
  if (h.empty()) return Fail("empty sha1");
  Version v;
  KX_CHECK(getJSONInto(ctx, "/version_file/" + http::PathEscape(h), nullptr, v));
  return v;
}

}  // namespace kx::mine::modload::mods::modrinth
