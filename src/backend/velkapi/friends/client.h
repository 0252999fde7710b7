#pragma once
// The friends API of the maker's server: user search, friend requests,
// game invitations and the friends list. Its transport is deliberately
// smaller than the backend one: one exchange per call, no retry on server
// errors, no client headers beyond the bearer, and one launcher-token
// refresh when the server rejects the token with 401 or 403.
//
// Records keep the server's keys and order; "omitted when empty" fields
// matter because the page service hands them on encoded again.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::friends {

using Object = std::map<std::string, json::Value>;

// ------------------------------------------------------------ requests

struct SearchRequest {
  std::string query;
  std::int64_t limit = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("query", &SearchRequest::query), field("limit", &SearchRequest::limit, omitempty));
  }
};

struct SendRequestRequest {
  std::int64_t public_id = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("public_id", &SendRequestRequest::public_id));
  }
};

struct RequestActionRequest {
  std::int64_t request_id = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("request_id", &RequestActionRequest::request_id));
  }
};

struct InviteGameRequest {
  std::int64_t friend_user_id = 0;
  std::string session_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("friend_user_id", &InviteGameRequest::friend_user_id),
                  field("session_id", &InviteGameRequest::session_id, omitempty));
  }
};

struct GameInviteActionRequest {
  std::int64_t host_user_id = 0;
  std::string session_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("host_user_id", &GameInviteActionRequest::host_user_id),
                  field("session_id", &GameInviteActionRequest::session_id, omitempty));
  }
};

// ------------------------------------------------------------ replies

struct SearchItem {
  std::int64_t user_id = 0;
  std::string login;
  std::string avatar;
  std::int64_t public_id = 0;
  bool has_license = false;
  bool is_friend = false;
  std::string request_status;
  std::int64_t request_id = 0;
  bool operator==(const SearchItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SearchItem;
    return fields(field("user_id", &S::user_id), field("login", &S::login), field("avatar", &S::avatar, omitempty),
                  field("public_id", &S::public_id), field("has_license", &S::has_license),
                  field("is_friend", &S::is_friend), field("request_status", &S::request_status, omitempty),
                  field("request_id", &S::request_id, omitempty));
  }
};

struct FriendItem {
  std::int64_t user_id = 0;
  std::string login;
  std::string avatar;
  std::int64_t public_id = 0;
  bool has_license = false;
  std::string status;
  std::optional<json::Value> play_in;
  bool operator==(const FriendItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = FriendItem;
    return fields(field("user_id", &F::user_id), field("login", &F::login), field("avatar", &F::avatar, omitempty),
                  field("public_id", &F::public_id), field("has_license", &F::has_license),
                  field("status", &F::status, omitempty), field("play_in", &F::play_in, omitempty));
  }
};

// Every reply begins with status and ends with message and error; the
// fields between differ.
template <class T, class... F>
constexpr auto replyFields(F... between) {
  using namespace kx::json;
  return std::tuple_cat(fields(field("status", &T::status)), fields(between...),
                        fields(field("message", &T::message, omitempty), field("error", &T::error, omitempty)));
}

struct StatusOnlyResponse {
  bool status = false;
  std::string message;
  std::string error;
  static constexpr auto json_fields() { return replyFields<StatusOnlyResponse>(); }
};

struct SendRequestResponse {
  bool status = false;
  std::int64_t request_id = 0;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return replyFields<SendRequestResponse>(field("request_id", &SendRequestResponse::request_id, omitempty));
  }
};

struct SearchResponse {
  bool status = false;
  std::vector<SearchItem> items;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return replyFields<SearchResponse>(field("items", &SearchResponse::items, omitempty));
  }
};

struct FriendsListResponse {
  bool status = false;
  std::vector<FriendItem> friends;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return replyFields<FriendsListResponse>(field("friends", &FriendsListResponse::friends, omitempty));
  }
};

struct InviteGameResponse {
  bool status = false;
  std::string session_id;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return replyFields<InviteGameResponse>(field("session_id", &InviteGameResponse::session_id, omitempty));
  }
};

struct GameInviteActionResponse {
  bool status = false;
  std::string session_id;
  Object from_user;
  Object play_in;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return replyFields<GameInviteActionResponse>(field("session_id", &GameInviteActionResponse::session_id, omitempty),
                   field("from_user", &GameInviteActionResponse::from_user, omitempty),
                   field("play_in", &GameInviteActionResponse::play_in, omitempty));
  }
};

// ------------------------------------------------------------ operations

// A blank query answers {status true} at once and sends nothing.
Result<SearchResponse> Search(const Context& ctx, std::string_view query, std::int64_t limit);
Result<SendRequestResponse> SendRequest(const Context& ctx, std::int64_t publicID);
Result<StatusOnlyResponse> AcceptRequest(const Context& ctx, std::int64_t requestID);
Result<StatusOnlyResponse> DeclineRequest(const Context& ctx, std::int64_t requestID);
Result<StatusOnlyResponse> CancelRequest(const Context& ctx, std::int64_t requestID);
Result<InviteGameResponse> InviteGame(const Context& ctx, std::int64_t friendUserID, std::string_view sessionID);
Result<GameInviteActionResponse> AcceptGameInvite(const Context& ctx, std::int64_t hostUserID,
                                                  std::string_view sessionID);
Result<GameInviteActionResponse> DeclineGameInvite(const Context& ctx, std::int64_t hostUserID,
                                                   std::string_view sessionID);
Result<FriendsListResponse> ListFriends(const Context& ctx);
// The reply bodies unchanged, once checked to be one JSON value.
Result<std::string> ListFriendsRaw(const Context& ctx);
Result<std::string> GetRequestsRaw(const Context& ctx);

// ------------------------------------------------------------ transport

// The limits of one exchange.
inline constexpr std::chrono::seconds kExchangeTimeout{25};
inline constexpr std::int64_t kReplyLimit = std::int64_t{4} << 20;

// What one exchange gave: the HTTP status (0 without a reply), the body
// as read, and the failure, if any.
struct Exchange {
  int status = 0;
  std::string raw;
  Status err = Ok();
};
// One exchange with a fresh client. A 2xx reply is no failure here;
// decoding it is the caller's.
Exchange doVelkAPIOnce(const Context& ctx, std::string_view method, std::string_view url, std::string_view token,
                       std::string_view body, bool hasBody);

// (message, refused) of a 2xx body.
std::pair<std::string, bool> velkAPIStatusFalse(std::string_view raw);
// The refusal as "velkapi error: %s", or Ok.
Status checkVelkAPIStatus(std::string_view raw);

std::string normalizePath(std::string_view path);

}  // namespace kx::velkapi::friends
