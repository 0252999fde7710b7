#include "backend/velkapi/friends/client.h"

#include "backend/velkapi/friends/ws.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"

namespace kx::velkapi::friends {

namespace {

// The status probe of a 2xx body: absent and false differ.
struct statusProbe {
  std::optional<bool> status;
  std::optional<bool> ok;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &statusProbe::status), field("ok", &statusProbe::ok),
                  field("message", &statusProbe::message), field("error", &statusProbe::error));
  }
};

// A reply passed on as its bytes once they are known to be one JSON value.
struct rawReply {
  std::string bytes;
};

template <class R>
Status decodeReply(std::string_view raw, R& out) {
  return json::Unmarshal(raw, out);
}
Status decodeReply(std::string_view raw, rawReply& out) {
  KX_TRY(json::Parse<json::Value>(raw));
  out.bytes = std::string(raw);
  return Ok();
}

// No body for GET or without a record.
template <class Body>
std::pair<std::string, bool> marshalBody(std::string_view method, const Body* body) {
  if (!body || method == "GET") return {{}, false};
  return {json::Marshal(*body), true};
}

struct noBody {
  static constexpr auto json_fields() { return json::fields(); }
};

template <class Reply, class Body = noBody>
Result<Reply> doVelkAPIJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const Body* body = nullptr) {
  const std::string base = KX_TRY(velkAPIBaseURL());
  const std::string url = base + normalizePath(path);
  BearerSession bs = KX_TRY(loadBearerSession());
  const auto [bytes, hasBody] = marshalBody(method, body);

  Exchange ex = doVelkAPIOnce(ctx, method, url, bs.bearer, bytes, hasBody);
  if (!ex.err && (ex.status == 401 || ex.status == 403) &&
      !strings::TrimSpaceView(bs.session.RefreshToken).empty()) {
    // A failed refresh leaves the first exchange's failure to report.
    if (auto token = refreshLauncherToken(&bs.session, base))
      ex = doVelkAPIOnce(ctx, method, url, *token, bytes, hasBody);
  }
  if (!ex.err) return Fail(ex.err.error());

  Reply reply;
  if (auto st = decodeReply(ex.raw, reply); !st) return Fail(Errorf("decode json: %w", st.error()));
  KX_TRY(checkVelkAPIStatus(ex.raw));
  return reply;
}

}  // namespace

std::string normalizePath(std::string_view path) {
  std::string p = strings::TrimSpace(path);
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

Exchange doVelkAPIOnce(const Context& ctx, std::string_view method, std::string_view url, std::string_view token,
                       std::string_view body, bool hasBody) {
  http::Client hc;
  hc.timeout = kExchangeTimeout;
  http::Request req(ctx, std::string(method), std::string(url));
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + std::string(token));
  if (hasBody) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::string(body);
  }
  req.max_body = kReplyLimit;
  req.truncate_body = true;
  auto resp = hc.Do(req);
  if (!resp) return {0, {}, Fail(resp.error())};
  Exchange ex{resp->status_code, std::move(resp->body), Ok()};
  if (ex.status < 200 || ex.status > 299)
    ex.err = Fail(Errorf("%s %s http %d: %s", method, strings::TrimSpace(url), ex.status, strings::TrimSpace(ex.raw)));
  return ex;
}

std::pair<std::string, bool> velkAPIStatusFalse(std::string_view raw) {
  auto probe = json::Parse<statusProbe>(raw);
  if (!probe) return {{}, false};
  const bool refused = probe->ok ? !*probe->ok : (probe->status && !*probe->status);
  if (!refused) return {{}, false};
  std::string msg = strings::TrimSpace(probe->message);
  if (msg.empty()) msg = strings::TrimSpace(probe->error);
  if (msg.empty()) msg = "unknown error";
  return {msg, true};
}

Status checkVelkAPIStatus(std::string_view raw) {
  if (auto [msg, refused] = velkAPIStatusFalse(raw); refused) return Fail(Errorf("velkapi error: %s", msg));
  return Ok();
}

Result<SearchResponse> Search(const Context& ctx, std::string_view query, std::int64_t limit) {
  SearchRequest req{strings::TrimSpace(query), limit};
  if (req.query.empty()) return SearchResponse{.status = true};
  return doVelkAPIJSON<SearchResponse>(ctx, "POST", "/api/friends/search", &req);
}

Result<SendRequestResponse> SendRequest(const Context& ctx, std::int64_t publicID) {
  SendRequestRequest req{publicID};
  return doVelkAPIJSON<SendRequestResponse>(ctx, "POST", "/api/friends/request", &req);
}

namespace {

Result<StatusOnlyResponse> requestAction(const Context& ctx, std::int64_t requestID, std::string_view path) {
  RequestActionRequest req{requestID};
  return doVelkAPIJSON<StatusOnlyResponse>(ctx, "POST", path, &req);
}

Result<GameInviteActionResponse> gameInviteAction(const Context& ctx, std::int64_t hostUserID,
                                                  std::string_view sessionID, std::string_view path) {
  GameInviteActionRequest req{hostUserID, strings::TrimSpace(sessionID)};
  return doVelkAPIJSON<GameInviteActionResponse>(ctx, "POST", path, &req);
}

}  // namespace

Result<StatusOnlyResponse> AcceptRequest(const Context& ctx, std::int64_t requestID) {
  return requestAction(ctx, requestID, "/api/friends/request/accept");
}

Result<StatusOnlyResponse> DeclineRequest(const Context& ctx, std::int64_t requestID) {
  return requestAction(ctx, requestID, "/api/friends/request/decline");
}

Result<StatusOnlyResponse> CancelRequest(const Context& ctx, std::int64_t requestID) {
  return requestAction(ctx, requestID, "/api/friends/request/cancel");
}

Result<InviteGameResponse> InviteGame(const Context& ctx, std::int64_t friendUserID, std::string_view sessionID) {
  InviteGameRequest req{friendUserID, strings::TrimSpace(sessionID)};
  return doVelkAPIJSON<InviteGameResponse>(ctx, "POST", "/api/friends/invite-game", &req);
}

Result<GameInviteActionResponse> AcceptGameInvite(const Context& ctx, std::int64_t hostUserID,
                                                  std::string_view sessionID) {
  return gameInviteAction(ctx, hostUserID, sessionID, "/api/friends/invite-game/accept");
}

Result<GameInviteActionResponse> DeclineGameInvite(const Context& ctx, std::int64_t hostUserID,
                                                   std::string_view sessionID) {
  return gameInviteAction(ctx, hostUserID, sessionID, "/api/friends/invite-game/decline");
}

Result<FriendsListResponse> ListFriends(const Context& ctx) {
  return doVelkAPIJSON<FriendsListResponse>(ctx, "GET", "/api/friends");
}

Result<std::string> ListFriendsRaw(const Context& ctx) {
  auto r = KX_TRY(doVelkAPIJSON<rawReply>(ctx, "GET", "/api/friends"));
  return std::move(r.bytes);
}

Result<std::string> GetRequestsRaw(const Context& ctx) {
  auto r = KX_TRY(doVelkAPIJSON<rawReply>(ctx, "GET", "/api/friends/requests"));
  return std::move(r.bytes);
}

}  // namespace kx::velkapi::friends
