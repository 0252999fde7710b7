/*
 * Turns a request plan into a URL, sends it with the account's token and sorts the answer into a
 * body or an error. doMultipart, and the JSON template in the header, fill a plan and hand it to
 * doRequestBytes, which picks the server, loads the token and makes one or two exchanges through
 * sendOnce. Paths of the publish protocol and pack logos go to an upload node, the rest to the API
 * server, while token refreshes go to the API server in both cases. The time limits are the state
 * kept here, guarded by a mutex; the chosen upload node is read through currentPublishOrigin and
 * PreparePublishOrigin.
 */
#include "backend/velkapi/modpacks/core.h"

#include <mutex>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/goformat.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/multipart.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

std::mutex timingsMu;
Timings timings;

// A path without a leading slash gets one, so "modpacks/x" and "/modpacks/x" are routed alike; a
// blank path becomes "/".
std::string normalizedPath(std::string_view path) {
  std::string p = TrimSpace(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

struct BearerSession {
  std::string token;
};

// The launcher token wins, and the access token serves only when the first is blank. With neither,
// the request fails here, before anything is sent.
Result<BearerSession> loadBearerSession() {
  auto s = auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  std::string token = TrimSpace(s->LauncherToken);
  if (token.empty()) token = TrimSpace(s->AccessToken);
  if (token.empty()) return Fail("empty launcher bearer token (not authorized)");
  return BearerSession{std::move(token)};
}

// 0 means the error carries no HTTP status, as with a failed connection or a refusal inside a 2xx
// reply.
int statusOf(const Error& err) {
  if (auto* h = As<HTTPError>(err)) return h->StatusCode;
  return 0;
}

}  // namespace

std::string HTTPError::Text() const {
  std::string body = TrimSpace(Body);
  if (body.empty()) return Sprintf("%s %s http %d", TrimSpace(Method), TrimSpace(URL), StatusCode);
  return Sprintf("%s %s http %d: %s", TrimSpace(Method), TrimSpace(URL), StatusCode, body);
}

Timings CurrentTimings() {
  std::lock_guard lk(timingsMu);
  return timings;
}

// Returns the limits that were in force, so a caller can put them back afterwards.
Timings SetTimings(Timings t) {
  std::lock_guard lk(timingsMu);
  return std::exchange(timings, t);
}

Result<std::string> velkAPIBaseURL() {
  // Trailing slashes go because the paths joined to this begin with one.
  std::string base(strings::TrimRight(TrimSpace(config::GetEndpoint()), "/"));
  if (base.empty()) return Fail("velkapi base url is empty");
  return base;
}

// The trailing slash is part of the test: "/modpacks/publish/x" matches, a bare
// "/modpacks/publish" does not.
bool isPublishAPIPath(std::string_view path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return false;
  return normalizedPath(p).starts_with("/modpacks/publish/");
}

bool isPublishLogoPath(std::string_view path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return false;
  const std::string full = normalizedPath(p);
  // One closing slash is ignored, so "/modpacks/x/logo/" counts as a logo path too.
  std::string_view n = strings::TrimSuffix(full, "/");
  return n.starts_with("/modpacks/") && n.ends_with("/logo");
}

bool usesPublishUploadOrigin(std::string_view path) { return isPublishAPIPath(path) || isPublishLogoPath(path); }

std::string publishUploadOrigin() {
  if (std::string o = currentPublishOrigin(); !o.empty()) return o;
  // The choice serves the whole process, so it runs on the background context and does not end
  // with the request that triggered it.
  if (auto o = PreparePublishOrigin(Context::Background())) return *o;
  // Reached when no node could be chosen: node 1 of the preferred zone is used unprobed. Nothing
  // is remembered in this case, so the next call probes again.
  return "https://" + uploadNodeHost(config::PreferredZone(), 1);
}

Result<RequestOrigin> requestOriginForEndpoint(std::string_view path) {
  // The API server's address is needed even for an upload path, since a rejected token is renewed
  // there.
  std::string base = KX_TRY(velkAPIBaseURL());
  if (!usesPublishUploadOrigin(path)) return RequestOrigin{base, base};
  std::string origin(strings::TrimRight(TrimSpace(publishUploadOrigin()), "/"));
  return RequestOrigin{std::move(base), std::move(origin)};
}

// With the defaults, a host such as n1.upload.<zone> gets 1500 seconds and other hosts 90. The
// test looks at the host name alone, so "upload." in a path changes nothing, and a URL that does
// not parse gets the shorter limit.
std::chrono::nanoseconds httpTimeoutForURL(std::string_view url) {
  const Timings t = CurrentTimings();
  auto u = http::ParseURL(url);
  if (!u) return t.request;
  if (strings::Contains(strings::ToLower(TrimSpace(u->Hostname())), "upload.")) return t.upload;
  return t.request;
}

bool looksLikeJSON(std::string_view body) {
  body = strings::TrimSpaceView(body);
  return !body.empty() && (body.front() == '{' || body.front() == '[');
}

namespace {
// The flags are optional so that an absent one can be told from false; an ordinary reply without
// them is not a refusal.
struct RefusalEnvelope {
  std::optional<bool> status, ok;
  std::string message, error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = RefusalEnvelope;
    return fields(field("status", &R::status), field("ok", &R::ok), field("message", &R::message),
                  field("error", &R::error));
  }
};
}  // namespace

std::optional<std::string> velkAPIStatusFalse(std::string_view body) {
  RefusalEnvelope env;
  if (!json::Unmarshal(body, env)) return std::nullopt;
  // "ok" decides when present and "status" is then ignored: ok=true with status=false passes,
  // while status=false alone is a refusal.
  const bool refused = env.ok ? !*env.ok : (env.status && !*env.status);
  if (!refused) return std::nullopt;
  if (auto m = TrimSpace(env.message); !m.empty()) return m;
  if (auto e = TrimSpace(env.error); !e.empty()) return e;
  return "unknown error";
}

namespace {

// One exchange with body lent to the request and handed back afterwards,
// so a chunk of a pack file is not copied once more per attempt.
Result<Reply> sendOnce(const Context& ctx, std::string_view method, std::string_view url, std::string_view token,
                       std::string& body, std::string_view contentType) {
  http::Request req(ctx, std::string(method), std::string(url));
  req.header.Set("Accept", "application/json, application/octet-stream");
  if (std::string t = TrimSpace(token); !t.empty()) req.header.Set("Authorization", "Bearer " + t);
  if (std::string ct = TrimSpace(contentType); !ct.empty() && !body.empty()) req.header.Set("Content-Type", ct);
  // The body is moved into the request and moved back right after the exchange, before any return,
  // because doRequestBytes may send the same body a second time.
  req.body = std::move(body);
  req.max_body = kMaxReplyBytes;
  req.truncate_body = false;
  http::Client client;
  client.timeout = httpTimeoutForURL(url);
  auto resp = client.Do(req);
  body = std::move(req.body);
  if (!resp) {
    if (Is(resp.error(), http::ErrBodyTooLarge()))
      return Fail(Errorf("%s %s: reply is larger than %d bytes: %w", std::string(method), TrimSpace(url),
                         kMaxReplyBytes, resp.error()));
    return Fail(resp.error());
  }
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    if (looksLikeJSON(resp->body)) {
      // A refusal inside a 2xx reply becomes a plain error without an HTTPError, so it does not
      // lead to a token refresh.
      if (auto msg = velkAPIStatusFalse(resp->body)) return Fail(Sprintf("velkapi error: %s", *msg));
    }
    return Reply{std::move(resp->body), resp->status_code};
  }
  auto detail = std::make_shared<HTTPError>(std::string(method), TrimSpace(url), resp->status_code,
                                            std::move(resp->body));
  // The text is built before the detail is moved into the error.
  std::string text = detail->Text();
  return Fail(Error(std::move(text), std::move(detail)));
}

}  // namespace

Result<Reply> doRequestOnce(const Context& ctx, std::string_view method, std::string_view url,
                            std::string_view token, const std::string& body, std::string_view contentType) {
  // The caller's body is const and sendOnce moves from its argument, so this entry point pays for
  // one copy.
  std::string lent = body;
  return sendOnce(ctx, method, url, token, lent, contentType);
}

Result<std::string> refreshLauncherToken(std::string_view rejectedToken, std::string_view base) {
  // Runs on the background context, so cancelling the request does not cut off a renewal under
  // way.
  return auth::microsoft::RenewLauncherToken(Context::Background(), base, rejectedToken);
}

Result<std::string> doRequestBytes(const Context& ctx, const RequestPlan& plan) {
  RequestPlan own = plan;
  return doRequestBytes(ctx, std::move(own));
}

Result<std::string> doRequestBytes(const Context& ctxIn, RequestPlan&& plan) {
  // A session's pinned node is used as it is: asking for the remembered
  // origin first would probe every node again whenever none is remembered.
  RequestOrigin ro;
  if (!plan.uploadOrigin.empty() && usesPublishUploadOrigin(plan.path)) {
    ro.base = KX_TRY(velkAPIBaseURL());
    ro.origin = std::string(strings::TrimRight(plan.uploadOrigin, "/"));
  } else {
    ro = KX_TRY(requestOriginForEndpoint(plan.path));
  }
  http::URL u = KX_TRY(http::ParseURL(ro.origin));
  std::string prefix(strings::TrimRight(u.EscapedPath(), "/"));
  const std::string path = normalizedPath(plan.path);
  // The path arrives escaped; keeping both forms stops the URL from
  // escaping it again.
  auto unescaped = http::PathUnescape(prefix + path);
  // For the path "/modpacks/a%2Fb" path holds "/modpacks/a/b" and raw_path keeps "%2F", so the id
  // stays one segment. If unescaping fails, path takes the escaped text.
  u.path = unescaped ? *unescaped : prefix + path;
  u.raw_path = prefix + path;
  if (plan.query && !plan.query->empty()) u.raw_query = plan.query->Encode();
  const std::string url = u.String();

  std::string token;
  if (plan.authenticated) token = KX_TRY(loadBearerSession()).token;
  const Context& ctx = ctxIn;

  auto first = sendOnce(ctx, plan.method, url, token, plan.body, plan.contentType);
  if (first) return std::move(first->body);
  const int status = statusOf(first.error());
  // Only 401 and 403 on an authenticated request lead to a second attempt; other failures return
  // at once.
  if (!plan.authenticated || (status != 401 && status != 403)) return Fail(first.error());
  auto fresh = refreshLauncherToken(token, ro.base);
  // When the renewal fails the caller gets the server's original rejection, whose status
  // As<HTTPError> can still read.
  if (!fresh) return Fail(first.error());
  // The second attempt has a full time limit of its own, and its error is final: there is no
  // third.
  auto second = sendOnce(ctx, plan.method, url, *fresh, plan.body, plan.contentType);
  if (!second) return Fail(second.error());
  return std::move(second->body);
}

Result<std::string> doMultipart(const Context& ctx, bool authenticated, std::string path,
                                const std::map<std::string, std::string>& fields, const MultipartFile& file,
                                std::string uploadOrigin) {
  RequestPlan plan;
  plan.authenticated = authenticated;
  plan.method = "POST";
  plan.path = std::move(path);
  plan.uploadOrigin = std::move(uploadOrigin);
  // Room for the whole form up front: growing past a chunk of a pack file
  // would copy it into twice its size.
  size_t room = file.bytes.size() + 1024;
  // A chunk of 5,000,000 bytes with one field of 10 + 36 characters reserves 5,000,000 + 1,024 +
  // 302 = 5,001,326 bytes.
  for (const auto& [k, v] : fields) room += k.size() + v.size() + 256;
  plan.body.reserve(room);
  http::MultipartWriter mw(&plan.body);
  for (const auto& [k, v] : fields) {
    // Fields with a blank name or an empty value are left out of the form, not sent empty.
    if (TrimSpace(k).empty() || v.empty()) continue;
    KX_CHECK(mw.WriteField(k, v));
  }
  if (std::string field = TrimSpace(file.field); !field.empty()) {
    KX_CHECK(mw.CreateFormFile(field, TrimSpace(file.name)));
    KX_CHECK(mw.Write(file.bytes));
  }
  // Close writes the final boundary, so it must come before the plan is moved into the request;
  // the writer points at plan.body.
  KX_CHECK(mw.Close());
  plan.contentType = mw.FormDataContentType();
  return doRequestBytes(ctx, std::move(plan));
}

std::string pathSegment(std::string_view id) { return "/" + http::PathEscape(TrimSpace(id)); }

}  // namespace kx::velkapi::modpacks
