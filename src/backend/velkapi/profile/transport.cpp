#include "backend/velkapi/profile/transport.h"

#include <mutex>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/profile/client_headers.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"
#include "platform/http/errors.h"

namespace kx::velkapi::profile {

namespace {

std::mutex timingsMu;
Timings timings;

const Clock& clockOf(const Timings& t) { return t.clock ? *t.clock : SystemClock(); }

bool is2xx(int status) { return status >= 200 && status <= 299; }
bool isRejectedToken(int status) { return status == 401 || status == 403; }
bool isTransientHTTPStatus(int status) { return status == 502 || status == 503 || status == 504; }

// One exchange's outcome as the tries and the refresh judge it: the status
// (0 without a reply), the reply bytes and the failure, if any.
struct Try {
  int status = 0;
  std::string raw;
  std::optional<Error> err;
  bool ok() const { return !err; }
};

Try failed(int status, std::string raw, Error err) { return Try{status, std::move(raw), std::move(err)}; }

// A reused connection the server had already given up on; Go's transport
// reports it with this text, and one fresh connection settles it.
bool isIdleChannelFailure(const Error& err) {
  return strings::Contains(strings::ToLower(err.message()), "unsolicited response received on idle http channel");
}

std::shared_ptr<http::Transport> freshConnectionTransport() {
  http::CurlOptions o;
  o.max_idle = 0;
  return std::make_shared<http::CurlTransport>(o);
}

// Sends req through a new client; a send that met a dead idle connection
// is sent once more over a connection of its own.
Result<http::Response> send(http::Request& req, std::chrono::nanoseconds timeout, bool resendIdle) {
  http::Client client;
  client.timeout = timeout;
  auto resp = client.Do(req);
  if (!resp && resendIdle && isIdleChannelFailure(resp.error())) {
    http::Client fresh;
    fresh.timeout = timeout;
    fresh.transport = freshConnectionTransport();
    resp = fresh.Do(req);
  }
  return resp;
}

Try doVelkAPIOnce(const Context& ctx, std::string_view method, const std::string& url, std::string_view token,
                  const std::optional<std::string>& body, const ReplyDecoder& decode) {
  const Timings t = CurrentTimings();
  http::Request req(ctx, std::string(method), url);
  req.header.Set("Accept", "application/json");
  if (!strings::TrimSpaceView(token).empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  setClientHeaders(req.header, clockOf(t).Now());
  req.max_body = kMaxReplyBytes;
  req.truncate_body = true;

  auto resp = send(req, t.tryTimeout, true);
  if (!resp) return failed(0, {}, resp.error());
  if (is2xx(resp->status_code)) {
    if (auto st = decode(resp->body); !st)
      return failed(resp->status_code, std::move(resp->body), Errorf("decode json: %w", st.error()));
    return Try{resp->status_code, std::move(resp->body), std::nullopt};
  }
  Error err = Errorf("%s %s http %d: %s", method, strings::TrimSpace(url), resp->status_code,
                     strings::TrimSpace(resp->body));
  return failed(resp->status_code, std::move(resp->body), std::move(err));
}

// Waits the pause before try n + 1; false when the context ended first.
bool pauseBeforeRetry(const Context& ctx, int n) {
  const Timings t = CurrentTimings();
  return static_cast<bool>(clockOf(t).Sleep(ctx, t.retryStep * n));
}

Try doVelkAPIWithRetry(const Context& ctx, std::string_view method, const std::string& url, std::string_view token,
                       const std::optional<std::string>& body, const ReplyDecoder& decode) {
  const int tries = method == "GET" ? 3 : 1;
  Try last;
  for (int n = 1; n <= tries; ++n) {
    last = doVelkAPIOnce(ctx, method, url, token, body, decode);
    if (last.ok()) return last;
    const bool transient = last.status == 0 || isTransientHTTPStatus(last.status);
    if (!transient || n == tries || ctx.Done()) return last;
    if (!pauseBeforeRetry(ctx, n)) return last;
  }
  return last;
}

Status checkVelkAPIStatus(const Try& t) {
  if (auto refusal = velkAPIStatusFalse(t.raw)) return Fail(Errorf("velkapi error: %s", *refusal));
  return Ok();
}

bool shouldRefreshToken(const Try& t, const auth::Session& s) {
  return isRejectedToken(t.status) && !strings::TrimSpaceView(s.RefreshToken).empty();
}

// The text a failed upload's reply gives, from the envelope alone or (for
// the profile shapes) also from a reply whose status is false.
using UploadErrorText = std::function<std::string(std::string_view raw)>;

std::string envelopeErrorText(std::string_view raw) {
  if (raw.empty()) return {};
  return velkAPIStatusFalse(raw).value_or("");
}

template <class Shape>
std::string shapeErrorText(std::string_view raw) {
  if (raw.empty()) return {};
  if (auto refusal = velkAPIStatusFalse(raw)) return *refusal;
  Shape s;
  if (!json::Unmarshal(raw, s) || s.status) return {};
  std::string m = strings::TrimSpace(s.message);
  return m.empty() ? strings::TrimSpace(s.error) : m;
}

Try doVelkAPIOnceMultipart(const Context& ctx, const std::string& url, std::string_view token,
                           std::string_view contentType, std::string_view body) {
  const Timings t = CurrentTimings();
  http::Request req(ctx, "POST", url);
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + strings::TrimSpace(token));
  req.header.Set("Content-Type", std::string(contentType));
  req.body = std::string(body);
  req.content_length = static_cast<std::int64_t>(body.size());
  setClientHeaders(req.header, clockOf(t).Now());
  req.max_body = kMaxReplyBytes;
  req.truncate_body = true;

  auto resp = send(req, t.uploadTimeout, false);
  if (!resp) return failed(0, {}, resp.error());
  if (is2xx(resp->status_code)) return Try{resp->status_code, std::move(resp->body), std::nullopt};
  Error err = Errorf("POST %s http %d: %s", strings::TrimSpace(url), resp->status_code,
                     strings::TrimSpace(resp->body));
  return failed(resp->status_code, std::move(resp->body), std::move(err));
}

// One upload with at most one refresh; the reply of the successful try.
Result<std::string> uploadWithRefresh(const Context& ctx, std::string_view path, std::string_view contentType,
                                      std::string_view body, const UploadErrorText& errorText) {
  if (body.empty()) return Fail(Error("empty multipart body"));
  const std::string base = KX_TRY(velkAPIBaseURL());
  const std::string url = base + normalizePath(path);
  BearerSession bs = KX_TRY(loadBearerSession());

  Try t = doVelkAPIOnceMultipart(ctx, url, bs.token, contentType, body);
  if (t.ok()) return std::move(t.raw);
  if (std::string text = errorText(t.raw); !text.empty()) return Fail(Errorf("velkapi error: %s", text));
  if (!shouldRefreshToken(t, bs.session)) return Fail(*t.err);
  auto token = refreshLauncherToken(&bs.session, base);
  if (!token) return Fail(*t.err);
  Try again = doVelkAPIOnceMultipart(ctx, url, *token, contentType, body);
  if (again.ok()) return std::move(again.raw);
  if (std::string text = errorText(again.raw); !text.empty()) return Fail(Errorf("velkapi error: %s", text));
  return Fail(*again.err);
}

// The reading of a successful profile upload: the members when status is
// true, the server's text otherwise.
template <class Shape>
Result<Shape> parseUploadReply(std::string_view raw) {
  Shape s;
  if (auto st = json::Unmarshal(raw, s); !st) return Fail(Errorf("decode json: %w", st.error()));
  if (auto refusal = velkAPIStatusFalse(raw)) return Fail(Errorf("velkapi error: %s", *refusal));
  if (s.status) return s;
  std::string text = strings::TrimSpace(s.message);
  if (text.empty()) text = strings::TrimSpace(s.error);
  if (text.empty()) text = "unknown error";
  return Fail(Errorf("velkapi error: %s", text));
}

Try doGETBytesOnce(const Context& ctx, const std::string& url, std::string_view token, std::int64_t cap,
                   std::string* contentType) {
  const Timings t = CurrentTimings();
  http::Request req(ctx, "GET", url);
  req.header.Set("Authorization", "Bearer " + strings::TrimSpace(token));
  setClientHeaders(req.header, clockOf(t).Now());
  req.max_body = cap;
  req.truncate_body = false;

  auto resp = send(req, t.downloadTimeout, false);
  if (!resp) {
    // A body over the cap or cut short must not pass for a whole one.
    if (Is(resp.error(), http::ErrBodyTooLarge()))
      return failed(0, {}, Errorf("GET %s: body longer than the cap of %d bytes: %w", url, cap, resp.error()));
    return failed(0, {}, resp.error());
  }
  if (!is2xx(resp->status_code)) return failed(resp->status_code, {}, Errorf("GET %s http %d", url, resp->status_code));
  *contentType = resp->header.Get("Content-Type");
  return Try{resp->status_code, std::move(resp->body), std::nullopt};
}

Try doGETBytesWithRetry(const Context& ctx, const std::string& url, std::string_view token, std::int64_t cap,
                        std::string* contentType) {
  Try last;
  for (int n = 1; n <= 3; ++n) {
    last = doGETBytesOnce(ctx, url, token, cap, contentType);
    if (last.ok() || !isTransientHTTPStatus(last.status) || n == 3) return last;
    if (!pauseBeforeRetry(ctx, n)) return last;
  }
  return last;
}

}  // namespace

Timings CurrentTimings() {
  std::lock_guard lk(timingsMu);
  return timings;
}

Timings SetTimings(Timings t) {
  std::lock_guard lk(timingsMu);
  std::swap(timings, t);
  return t;
}

Result<std::string> velkAPIBaseURL() {
  std::string base = strings::TrimSpace(config::GetEndpoint());
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail(Error("velkapi base url is empty"));
  return base;
}

std::string normalizePath(std::string_view path) {
  std::string p = strings::TrimSpace(path);
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

Result<BearerSession> loadBearerSession() {
  auto s = auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  BearerSession bs{std::move(*s), {}};
  for (const std::string* t : {&bs.session.LauncherAccessToken, &bs.session.LauncherToken, &bs.session.AccessToken}) {
    bs.token = strings::TrimSpace(*t);
    if (!bs.token.empty()) return bs;
  }
  return Fail(Error("empty launcher bearer token (not authorized)"));
}

Result<std::string> refreshLauncherToken(auth::Session* session, std::string_view base) {
  if (!session) return Fail(Error("nil session"));
  std::string rejected;
  for (const std::string* t : {&session->LauncherAccessToken, &session->LauncherToken, &session->AccessToken}) {
    rejected = strings::TrimSpace(*t);
    if (!rejected.empty()) break;
  }
  std::string token = KX_TRY(auth::microsoft::RenewLauncherToken(Context::Background(), base, rejected));
  session->LauncherToken = token;
  session->LauncherAccessToken = token;
  return token;
}

std::optional<std::string> velkAPIStatusFalse(std::string_view raw) {
  json::Value v;
  try {
    v = json::Value::parse(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  // Go reads the envelope's members by name without regard to case, the
  // exact name first; a member of the wrong type fails the whole read.
  auto member = [&](std::string_view key) -> const json::Value* {
    const json::Value* folded = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == key) return &it.value();
      if (!folded && strings::ASCIIEqualFold(it.key(), key)) folded = &it.value();
    }
    return folded;
  };
  const json::Value* status = member("status");
  const json::Value* ok = member("ok");
  const json::Value* message = member("message");
  const json::Value* error = member("error");
  auto fits = [](const json::Value* m, bool boolean) {
    return !m || m->is_null() || (boolean ? m->is_boolean() : m->is_string());
  };
  if (!fits(status, true) || !fits(ok, true) || !fits(message, false) || !fits(error, false)) return std::nullopt;
  bool refused = false;
  if (ok && ok->is_boolean()) refused = !ok->get<bool>();
  else if (status && status->is_boolean()) refused = !status->get<bool>();
  if (!refused) return std::nullopt;
  auto text = [](const json::Value* m) { return m && m->is_string() ? strings::TrimSpace(m->get<std::string>()) : ""; };
  std::string t = text(message);
  if (t.empty()) t = text(error);
  if (t.empty()) t = "unknown error";
  return t;
}

Status doVelkAPIJSON(const Context& ctx, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, const ReplyDecoder& decode) {
  const std::string base = KX_TRY(velkAPIBaseURL());
  const std::string url = base + normalizePath(path);
  BearerSession bs = KX_TRY(loadBearerSession());
  const std::optional<std::string> sent = method == "GET" ? std::nullopt : body;

  Try t = doVelkAPIWithRetry(ctx, method, url, bs.token, sent, decode);
  if (t.ok()) return checkVelkAPIStatus(t);
  if (!shouldRefreshToken(t, bs.session)) return Fail(*t.err);
  auto token = refreshLauncherToken(&bs.session, base);
  if (!token) return Fail(*t.err);
  Try again = doVelkAPIOnce(ctx, method, url, *token, sent, decode);
  if (!again.ok()) return Fail(*again.err);
  return checkVelkAPIStatus(again);
}

Status doPublicGET(const Context& ctx, std::string_view path, const ReplyDecoder& decode) {
  const std::string base = KX_TRY(velkAPIBaseURL());
  Try t = doVelkAPIOnce(ctx, "GET", base + normalizePath(path), "", std::nullopt, decode);
  if (!t.ok()) return Fail(*t.err);
  return checkVelkAPIStatus(t);
}

Result<SimpleStatusResult> doMultipartWithRefresh(const Context& ctx, std::string_view path,
                                                  std::string_view contentType, std::string_view body) {
  std::string raw = KX_TRY(uploadWithRefresh(ctx, path, contentType, body, shapeErrorText<SimpleStatusResponse>));
  auto r = KX_TRY(parseUploadReply<SimpleStatusResponse>(raw));
  return SimpleStatusResult{r.status, r.message, r.error};
}

Result<UploadAvatarResult> doMultipartAvatarWithRefresh(const Context& ctx, std::string_view path,
                                                        std::string_view contentType, std::string_view body) {
  std::string raw = KX_TRY(uploadWithRefresh(ctx, path, contentType, body, shapeErrorText<UploadAvatarResponse>));
  auto r = KX_TRY(parseUploadReply<UploadAvatarResponse>(raw));
  return UploadAvatarResult{r.status, r.avatar, r.message, r.error};
}

Status doMultipartJSON(const Context& ctx, std::string_view path, std::string_view contentType,
                       std::string_view body, const ReplyDecoder& decode) {
  std::string raw = KX_TRY(uploadWithRefresh(ctx, path, contentType, body, envelopeErrorText));
  if (auto st = decode(raw); !st) return Fail(Errorf("decode json: %w", st.error()));
  if (auto refusal = velkAPIStatusFalse(raw)) return Fail(Errorf("velkapi error: %s", *refusal));
  return Ok();
}

Result<Download> DoGETBytes(const Context& ctx, std::string_view path, std::int64_t cap) {
  const std::string base = KX_TRY(velkAPIBaseURL());
  const std::string url = base + normalizePath(path);
  BearerSession bs = KX_TRY(loadBearerSession());
  if (cap < 1) cap = kDefaultDownloadCap;

  Download d;
  Try t = doGETBytesWithRetry(ctx, url, bs.token, cap, &d.contentType);
  if (!t.ok() && shouldRefreshToken(t, bs.session)) {
    if (auto token = refreshLauncherToken(&bs.session, base)) t = doGETBytesWithRetry(ctx, url, *token, cap, &d.contentType);
  }
  if (!t.ok()) return Fail(*t.err);
  d.body = std::move(t.raw);
  return d;
}

Result<std::string> BaseURL() { return velkAPIBaseURL(); }

Result<std::string> Bearer() {
  auto bs = KX_TRY(loadBearerSession());
  return bs.token;
}

}  // namespace kx::velkapi::profile
