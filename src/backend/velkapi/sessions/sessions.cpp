#include "backend/velkapi/sessions/sessions.h"

#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::velkapi::sessions {

using strings::ToLower;
using strings::TrimSpace;

namespace {

// Both spellings of every key, as the server or a frame may send them;
// the rules of which wins are in the decoders below.
struct DirectIn {
  std::string ip, IP;
  std::int64_t port = 0, Port = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = DirectIn;
    // Exact matches win, so "ip" and "IP" each find their own field.
    return fields(field("ip", &D::ip), field("IP", &D::IP), field("port", &D::port), field("Port", &D::Port));
  }
};

struct FilesIn {
  std::string build_uuid, buildUuid, build_fingerprint, buildFingerprint;
  std::int64_t total_bytes = 0, totalBytes = 0;
  std::vector<FileDescriptor> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = FilesIn;
    return fields(field("build_uuid", &F::build_uuid), field("buildUuid", &F::buildUuid),
                  field("build_fingerprint", &F::build_fingerprint), field("buildFingerprint", &F::buildFingerprint),
                  field("total_bytes", &F::total_bytes), field("totalBytes", &F::totalBytes),
                  field("files", &F::files));
  }
};

struct P2PIn {
  std::string room_id, roomId, peer_id, peerId, target_peer_id, targetPeerId, signaling_url, signalingUrl;
  std::string token, usp_token, p2p_token, session_token, fallback;
  std::int64_t target_user_id = 0, targetUserId = 0, timeout_ms = 0, timeoutMs = 0;
  std::vector<ICEServer> ice_servers, iceServers;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = P2PIn;
    return fields(field("room_id", &P::room_id), field("roomId", &P::roomId), field("peer_id", &P::peer_id),
                  field("peerId", &P::peerId), field("target_user_id", &P::target_user_id),
                  field("targetUserId", &P::targetUserId), field("target_peer_id", &P::target_peer_id),
                  field("targetPeerId", &P::targetPeerId), field("signaling_url", &P::signaling_url),
                  field("signalingUrl", &P::signalingUrl), field("token", &P::token),
                  field("usp_token", &P::usp_token), field("p2p_token", &P::p2p_token),
                  field("session_token", &P::session_token), field("timeout_ms", &P::timeout_ms),
                  field("timeoutMs", &P::timeoutMs), field("ice_servers", &P::ice_servers),
                  field("iceServers", &P::iceServers), field("fallback", &P::fallback));
  }
};

struct ConnectIn {
  std::string session_id, sessionId, kind, status;
  std::vector<std::string> preferred_order, preferredOrder;
  std::optional<DirectEndpoint> direct;
  std::optional<P2PConnect> p2p;
  std::int64_t expires_at = 0, expiresAt = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ConnectIn;
    return fields(field("session_id", &C::session_id), field("sessionId", &C::sessionId), field("kind", &C::kind),
                  field("status", &C::status), field("preferred_order", &C::preferred_order),
                  field("preferredOrder", &C::preferredOrder), field("direct", &C::direct), field("p2p", &C::p2p),
                  field("expires_at", &C::expires_at), field("expiresAt", &C::expiresAt));
  }
};

struct SessionIn {
  std::string session_id, sessionId, kind, status, transport, host_peer_id, hostPeerId, peer_peer_id, peerPeerId;
  std::int64_t host_user_id = 0, hostUserId = 0, peer_user_id = 0, peerUserId = 0;
  std::int64_t connected_at = 0, connectedAt = 0, completed_at = 0, completedAt = 0;
  std::int64_t expires_at = 0, expiresAt = 0, created_at = 0, createdAt = 0, updated_at = 0, updatedAt = 0;
  std::vector<std::string> preferred_order, preferredOrder;
  std::optional<DirectEndpoint> direct;
  std::optional<FilesPayload> files;
  std::map<std::string, json::Value> meta;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SessionIn;
    return fields(
        field("session_id", &S::session_id), field("sessionId", &S::sessionId), field("kind", &S::kind),
        field("status", &S::status), field("transport", &S::transport), field("host_user_id", &S::host_user_id),
        field("hostUserId", &S::hostUserId), field("peer_user_id", &S::peer_user_id),
        field("peerUserId", &S::peerUserId), field("preferred_order", &S::preferred_order),
        field("preferredOrder", &S::preferredOrder), field("direct", &S::direct), field("files", &S::files),
        field("meta", &S::meta), field("host_peer_id", &S::host_peer_id), field("hostPeerId", &S::hostPeerId),
        field("peer_peer_id", &S::peer_peer_id), field("peerPeerId", &S::peerPeerId),
        field("connected_at", &S::connected_at), field("connectedAt", &S::connectedAt),
        field("completed_at", &S::completed_at), field("completedAt", &S::completedAt),
        field("expires_at", &S::expires_at), field("expiresAt", &S::expiresAt), field("created_at", &S::created_at),
        field("createdAt", &S::createdAt), field("updated_at", &S::updated_at), field("updatedAt", &S::updatedAt));
  }
};

std::int64_t nonZero(std::int64_t snake, std::int64_t camel) { return snake != 0 ? snake : camel; }
std::int64_t positiveOr(std::int64_t snake, std::int64_t camel) { return snake > 0 ? snake : camel; }
template <class T>
std::vector<T> nonEmptyList(std::vector<T> snake, std::vector<T> camel) {
  return snake.empty() ? std::move(camel) : std::move(snake);
}

// A null leaves the target as it was, as for any record.
template <class In>
Status readIn(json::Reader& r, In& in, bool& present) {
  present = r.Peek() != json::Reader::Kind::Null;
  return json::Decode(r, in);
}

}  // namespace

velkapi::Client Client::client() const { return velkapi::NewClient(TrimSpace(BaseURL)); }

Result<std::string> sessionPath(std::string_view sessionID, std::string_view suffix) {
  const std::string id = TrimSpace(sessionID);
  if (id.empty()) return Fail(Error("empty session_id"));
  // A "/", "?" or "#" inside an id must not change the request.
  return "/api/sessions/" + http::PathEscape(id) + std::string(suffix);
}

Result<CreateResponse> Client::Create(const Context& ctx, std::string_view token, const CreateRequest& req) const {
  const velkapi::Client c = client();
  return DoVelkAPIJSON<CreateResponse>(ctx, &c, token, "POST", "/api/sessions/create", req);
}

Result<JoinResponse> Client::Join(const Context& ctx, std::string_view token, std::string_view sessionID) const {
  const std::string path = KX_TRY(sessionPath(sessionID, "/join"));
  const velkapi::Client c = client();
  return DoVelkAPIJSON<JoinResponse>(ctx, &c, token, "POST", path, JoinRequest{});
}

Result<ReportResponse> Client::Report(const Context& ctx, std::string_view token, std::string_view sessionID,
                                      std::string_view status, std::string_view transport,
                                      std::string_view reason) const {
  const std::string path = KX_TRY(sessionPath(sessionID, "/report"));
  const velkapi::Client c = client();
  ReportRequest req{std::string(status), std::string(transport), std::string(reason)};
  return DoVelkAPIJSON<ReportResponse>(ctx, &c, token, "POST", path, req);
}

std::vector<std::string> NormalizePreferredOrder(const std::vector<std::string>& order, bool hasDirect) {
  std::vector<std::string> out;
  for (const auto& e : order) {
    std::string v = ToLower(TrimSpace(e));
    if ((v == "direct" || v == "webrtc") && std::find(out.begin(), out.end(), v) == out.end())
      out.push_back(std::move(v));
  }
  if (!out.empty()) return out;
  if (hasDirect) return {"direct", "webrtc"};
  return {"webrtc"};
}

std::vector<FileDescriptor> FromVelkAPIFileDescriptors(const std::vector<velkapi::FileDescriptor>& files) {
  std::vector<FileDescriptor> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back({TrimSpace(f.path), f.size, TrimSpace(f.sha256)});
  return out;
}

}  // namespace kx::velkapi::sessions

namespace kx::json {

namespace vs = velkapi::sessions;
using velkapi::nonEmptyString;

#define KX_SESSIONS_ENCODE(T) \
  void Codec<vs::T>::Encode(Writer& w, const vs::T& v) { json::Encode(w, static_cast<const vs::T##Data&>(v)); }
KX_SESSIONS_ENCODE(DirectEndpoint)
KX_SESSIONS_ENCODE(FilesPayload)
KX_SESSIONS_ENCODE(P2PConnect)
KX_SESSIONS_ENCODE(ConnectInfo)
KX_SESSIONS_ENCODE(Session)
#undef KX_SESSIONS_ENCODE

Status Codec<vs::DirectEndpoint>::Decode(Reader& r, vs::DirectEndpoint& v) {
  vs::DirectIn in;
  bool present = false;
  KX_CHECK(vs::readIn(r, in, present));
  if (!present) return Ok();
  v.ip = nonEmptyString({in.ip, in.IP});
  v.port = vs::positiveOr(in.port, in.Port);
  return Ok();
}

Status Codec<vs::FilesPayload>::Decode(Reader& r, vs::FilesPayload& v) {
  vs::FilesIn in;
  bool present = false;
  KX_CHECK(vs::readIn(r, in, present));
  if (!present) return Ok();
  v.build_uuid = nonEmptyString({in.build_uuid, in.buildUuid});
  v.build_fingerprint = nonEmptyString({in.build_fingerprint, in.buildFingerprint});
  v.total_bytes = vs::nonZero(in.total_bytes, in.totalBytes);
  v.files = std::move(in.files);
  return Ok();
}

Status Codec<vs::P2PConnect>::Decode(Reader& r, vs::P2PConnect& v) {
  vs::P2PIn in;
  bool present = false;
  KX_CHECK(vs::readIn(r, in, present));
  if (!present) return Ok();
  v.room_id = nonEmptyString({in.room_id, in.roomId});
  v.peer_id = nonEmptyString({in.peer_id, in.peerId});
  v.target_user_id = vs::nonZero(in.target_user_id, in.targetUserId);
  v.target_peer_id = nonEmptyString({in.target_peer_id, in.targetPeerId});
  v.signaling_url = nonEmptyString({in.signaling_url, in.signalingUrl});
  v.token = nonEmptyString({in.token, in.usp_token, in.p2p_token, in.session_token});
  v.timeout_ms = vs::positiveOr(in.timeout_ms, in.timeoutMs);
  v.ice_servers = velkapi::NormalizeICEServers(vs::nonEmptyList(std::move(in.ice_servers), std::move(in.iceServers)));
  v.fallback = strings::TrimSpace(in.fallback);
  return Ok();
}

Status Codec<vs::ConnectInfo>::Decode(Reader& r, vs::ConnectInfo& v) {
  vs::ConnectIn in;
  bool present = false;
  KX_CHECK(vs::readIn(r, in, present));
  if (!present) return Ok();
  v.session_id = nonEmptyString({in.session_id, in.sessionId});
  v.kind = strings::TrimSpace(in.kind);
  v.status = strings::TrimSpace(in.status);
  v.preferred_order = vs::nonEmptyList(std::move(in.preferred_order), std::move(in.preferredOrder));
  v.direct = std::move(in.direct);
  v.p2p = std::move(in.p2p);
  v.expires_at = vs::nonZero(in.expires_at, in.expiresAt);
  return Ok();
}

Status Codec<vs::Session>::Decode(Reader& r, vs::Session& v) {
  vs::SessionIn in;
  bool present = false;
  KX_CHECK(vs::readIn(r, in, present));
  if (!present) return Ok();
  v.session_id = nonEmptyString({in.session_id, in.sessionId});
  v.kind = strings::TrimSpace(in.kind);
  v.status = strings::TrimSpace(in.status);
  v.transport = strings::TrimSpace(in.transport);
  v.host_user_id = vs::nonZero(in.host_user_id, in.hostUserId);
  v.peer_user_id = vs::nonZero(in.peer_user_id, in.peerUserId);
  v.preferred_order = vs::nonEmptyList(std::move(in.preferred_order), std::move(in.preferredOrder));
  v.direct = std::move(in.direct);
  v.files = std::move(in.files);
  v.meta = std::move(in.meta);
  v.host_peer_id = nonEmptyString({in.host_peer_id, in.hostPeerId});
  v.peer_peer_id = nonEmptyString({in.peer_peer_id, in.peerPeerId});
  v.connected_at = vs::nonZero(in.connected_at, in.connectedAt);
  v.completed_at = vs::nonZero(in.completed_at, in.completedAt);
  v.expires_at = vs::nonZero(in.expires_at, in.expiresAt);
  v.created_at = vs::nonZero(in.created_at, in.createdAt);
  v.updated_at = vs::nonZero(in.updated_at, in.updatedAt);
  return Ok();
}

}  // namespace kx::json
