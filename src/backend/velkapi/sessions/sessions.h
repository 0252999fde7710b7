/*
 * Defines the JSON records for creating, joining and reporting a session, and the client that
 * sends them. Each record lists its keys once in json_fields, which pairs a key with a member.
 * Five records are split in two: a Data base holds the members and the table, and an otherwise
 * empty derived type carries the Codec specialization declared at the end. Other records nest the
 * derived types, so a reply read into CreateResponse reaches those codecs for its session and
 * connect parts. The flow is Create by one side, Join by the other with the session_id, then
 * Report with the same id.
 */
#pragma once
// Transfer sessions of the maker's API server: the launcher that holds the
// files creates one for a target user (offering a direct endpoint and the
// file list), the receiver joins it and learns how to reach the host, and
// both report how the transfer goes. The records are read from replies and
// from pack-sync frames alike, with decoders that take a snake_case and a
// camelCase spelling of most keys; they are written in snake_case only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/client.h"
#include "backend/velkapi/filechannel.h"
#include "backend/velkapi/p2p.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::sessions {

struct DirectEndpointData {
  std::string ip;
  std::int64_t port = 0;
  bool operator==(const DirectEndpointData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("ip", &DirectEndpointData::ip), field("port", &DirectEndpointData::port));
  }
};
// Adds no members. A Codec specialization matches one exact type, so the one for DirectEndpoint
// leaves DirectEndpointData to whatever handles plain field tables. Nested members have to be
// declared with this type, not the base, to be read by the specialised decoder.
struct DirectEndpoint : DirectEndpointData {
  bool operator==(const DirectEndpoint&) const = default;
};

// Shares its name with velkapi::FileDescriptor; inside this namespace the bare name means this
// one, and FromVelkAPIFileDescriptors converts from the other. It has no Codec specialization
// here, only the field table.
struct FileDescriptor {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const FileDescriptor&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = FileDescriptor;
    return fields(field("path", &F::path), field("size", &F::size), field("sha256", &F::sha256));
  }
};

struct FilesPayloadData {
  std::string build_uuid;
  std::string build_fingerprint;
  std::int64_t total_bytes = 0;
  std::vector<FileDescriptor> files;
  bool operator==(const FilesPayloadData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = FilesPayloadData;
    return fields(field("build_uuid", &P::build_uuid), field("build_fingerprint", &P::build_fingerprint),
                  field("total_bytes", &P::total_bytes, omitempty), field("files", &P::files));
  }
};
struct FilesPayload : FilesPayloadData {
  bool operator==(const FilesPayload&) const = default;
};

// The token is a secret: never logged.
struct P2PConnectData {
  std::string room_id;
  std::string peer_id;
  std::int64_t target_user_id = 0;
  std::string target_peer_id;
  std::string signaling_url;
  // The field table includes the token, so JSON text made from this record, or from a ConnectInfo
  // or CreateResponse that holds one, must be kept out of logs too.
  std::string token;
  std::int64_t timeout_ms = 0;
  std::vector<ICEServer> ice_servers;
  std::string fallback;
  bool operator==(const P2PConnectData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = P2PConnectData;
    return fields(field("room_id", &P::room_id), field("peer_id", &P::peer_id),
                  field("target_user_id", &P::target_user_id, omitempty),
                  field("target_peer_id", &P::target_peer_id, omitempty), field("signaling_url", &P::signaling_url),
                  field("token", &P::token), field("timeout_ms", &P::timeout_ms),
                  field("ice_servers", &P::ice_servers, omitempty), field("fallback", &P::fallback, omitempty));
  }
};
struct P2PConnect : P2PConnectData {
  bool operator==(const P2PConnect&) const = default;
};

// Tells one side how to reach the other. direct and p2p are independent optionals, so a reply may
// carry either, both or neither, and a reader has to test each before use; preferred_order names
// the routes but does not guarantee that the matching member is set.
struct ConnectInfoData {
  std::string session_id;
  std::string kind;
  std::string status;
  std::vector<std::string> preferred_order;
  std::optional<DirectEndpoint> direct;
  std::optional<P2PConnect> p2p;
  std::int64_t expires_at = 0;
  bool operator==(const ConnectInfoData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ConnectInfoData;
    return fields(field("session_id", &C::session_id), field("kind", &C::kind), field("status", &C::status),
                  field("preferred_order", &C::preferred_order, omitempty), field("direct", &C::direct, omitempty),
                  field("p2p", &C::p2p, omitempty), field("expires_at", &C::expires_at, omitempty));
  }
};
struct ConnectInfo : ConnectInfoData {
  bool operator==(const ConnectInfo&) const = default;
};

// The state of the session itself. Unlike ConnectInfo it has no p2p member, so in a response the
// signalling token sits in the connect part and not here.
struct SessionData {
  std::string session_id;
  std::string kind;
  std::string status;
  std::string transport;
  std::int64_t host_user_id = 0;
  std::int64_t peer_user_id = 0;
  std::vector<std::string> preferred_order;
  std::optional<DirectEndpoint> direct;
  std::optional<FilesPayload> files;
  std::map<std::string, json::Value> meta;
  std::string host_peer_id;
  std::string peer_peer_id;
  std::int64_t connected_at = 0;
  std::int64_t completed_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const SessionData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SessionData;
    return fields(field("session_id", &S::session_id), field("kind", &S::kind), field("status", &S::status),
                  field("transport", &S::transport), field("host_user_id", &S::host_user_id),
                  field("peer_user_id", &S::peer_user_id), field("preferred_order", &S::preferred_order, omitempty),
                  field("direct", &S::direct, omitempty), field("files", &S::files, omitempty),
                  field("meta", &S::meta, omitempty), field("host_peer_id", &S::host_peer_id, omitempty),
                  field("peer_peer_id", &S::peer_peer_id, omitempty),
                  field("connected_at", &S::connected_at, omitempty),
                  field("completed_at", &S::completed_at, omitempty), field("expires_at", &S::expires_at, omitempty),
                  field("created_at", &S::created_at, omitempty), field("updated_at", &S::updated_at, omitempty));
  }
};
struct Session : SessionData {
  bool operator==(const Session&) const = default;
};

// target_user_id and kind carry no omitempty, so they are written even when zero or empty; the
// other keys are left out when unset. There is no Codec specialization for the request here, but
// its direct and files members have one.
struct CreateRequest {
  std::int64_t target_user_id = 0;
  std::string kind;
  std::vector<std::string> preferred_order;
  std::optional<DirectEndpoint> direct;
  std::optional<FilesPayload> files;
  std::map<std::string, json::Value> meta;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreateRequest;
    return fields(field("target_user_id", &R::target_user_id), field("kind", &R::kind),
                  field("preferred_order", &R::preferred_order, omitempty), field("direct", &R::direct, omitempty),
                  field("files", &R::files, omitempty), field("meta", &R::meta, omitempty));
  }
};

// Has no keys at all: the session is named by the sessionID argument of Join, not in the body.
struct JoinRequest {
  static constexpr auto json_fields() { return std::tuple<>(); }
};

// Only reason may be dropped from the body. An empty status or transport is still written, as an
// empty string.
struct ReportRequest {
  std::string status;
  std::string transport;
  std::string reason;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReportRequest;
    return fields(field("status", &R::status), field("transport", &R::transport),
                  field("reason", &R::reason, omitempty));
  }
};

// Also the reply to Join, through the JoinResponse alias, so a member added here appears in both.
// status is a bool of the reply itself, unlike the textual status inside session and connect.
struct CreateResponse {
  bool status = false;
  Session session;
  ConnectInfo connect;
  bool operator==(const CreateResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreateResponse;
    return fields(field("status", &R::status), field("session", &R::session), field("connect", &R::connect));
  }
};
using JoinResponse = CreateResponse;

// Carries the session but no ConnectInfo, so a caller that needs connection details must keep
// those from Create or Join.
struct ReportResponse {
  bool status = false;
  Session session;
  bool operator==(const ReportResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReportResponse;
    return fields(field("status", &R::status), field("session", &R::session));
  }
};

// Holds only the base URL; each call builds a fresh root client, so calls
// may run at once from any task. The token is the launcher token.
struct Client {
  std::string BaseURL;

  Result<CreateResponse> Create(const Context& ctx, std::string_view token, const CreateRequest& req) const;
  Result<JoinResponse> Join(const Context& ctx, std::string_view token, std::string_view sessionID) const;
  Result<ReportResponse> Report(const Context& ctx, std::string_view token, std::string_view sessionID,
                                std::string_view status, std::string_view transport, std::string_view reason) const;

 private:
  // BaseURL is the only state behind this, so it must not be written while another task is making
  // a call.
  velkapi::Client client() const;
};

// "direct" and "webrtc" as given (trimmed, lowered, first of each kept);
// with neither, "direct" then "webrtc" when a direct endpoint exists, else
// "webrtc" alone.
std::vector<std::string> NormalizePreferredOrder(const std::vector<std::string>& order, bool hasDirect);

// Path and sha256 trimmed, size as is.
std::vector<FileDescriptor> FromVelkAPIFileDescriptors(const std::vector<velkapi::FileDescriptor>& files);

// "/api/sessions/<id escaped as a path segment><suffix>"; "empty
// session_id" for a blank id.
Result<std::string> sessionPath(std::string_view sessionID, std::string_view suffix);

}  // namespace kx::velkapi::sessions

namespace kx::json {

// The tolerant readers: see the header's comment.
#define KX_SESSIONS_CODEC(T)                                         \
  template <>                                                        \
  struct Codec<velkapi::sessions::T> {                               \
    static void Encode(Writer& w, const velkapi::sessions::T& v);    \
    static Status Decode(Reader& r, velkapi::sessions::T& v);        \
  };
// Declared here, before users of the header can encode or decode these types: a specialization has
// to be seen before the primary template would be instantiated for the same type. It also replaces
// that template whole, which is why Encode is declared beside the tolerant Decode.
KX_SESSIONS_CODEC(DirectEndpoint)
KX_SESSIONS_CODEC(FilesPayload)
KX_SESSIONS_CODEC(P2PConnect)
KX_SESSIONS_CODEC(ConnectInfo)
KX_SESSIONS_CODEC(Session)
#undef KX_SESSIONS_CODEC

}  // namespace kx::json
