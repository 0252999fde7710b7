#pragma once
// The root client of the maker's API server: the account's profile (with
// the process-wide profile cache), presence, shared worlds, connecting to
// a friend and the relay file channels. Callers make a fresh Client per use
// with the selected endpoint and pass the session's bearer token to every
// call; the record's own token fields are carried, never read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/http/client.h"

namespace kx::velkapi {

// The server rejected the bearer token: "velkapi: invalid token". Returned
// bare; recognised with Is(), also when wrapped.
const Error& ErrInvalidToken();

// The reply body says the token was rejected: "invalid token" anywhere in
// it (any case), or a JSON {status false, message mentioning it}.
bool isInvalidTokenBody(std::string_view body);

inline constexpr std::chrono::seconds kClientTimeout{60};

struct YggdrasilProfile;
struct UserInfo;
struct PlayInUpdateRequest;
struct ConnectPlayInResponse;
struct ShareWorldUpdateResponse;
struct ShareWorldListResponse;
struct FileDescriptor;
struct FileChannelCreateResponse;
struct FileChannelJoinResponse;

struct Client {
  std::string BaseURL;
  // Profile fetch and presence calls; nullptr means the process default.
  std::shared_ptr<http::Client> HTTPClient;
  std::string AccessToken;
  std::string LauncherToken;
  std::string RefreshToken;

  // BaseURL trimmed of white space and every trailing "/".
  std::string base() const;

  // The account's profile reply through the process-wide cache
  // (profile.h): reduced to the own Yggdrasil profile, or read whole.
  Result<YggdrasilProfile> GetProfile(const Context& ctx, std::string_view token) const;
  Result<UserInfo> GetUserInfo(const Context& ctx, std::string_view token) const;

  // Play-in presence (playin.h). No refresh here: the presence tracker
  // renews the token on ErrInvalidToken and calls again.
  Status UpdatePlayIn(const Context& ctx, std::string_view token, PlayInUpdateRequest req) const;
  Status ClearPlayIn(const Context& ctx, std::string_view token) const;
  // How to join a friend's game (p2p.h); at most four requests and three
  // refreshes in all.
  Result<ConnectPlayInResponse> ConnectToFriendPlayIn(const Context& ctx, std::string_view token,
                                                      std::uint64_t hostUserID) const;
  // Shared worlds (shareworld.h); replies are returned unjudged.
  Result<ShareWorldUpdateResponse> UpdateShareWorld(const Context& ctx, std::string_view token, bool enabled,
                                                    std::string_view name, std::string_view description,
                                                    std::string_view canConnect) const;
  Result<ShareWorldListResponse> ListShareWorlds(const Context& ctx, std::string_view token, int limit) const;
  // Relay file channels (filechannel.h).
  Result<FileChannelCreateResponse> CreateFileChannel(const Context& ctx, std::string_view token,
                                                      std::int64_t receiverUserID, std::string_view buildUUID,
                                                      std::string_view buildFingerprint,
                                                      const std::vector<FileDescriptor>& files) const;
  Result<FileChannelJoinResponse> JoinFileChannel(const Context& ctx, std::string_view token,
                                                  std::string_view channelID) const;
  Status CancelFileChannel(const Context& ctx, std::string_view token, std::string_view channelID) const;
};

// Base URL trimmed, then every trailing "/" removed; an HTTP client with a
// 60 s time-out.
Client NewClient(std::string_view baseURL);

// White space, then every trailing "/", removed.
std::string trimBase(std::string_view base);

}  // namespace kx::velkapi
