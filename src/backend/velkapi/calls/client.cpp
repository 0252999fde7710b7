#include "backend/velkapi/calls/client.h"

#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "platform/http/url.h"

namespace kx::velkapi::calls {

namespace {

using profile::DoJSON;

// Bodies the operations build themselves; keys in alphabetical order.
struct ReasonBody {
  std::string reason;
  static constexpr auto json_fields() { return json::fields(json::field("reason", &ReasonBody::reason)); }
};
struct UserIDsBody {
  List<std::uint64_t> user_ids;
  static constexpr auto json_fields() { return json::fields(json::field("user_ids", &UserIDsBody::user_ids)); }
};
struct UserIDBody {
  std::uint64_t user_id = 0;
  static constexpr auto json_fields() { return json::fields(json::field("user_id", &UserIDBody::user_id)); }
};
struct TopologyBody {
  std::string reason;
  std::string topology;
  static constexpr auto json_fields() {
    return json::fields(json::field("reason", &TopologyBody::reason), json::field("topology", &TopologyBody::topology));
  }
};

template <class... Body>
Status statusOnly(const Context& ctx, const std::string& path, const Body&... body) {
  KX_CHECK(DoJSON<StatusResp>(ctx, "POST", path, body...));
  return Ok();
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string callPath(std::string_view callID, std::string_view suffix) {
  std::string p = "/api/calls/" + http::PathEscape(callID);
  p += suffix;
  return p;
}

std::string historyPath(std::uint64_t conversationID, std::int64_t before) {
  std::string p = "/api/calls/history";
  char sep = '?';
  if (conversationID != 0) {
    p += "?conversation_id=" + std::to_string(conversationID);
    sep = '&';
  }
  if (before > 0) {
    p += sep;
    p += "before=" + std::to_string(before);
  }
  return p;
}

Result<json::Raw> compactRaw(const json::Raw& raw) {
  if (raw.bytes.empty()) return raw;
  json::Raw checked;
  if (auto st = json::Unmarshal(raw.bytes, checked); !st)
    return Fail(Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", st.error()));
  json::Raw out;
  out.bytes.reserve(raw.bytes.size());
  bool inString = false, escaped = false;
  for (char c : raw.bytes) {
    if (inString) {
      out.bytes += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (isJSONSpace(c)) continue;
    if (c == '"') inString = true;
    out.bytes += c;
  }
  return out;
}

Result<CallResp> Create(const Context& ctx, const CreateReq& req) {
  return DoJSON<CallResp>(ctx, "POST", "/api/calls", req);
}

Result<CallResp> Accept(const Context& ctx, std::string_view callID, const AcceptReq& req) {
  return DoJSON<CallResp>(ctx, "POST", callPath(callID, "/accept"), req);
}

Result<CallResp> Join(const Context& ctx, std::string_view callID, const AcceptReq& req) {
  return DoJSON<CallResp>(ctx, "POST", callPath(callID, "/join"), req);
}

Status Decline(const Context& ctx, std::string_view callID) { return statusOnly(ctx, callPath(callID, "/decline")); }

Status Leave(const Context& ctx, std::string_view callID, const std::string& reason) {
  return statusOnly(ctx, callPath(callID, "/leave"), ReasonBody{reason});
}

Result<StatusResp> Heartbeat(const Context& ctx, std::string_view callID, const HeartbeatReq& req) {
  HeartbeatReq sent = req;
  sent.quality = KX_TRY(compactRaw(req.quality));
  return DoJSON<StatusResp>(ctx, "POST", callPath(callID, "/heartbeat"), sent);
}

Status Media(const Context& ctx, std::string_view callID, const MediaReq& req) {
  return statusOnly(ctx, callPath(callID, "/media"), req);
}

Result<CallResp> Get(const Context& ctx, std::string_view callID) {
  return DoJSON<CallResp>(ctx, "GET", callPath(callID));
}

Result<ICEResp> ICE(const Context& ctx, std::string_view callID) {
  return DoJSON<ICEResp>(ctx, "GET", callPath(callID, "/ice"));
}

Result<ActiveResp> Active(const Context& ctx) { return DoJSON<ActiveResp>(ctx, "GET", "/api/calls/active"); }

Result<HistoryResp> History(const Context& ctx, std::uint64_t conversationID, std::int64_t before) {
  return DoJSON<HistoryResp>(ctx, "GET", historyPath(conversationID, before));
}

Status Invite(const Context& ctx, std::string_view callID, const List<std::uint64_t>& userIDs) {
  return statusOnly(ctx, callPath(callID, "/invite"), UserIDsBody{userIDs});
}

Status Kick(const Context& ctx, std::string_view callID, std::uint64_t userID) {
  return statusOnly(ctx, callPath(callID, "/kick"), UserIDBody{userID});
}

Status RequestTopology(const Context& ctx, std::string_view callID, const std::string& topology,
                       const std::string& reason) {
  return statusOnly(ctx, callPath(callID, "/topology"), TopologyBody{reason, topology});
}

Result<json::Raw> WatchGet(const Context& ctx, std::string_view callID) {
  return DoJSON<json::Raw>(ctx, "GET", callPath(callID, "/watch"));
}

Result<json::Raw> WatchPost(const Context& ctx, std::string_view callID, const json::Raw& state) {
  auto body = KX_TRY(compactRaw(state));
  return DoJSON<json::Raw>(ctx, "POST", callPath(callID, "/watch"), body);
}

}  // namespace kx::velkapi::calls
