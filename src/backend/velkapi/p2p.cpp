#include "backend/velkapi/p2p.h"

#include <set>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/filechannel.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi {

namespace {

// Both spellings of every member; the snake_case one wins when it gives
// something.
struct P2PConnectParamsIn {
  std::string room_id, roomId, peer_id, peerId;
  std::uint64_t target_user_id = 0, targetUserId = 0;
  std::string target_peer_id, targetPeerId, host_peer_id, hostPeerId, friend_peer_id, friendPeerId;
  std::string signaling_url, signalingUrl, token;
  std::int64_t timeout_ms = 0, timeoutMs = 0;
  std::vector<ICEServer> ice_servers, iceServers;
  std::string fallback;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = P2PConnectParamsIn;
    return fields(field("room_id", &P::room_id), field("roomId", &P::roomId), field("peer_id", &P::peer_id),
                  field("peerId", &P::peerId), field("target_user_id", &P::target_user_id),
                  field("targetUserId", &P::targetUserId), field("target_peer_id", &P::target_peer_id),
                  field("targetPeerId", &P::targetPeerId), field("host_peer_id", &P::host_peer_id),
                  field("hostPeerId", &P::hostPeerId), field("friend_peer_id", &P::friend_peer_id),
                  field("friendPeerId", &P::friendPeerId), field("signaling_url", &P::signaling_url),
                  field("signalingUrl", &P::signalingUrl), field("token", &P::token),
                  field("timeout_ms", &P::timeout_ms), field("timeoutMs", &P::timeoutMs),
                  field("ice_servers", &P::ice_servers), field("iceServers", &P::iceServers),
                  field("fallback", &P::fallback));
  }
};

struct P2PConnectRequestedEventIn {
  std::string room_id, roomId, session_id, sessionId;
  std::uint64_t friend_user_id = 0, friendUserId = 0;
  std::string host_peer_id, hostPeerId, friend_peer_id, friendPeerId;
  std::int64_t expires_at = 0, expiresAt = 0;
  std::string token, signaling_url, signalingUrl;
  std::int64_t timeout_ms = 0, timeoutMs = 0;
  std::vector<ICEServer> ice_servers, iceServers;
  std::optional<P2PConnectParams> p2p;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = P2PConnectRequestedEventIn;
    return fields(field("room_id", &E::room_id), field("roomId", &E::roomId), field("session_id", &E::session_id),
                  field("sessionId", &E::sessionId), field("friend_user_id", &E::friend_user_id),
                  field("friendUserId", &E::friendUserId), field("host_peer_id", &E::host_peer_id),
                  field("hostPeerId", &E::hostPeerId), field("friend_peer_id", &E::friend_peer_id),
                  field("friendPeerId", &E::friendPeerId), field("expires_at", &E::expires_at),
                  field("expiresAt", &E::expiresAt), field("token", &E::token),
                  field("signaling_url", &E::signaling_url), field("signalingUrl", &E::signalingUrl),
                  field("timeout_ms", &E::timeout_ms), field("timeoutMs", &E::timeoutMs),
                  field("ice_servers", &E::ice_servers), field("iceServers", &E::iceServers),
                  field("p2p", &E::p2p));
  }
};

template <class T>
T firstNonZero(T a, T b) {
  return a != 0 ? a : b;
}
std::int64_t firstPositive(std::int64_t a, std::int64_t b) { return a > 0 ? a : (b > 0 ? b : 0); }
template <class T>
const std::vector<T>& firstNonEmpty(const std::vector<T>& a, const std::vector<T>& b) {
  return a.empty() ? b : a;
}

// Decodes an In record from the reader. usable is false for a null and
// for a value that does not fit, which leave the target as it was.
template <class In>
Status readIn(json::Reader& r, In& in, bool& usable) {
  const bool isNull = r.Peek() == json::Reader::Kind::Null;
  const bool hadTypeError = r.firstTypeError().has_value();
  KX_CHECK(json::Decode(r, in));
  usable = !isNull && (hadTypeError || !r.firstTypeError());
  return Ok();
}

// The launcher token that replaces rejected, or "" when none could be had.
std::string refreshLauncherTokenForP2P(const Client& c, std::string_view rejected) {
  return auth::microsoft::RenewLauncherToken(Context::Background(), c.base(), rejected).value_or("");
}

struct EmptyObject {
  static constexpr auto json_fields() { return std::tuple<>(); }
};

Result<ConnectPlayInResponse> connectToFriendPlayInOnce(const Client& c, const Context& ctx, std::string_view token,
                                                        const std::string& path) {
  auto reply = KX_TRY(DoVelkAPIJSON<ConnectPlayInResponse>(ctx, &c, strings::TrimSpace(token), "POST", path, EmptyObject{}));
  if (reply.status) return reply;
  std::string msg = strings::TrimSpace(reply.message);
  if (msg.empty()) msg = strings::TrimSpace(reply.error);
  if (msg.empty()) msg = "playin connect failed";
  if (strings::Contains(strings::ToLower(msg), "invalid token")) return Fail(ErrInvalidToken());
  return Fail(Error(msg));
}

}  // namespace

std::string nonEmptyString(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (auto s = strings::TrimSpace(t); !s.empty()) return s;
  return {};
}

std::vector<ICEServer> NormalizeICEServers(const std::vector<ICEServer>& servers) {
  std::set<std::string> seen;
  std::vector<ICEServer> out;
  for (const auto& s : servers) {
    ICEServer n;
    n.username = strings::TrimSpace(s.username);
    n.credential = strings::TrimSpace(s.credential);
    for (const auto& u : s.urls) {
      std::string url = strings::TrimSpace(u);
      if (url.empty() || !seen.insert(strings::ToLower(url)).second) continue;
      n.urls.push_back(std::move(url));
    }
    if (!n.urls.empty()) out.push_back(std::move(n));
  }
  return out;
}

Result<ConnectPlayInResponse> Client::ConnectToFriendPlayIn(const Context& ctx, std::string_view token,
                                                            std::uint64_t hostUserID) const {
  if (hostUserID == 0) return Fail(Error("empty host user id"));
  const std::string path = "/api/playin/" + std::to_string(hostUserID) + "/connect";
  auto first = connectToFriendPlayInOnce(*this, ctx, token, path);
  if (first || !Is(first.error(), ErrInvalidToken())) return first;
  std::string fresh = refreshLauncherTokenForP2P(*this, token);
  if (fresh.empty()) return first;
  return connectToFriendPlayInOnce(*this, ctx, fresh, path);
}

}  // namespace kx::velkapi

namespace kx::json {

using velkapi::nonEmptyString;

Status Codec<velkapi::P2PConnectParams>::Decode(Reader& r, velkapi::P2PConnectParams& v) {
  velkapi::P2PConnectParamsIn in;
  bool usable = false;
  KX_CHECK(velkapi::readIn(r, in, usable));
  if (!usable) return Ok();
  v.room_id = nonEmptyString({in.room_id, in.roomId});
  v.peer_id = nonEmptyString({in.peer_id, in.peerId});
  v.target_user_id = velkapi::firstNonZero(in.target_user_id, in.targetUserId);
  v.target_peer_id = nonEmptyString({in.target_peer_id, in.targetPeerId});
  v.host_peer_id = nonEmptyString({in.host_peer_id, in.hostPeerId});
  v.friend_peer_id = nonEmptyString({in.friend_peer_id, in.friendPeerId});
  v.signaling_url = nonEmptyString({in.signaling_url, in.signalingUrl});
  v.token = strings::TrimSpace(in.token);
  v.timeout_ms = velkapi::firstPositive(in.timeout_ms, in.timeoutMs);
  v.ice_servers = velkapi::NormalizeICEServers(velkapi::firstNonEmpty(in.ice_servers, in.iceServers));
  v.fallback = strings::TrimSpace(in.fallback);
  return Ok();
}

Status Codec<velkapi::P2PConnectRequestedEvent>::Decode(Reader& r, velkapi::P2PConnectRequestedEvent& v) {
  velkapi::P2PConnectRequestedEventIn in;
  bool usable = false;
  KX_CHECK(velkapi::readIn(r, in, usable));
  if (!usable) return Ok();
  v.room_id = nonEmptyString({in.room_id, in.roomId});
  v.session_id = nonEmptyString({in.session_id, in.sessionId});
  v.friend_user_id = velkapi::firstNonZero(in.friend_user_id, in.friendUserId);
  v.host_peer_id = nonEmptyString({in.host_peer_id, in.hostPeerId});
  v.friend_peer_id = nonEmptyString({in.friend_peer_id, in.friendPeerId});
  v.expires_at = velkapi::firstNonZero(in.expires_at, in.expiresAt);
  v.token = strings::TrimSpace(in.token);
  v.signaling_url = nonEmptyString({in.signaling_url, in.signalingUrl});
  v.timeout_ms = velkapi::firstPositive(in.timeout_ms, in.timeoutMs);
  v.ice_servers = velkapi::firstNonEmpty(in.ice_servers, in.iceServers);
  // The nested rendezvous fills only what the event itself left open.
  if (const auto& p = in.p2p) {
    if (v.room_id.empty()) v.room_id = p->room_id;
    if (v.host_peer_id.empty()) v.host_peer_id = p->peer_id;
    if (v.friend_peer_id.empty()) v.friend_peer_id = p->target_peer_id;
    if (v.friend_user_id == 0) v.friend_user_id = p->target_user_id;
    if (v.signaling_url.empty()) v.signaling_url = p->signaling_url;
    if (v.token.empty()) v.token = p->token;
    if (v.timeout_ms <= 0) v.timeout_ms = p->timeout_ms;
    if (v.ice_servers.empty()) v.ice_servers = p->ice_servers;
  }
  v.ice_servers = velkapi::NormalizeICEServers(v.ice_servers);
  return Ok();
}

}  // namespace kx::json
