#pragma once
// Play-in presence: what the user is playing and how others reach it.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/velkapi/client.h"
#include "core/json.h"

namespace kx::velkapi {

// How others reach the running game. The two ids are written whenever
// they are set, also when set to the empty text.
struct ConnectInfo {
  std::optional<std::string> room_id;
  std::optional<std::string> relay_id;
  std::int64_t max_peers = 0;
  std::int64_t current_peers = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const ConnectInfo&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ConnectInfo;
    return fields(field("room_id", &C::room_id, omitempty), field("relay_id", &C::relay_id, omitempty),
                  field("max_peers", &C::max_peers, omitempty), field("current_peers", &C::current_peers, omitempty),
                  field("expires_at", &C::expires_at, omitempty));
  }
};

struct PlayInModpack {
  std::string name;
  std::string version;
  std::string author;
  std::string uuid;
  std::string fingerprint;
  bool published = false;
  std::int64_t updated_at = 0;

  bool operator==(const PlayInModpack&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = PlayInModpack;
    return fields(field("name", &M::name, omitempty), field("version", &M::version, omitempty),
                  field("author", &M::author, omitempty), field("uuid", &M::uuid, omitempty),
                  field("fingerprint", &M::fingerprint, omitempty), field("published", &M::published, omitempty),
                  field("updated_at", &M::updated_at, omitempty));
  }
};

struct PlayInUpdateRequest {
  std::string status;
  std::optional<ConnectInfo> connect;
  std::string online_mod;
  std::string server_name;
  bool is_local_game = false;
  std::optional<std::string> ip;  // null when there is no address
  std::string version;
  std::string relay_id;
  std::string session_id;
  std::string can_connect;
  std::optional<PlayInModpack> modpack;

  bool operator==(const PlayInUpdateRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PlayInUpdateRequest;
    return fields(field("status", &R::status, omitempty), field("connect", &R::connect, omitempty),
                  field("online_mod", &R::online_mod), field("server_name", &R::server_name),
                  field("is_local_game", &R::is_local_game), field("ip", &R::ip), field("version", &R::version),
                  field("relay_id", &R::relay_id, omitempty), field("session_id", &R::session_id, omitempty),
                  field("can_connect", &R::can_connect, omitempty), field("modpack", &R::modpack, omitempty));
  }
};

// Limits of the presence calls when the Client has no HTTP client.
inline constexpr std::chrono::seconds kPlayInFallbackTimeout{30};
inline constexpr std::int64_t kPlayInReplyLimit = std::int64_t{2} << 20;

}  // namespace kx::velkapi
