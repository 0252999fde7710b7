#pragma once
// The account's profile reply (GET "/api/profile") and the one cache of it
// for the whole process: one request per base and token at a time, a body
// kept 300 s for every reader, and one launcher-token refresh shared by all
// who met the same rejected token.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/velkapi/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"

namespace kx::velkapi {

// The account's game profile on the maker's authentication service.
struct YggdrasilProfile {
  std::uint64_t id = 0;
  std::uint64_t user_id = 0;
  std::string uuid;
  std::string username;
  std::string skin_hash;
  std::string cape_hash;

  bool operator==(const YggdrasilProfile&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = YggdrasilProfile;
    return fields(field("id", &P::id), field("user_id", &P::user_id), field("uuid", &P::uuid),
                  field("username", &P::username), field("skin_hash", &P::skin_hash, omitempty),
                  field("cape_hash", &P::cape_hash, omitempty));
  }
};

// The whole account record as read from the profile reply.
struct UserInfo {
  std::string Login;
  std::string Avatar;
  std::int64_t PublicID = 0;
  std::optional<bool> HasLicense;
  std::string Email;
  std::string RegType;
  std::string OficialUUID;
  std::string Balance;
  std::vector<std::int64_t> Friends;
  std::int64_t MaxFriends = 0;
  std::optional<YggdrasilProfile> Official;
  std::optional<YggdrasilProfile> Unofficial;

  bool operator==(const UserInfo&) const = default;
};

// Forgets every cached reply and every fetch in flight (whose waiters are
// still woken by their fetch).
void ClearProfileCache();

// The cache's time source (tests); nullptr restores SystemClock(). Returns
// the previous one.
const Clock* SetProfileCacheClock(const Clock* clock);

// ------------------------------------------------------------ internal

inline constexpr std::chrono::seconds kProfileCacheTTL{300};
inline constexpr std::int64_t kProfileBodyLimit = std::int64_t{2} << 20;

Result<YggdrasilProfile> parseProfileBody(std::string_view body);
Result<UserInfo> parseUserInfoBody(std::string_view body);
std::vector<std::int64_t> normalizeFriendIDs(const std::vector<json::Value>& raw);
// Callers waiting on the fetch of key (tests line callers up with it).
int profileCacheWaiting(std::string_view key);

}  // namespace kx::velkapi
