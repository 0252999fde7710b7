#pragma once
// The calls API of the maker's server ("/api/calls"): its records, one
// function per operation and the uplink probe. Stateless: every call goes
// through the generic transport (base URL, headers, bearer, retries of
// reads, one token refresh, reply envelope) with the caller's context,
// and returns what the transport gives, unwrapped.
//
// Records keep the server's keys and order. The back end reads none of
// their fields except the id of a created call; they pass to the page as
// they came. Flags that may be absent are optionals so that an absent one
// stays absent while a present false is written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/velkapi/messenger/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::calls {

template <class T>
using List = std::optional<std::vector<T>>;
using Flag = std::optional<bool>;

struct Participant : messenger::UserCard {
  std::string device_id;
  std::string peer_id;
  std::string status;
  std::string transport;
  bool audio = false;
  bool video = false;
  bool screen = false;
  bool muted = false;
  bool deafened = false;
  std::string tier;
  std::int64_t joined_at = 0;
  std::string quality;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = Participant;
    return std::tuple_cat(
        card_fields<P>(),
        fields(field("device_id", &P::device_id, omitempty), field("peer_id", &P::peer_id),
               field("status", &P::status), field("transport", &P::transport), field("audio", &P::audio),
               field("video", &P::video), field("screen", &P::screen), field("muted", &P::muted),
               field("deafened", &P::deafened), field("tier", &P::tier),
               field("joined_at", &P::joined_at, omitempty), field("quality", &P::quality, omitempty)));
  }
};

struct Call {
  std::string id;
  std::int64_t kind = 0;
  std::uint64_t conversation_id = 0;
  std::uint64_t initiator_user_id = 0;
  std::string status;
  std::string topology;
  std::uint64_t host_user_id = 0;
  std::uint64_t relay_node_id = 0;
  std::int64_t media_flags = 0;
  std::int64_t started_at = 0;
  std::int64_t answered_at = 0;
  std::int64_t ended_at = 0;
  std::string end_reason;
  List<Participant> participants;
  std::int64_t version = 0;
  bool capture = false;
  bool sfu_only = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = Call;
    return fields(field("id", &C::id), field("kind", &C::kind), field("conversation_id", &C::conversation_id),
                  field("initiator_user_id", &C::initiator_user_id), field("status", &C::status),
                  field("topology", &C::topology), field("host_user_id", &C::host_user_id, omitempty),
                  field("relay_node_id", &C::relay_node_id, omitempty), field("media_flags", &C::media_flags),
                  field("started_at", &C::started_at), field("answered_at", &C::answered_at, omitempty),
                  field("ended_at", &C::ended_at, omitempty), field("end_reason", &C::end_reason, omitempty),
                  field("participants", &C::participants), field("version", &C::version),
                  field("capture", &C::capture), field("sfu_only", &C::sfu_only));
  }
};

struct ICEServer {
  List<std::string> urls;
  std::string username;
  std::string credential;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("urls", &ICEServer::urls), field("username", &ICEServer::username, omitempty),
                  field("credential", &ICEServer::credential, omitempty));
  }
};

struct SFUInfo {
  std::uint64_t node_id = 0;
  std::string url;
  std::string room_token;
  std::string region;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("node_id", &SFUInfo::node_id), field("url", &SFUInfo::url),
                  field("room_token", &SFUInfo::room_token), field("region", &SFUInfo::region));
  }
};

struct Quality {
  std::string tier;
  std::int64_t max_width = 0;
  std::int64_t max_height = 0;
  std::int64_t max_fps = 0;
  std::int64_t max_video_kbps = 0;
  std::int64_t audio_kbps = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using Q = Quality;
    return fields(field("tier", &Q::tier), field("max_width", &Q::max_width), field("max_height", &Q::max_height),
                  field("max_fps", &Q::max_fps), field("max_video_kbps", &Q::max_video_kbps),
                  field("audio_kbps", &Q::audio_kbps));
  }
};

struct Connect {
  std::string call_id;
  std::string peer_id;
  List<ICEServer> ice_servers;
  std::string ice_transport_policy;
  std::string topology;
  std::uint64_t host_user_id = 0;
  std::string host_peer_id;
  std::optional<SFUInfo> sfu;
  Quality quality;
  List<std::string> codec_order;
  std::int64_t simulcast_layers = 0;
  std::int64_t keyframe_interval_sec = 0;
  bool capture = false;
  std::string disclosure;
  std::int64_t ice_expires_at = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = Connect;
    return fields(field("call_id", &C::call_id), field("peer_id", &C::peer_id), field("ice_servers", &C::ice_servers),
                  field("ice_transport_policy", &C::ice_transport_policy), field("topology", &C::topology),
                  field("host_user_id", &C::host_user_id, omitempty),
                  field("host_peer_id", &C::host_peer_id, omitempty), field("sfu", &C::sfu, omitempty),
                  field("quality", &C::quality), field("codec_order", &C::codec_order),
                  field("simulcast_layers", &C::simulcast_layers),
                  field("keyframe_interval_sec", &C::keyframe_interval_sec), field("capture", &C::capture),
                  field("disclosure", &C::disclosure, omitempty), field("ice_expires_at", &C::ice_expires_at));
  }
};

struct Capability {
  std::int64_t uplink_kbps = 0;
  std::int64_t cpu_cores = 0;
  std::string nat;
  bool can_host = false;
  std::string platform;
  bool operator==(const Capability&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = Capability;
    return fields(field("uplink_kbps", &C::uplink_kbps), field("cpu_cores", &C::cpu_cores), field("nat", &C::nat),
                  field("can_host", &C::can_host), field("platform", &C::platform));
  }
};

// ---------------------------------------------------------------- requests

struct CreateReq {
  std::uint64_t conversation_id = 0;
  std::uint64_t user_id = 0;
  bool video = false;
  std::optional<Capability> capability;
  std::string region;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreateReq;
    return fields(field("conversation_id", &R::conversation_id, omitempty), field("user_id", &R::user_id, omitempty),
                  field("video", &R::video), field("capability", &R::capability, omitempty),
                  field("region", &R::region, omitempty));
  }
};

struct AcceptReq {
  bool end_current = false;
  std::optional<Capability> capability;
  bool video = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = AcceptReq;
    return fields(field("end_current", &R::end_current), field("capability", &R::capability, omitempty),
                  field("video", &R::video));
  }
};

struct HeartbeatReq {
  std::string transport;
  bool speaking = false;
  // Link statistics of the page's choosing; sent compacted.
  json::Raw quality;
  Flag audio;
  Flag video;
  Flag screen;
  Flag muted;
  Flag deafened;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = HeartbeatReq;
    return fields(field("transport", &R::transport, omitempty), field("speaking", &R::speaking),
                  field("quality", &R::quality, omitempty), field("audio", &R::audio, omitempty),
                  field("video", &R::video, omitempty), field("screen", &R::screen, omitempty),
                  field("muted", &R::muted, omitempty), field("deafened", &R::deafened, omitempty));
  }
};

struct MediaReq {
  Flag audio;
  Flag video;
  Flag screen;
  Flag muted;
  Flag deafened;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = MediaReq;
    return fields(field("audio", &R::audio, omitempty), field("video", &R::video, omitempty),
                  field("screen", &R::screen, omitempty), field("muted", &R::muted, omitempty),
                  field("deafened", &R::deafened, omitempty));
  }
};

// ---------------------------------------------------------------- replies

struct CallResp {
  bool status = false;
  Call call;
  std::optional<Connect> connect;
  std::string message;
  std::string code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CallResp;
    return fields(field("status", &R::status), field("call", &R::call), field("connect", &R::connect, omitempty),
                  field("message", &R::message, omitempty), field("code", &R::code, omitempty));
  }
};

struct StatusResp {
  bool status = false;
  std::string message;
  std::string code;
  std::int64_t version = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = StatusResp;
    return fields(field("status", &R::status), field("message", &R::message, omitempty),
                  field("code", &R::code, omitempty), field("version", &R::version, omitempty));
  }
};

struct ICEResp {
  bool status = false;
  List<ICEServer> ice_servers;
  std::int64_t ice_expires_at = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ICEResp;
    return fields(field("status", &R::status), field("ice_servers", &R::ice_servers),
                  field("ice_expires_at", &R::ice_expires_at));
  }
};

struct ActiveResp {
  bool status = false;
  std::optional<Call> current;
  std::optional<Connect> connect;
  List<Call> incoming;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ActiveResp;
    return fields(field("status", &R::status), field("current", &R::current),
                  field("connect", &R::connect, omitempty), field("incoming", &R::incoming));
  }
};

struct HistoryResp {
  bool status = false;
  List<Call> calls;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &HistoryResp::status), field("calls", &HistoryResp::calls));
  }
};

struct UplinkProbeResp {
  bool status = false;
  std::int64_t bytes = 0;
  std::int64_t server_ms = 0;
  std::string message;
  std::string code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UplinkProbeResp;
    return fields(field("status", &R::status), field("bytes", &R::bytes), field("server_ms", &R::server_ms),
                  field("message", &R::message, omitempty), field("code", &R::code, omitempty));
  }
};

// ---------------------------------------------------------------- operations

// "/api/calls/" and the id as one escaped path segment, then suffix.
std::string callPath(std::string_view callID, std::string_view suffix = "");
// "/api/calls/history" with conversation_id (when not 0) and before (when
// above 0).
std::string historyPath(std::uint64_t conversationID, std::int64_t before);
// Checks raw JSON and writes it without the white space between tokens;
// empty stays empty. Invalid JSON is the encoder's error.
Result<json::Raw> compactRaw(const json::Raw& raw);

Result<CallResp> Create(const Context& ctx, const CreateReq& req);
Result<CallResp> Accept(const Context& ctx, std::string_view callID, const AcceptReq& req);
Result<CallResp> Join(const Context& ctx, std::string_view callID, const AcceptReq& req);
Status Decline(const Context& ctx, std::string_view callID);
Status Leave(const Context& ctx, std::string_view callID, const std::string& reason);
Result<StatusResp> Heartbeat(const Context& ctx, std::string_view callID, const HeartbeatReq& req);
Status Media(const Context& ctx, std::string_view callID, const MediaReq& req);
Result<CallResp> Get(const Context& ctx, std::string_view callID);
Result<ICEResp> ICE(const Context& ctx, std::string_view callID);
Result<ActiveResp> Active(const Context& ctx);
Result<HistoryResp> History(const Context& ctx, std::uint64_t conversationID, std::int64_t before);
Status Invite(const Context& ctx, std::string_view callID, const List<std::uint64_t>& userIDs);
Status Kick(const Context& ctx, std::string_view callID, std::uint64_t userID);
Status RequestTopology(const Context& ctx, std::string_view callID, const std::string& topology,
                       const std::string& reason);
// The reply's top-level JSON value, byte for byte.
Result<json::Raw> WatchGet(const Context& ctx, std::string_view callID);
// An empty state is sent as null.
Result<json::Raw> WatchPost(const Context& ctx, std::string_view callID, const json::Raw& state);

// ---------------------------------------------------------------- uplink probe

inline constexpr std::int64_t kProbeSize = std::int64_t{1} << 20;
inline constexpr std::int64_t kMaxProbeSize = std::int64_t{2} << 20;

struct UplinkProbeResult {
  std::int64_t kbps = 0;
  std::int64_t bytes = 0;
  std::int64_t clientMs = 0;
  std::int64_t serverMs = 0;
};
// Uploads size random bytes (0 or less: 1 MiB; at most 2 MiB) and times
// the whole exchange on clock's monotonic time (nullptr: SystemClock()).
Result<UplinkProbeResult> UplinkProbe(const Context& ctx, std::int64_t size, const Clock* clock = nullptr);

}  // namespace kx::velkapi::calls
