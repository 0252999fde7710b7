/*
 * Holds the request and reply records for the two share-world calls, plus the two text helpers
 * that prepare the request. UpdateShareWorld trims and limits the user's text, fills
 * ShareWorldUpdateRequest and gets back a ShareWorldUpdateResponse, whose play_in shows the
 * presence with its share options. ListShareWorlds gets a ShareWorldListResponse with one
 * SharedWorld per entry. The records are plain data: json_fields ties each member to its key, so a
 * new member needs an entry there as well.
 */
#pragma once
// Shared worlds: the user's own share options and the list of worlds
// others share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/velkapi/client.h"
#include "backend/velkapi/playin.h"
#include "core/json.h"

namespace kx::velkapi {

// UpdateShareWorld fills this by position, so the member order matters: swapping name and
// description would still compile and would send each under the other's key. enabled is written
// even when false, since that is how sharing is turned off.
struct ShareWorldUpdateRequest {
  bool enabled = false;
  std::string name;
  std::string description;
  std::string can_connect;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ShareWorldUpdateRequest;
    return fields(field("enabled", &R::enabled), field("name", &R::name, omitempty),
                  field("description", &R::description, omitempty), field("can_connect", &R::can_connect, omitempty));
  }
};

struct PlayInShare {
  bool enabled = false;
  std::string name;
  std::string description;
  bool operator==(const PlayInShare&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = PlayInShare;
    return fields(field("enabled", &S::enabled), field("name", &S::name, omitempty),
                  field("description", &S::description, omitempty));
  }
};

// All keys are marked omitempty, so a missing one is normal and leaves the default. A zero user_id
// or updated_at therefore cannot be told from an absent one, whereas modpack and share, being
// optionals, show whether they were there.
struct ShareWorldPlayIn {
  std::int64_t user_id = 0;
  std::string relay_id;
  std::string session_id;
  std::string online_mod;
  std::string server_name;
  bool is_local_game = false;
  std::string version;
  std::optional<PlayInModpack> modpack;
  std::string can_connect;
  // Absent and present with enabled false are different states; test the optional before reading
  // it.
  std::optional<PlayInShare> share;
  std::int64_t updated_at = 0;
  bool operator==(const ShareWorldPlayIn&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = ShareWorldPlayIn;
    return fields(field("user_id", &P::user_id, omitempty), field("relay_id", &P::relay_id, omitempty),
                  field("session_id", &P::session_id, omitempty), field("online_mod", &P::online_mod, omitempty),
                  field("server_name", &P::server_name, omitempty),
                  field("is_local_game", &P::is_local_game, omitempty), field("version", &P::version, omitempty),
                  field("modpack", &P::modpack, omitempty), field("can_connect", &P::can_connect, omitempty),
                  field("share", &P::share, omitempty), field("updated_at", &P::updated_at, omitempty));
  }
};

struct ShareWorldUpdateResponse {
  bool status = false;
  std::string message;
  // Unset when the reply has no play_in, so status alone does not promise a record to read.
  std::optional<ShareWorldPlayIn> play_in;
  bool operator==(const ShareWorldUpdateResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ShareWorldUpdateResponse;
    return fields(field("status", &R::status), field("message", &R::message, omitempty),
                  field("play_in", &R::play_in, omitempty));
  }
};

struct SharedWorldCreator {
  // Unsigned here, while ShareWorldPlayIn holds its user_id as a signed 64-bit value; convert one
  // side before comparing the two.
  std::uint64_t user_id = 0;
  std::string login;
  std::string avatar;
  std::int64_t public_id = 0;
  bool operator==(const SharedWorldCreator&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = SharedWorldCreator;
    return fields(field("user_id", &C::user_id), field("login", &C::login), field("avatar", &C::avatar),
                  field("public_id", &C::public_id));
  }
};

struct SharedWorldConnectInfo {
  // Optional here but a plain string in SharedWorld, so the id may be missing from connect while
  // the outer relay_id is set.
  std::optional<std::string> relay_id;
  std::int64_t max_peers = 0;
  std::int64_t current_peers = 0;
  bool operator==(const SharedWorldConnectInfo&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = SharedWorldConnectInfo;
    return fields(field("relay_id", &C::relay_id, omitempty), field("max_peers", &C::max_peers, omitempty),
                  field("current_peers", &C::current_peers, omitempty));
  }
};

// creator and connect are nested objects without omitempty, so they are written even with nothing
// filled in; only session_id and modpack may be dropped.
struct SharedWorld {
  SharedWorldCreator creator;
  std::string relay_id;
  std::string session_id;
  SharedWorldConnectInfo connect;
  std::string server_name;
  std::string share_name;
  std::string description;
  std::string version;
  std::string online_mod;
  std::string can_connect;
  std::optional<PlayInModpack> modpack;
  std::int64_t updated_at = 0;
  bool operator==(const SharedWorld&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using W = SharedWorld;
    return fields(field("creator", &W::creator), field("relay_id", &W::relay_id),
                  field("session_id", &W::session_id, omitempty), field("connect", &W::connect),
                  field("server_name", &W::server_name), field("share_name", &W::share_name),
                  field("description", &W::description), field("version", &W::version),
                  field("online_mod", &W::online_mod), field("can_connect", &W::can_connect),
                  field("modpack", &W::modpack, omitempty), field("updated_at", &W::updated_at));
  }
};

struct ShareWorldListResponse {
  bool status = false;
  std::string message;
  std::vector<SharedWorld> worlds;
  bool operator==(const ShareWorldListResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ShareWorldListResponse;
    return fields(field("status", &R::status), field("message", &R::message, omitempty),
                  field("worlds", &R::worlds, nullempty));
  }
};

// Trimmed; above limit code points (limit > 0) cut there and trimmed again.
std::string trimLimit(std::string_view text, int limit);
// "all", "friends" or "invite" (trimmed, any case), else "".
std::string normalizeShareWorldCanConnect(std::string_view text);

}  // namespace kx::velkapi
