#pragma once
// Who may change a local pack, and the one place that rule lives. The
// current user's public id comes from the API server, is cached for 30 s,
// remembered in the UI memory for offline use, and not asked for again for
// 20 s after a failure, so a list of many packs makes at most one request.
// Organisation membership is fetched and cached the same way for 120 s.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/model/modpack.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine::modload {

inline constexpr std::chrono::seconds kPublicIDCacheTTL{30};
inline constexpr std::chrono::seconds kIdentityBackoff{20};
inline constexpr std::chrono::seconds kOrganizationsCacheTTL{120};
inline constexpr std::chrono::seconds kIdentityCallLimit{6};
inline constexpr std::string_view kPersistedPublicIDKey = "identity.publicID";

// The current user's public id (greater than 0) or why there is none.
Result<std::int64_t> CurrentPublicID(const Context& ctx);
Result<std::string> CurrentPublicIDString(const Context& ctx);
// Gives the user's own new pack (no author, unpublished, no owner kind)
// the current public id; answers whether it changed the record. Callers
// persist the record when it did.
bool EnsureCurrentAuthor(const Context& ctx, model::Modpack& pack);
bool IsOrganizationMember(const Context& ctx, std::string_view key);
// Never grants a right on an error.
bool CanCurrentUserEditPack(const model::Modpack& pack);

// An author text that names a public id: trimmed, only ASCII digits, a
// signed 64-bit value above 0.
std::optional<std::int64_t> parsePublicID(std::string_view author);

// ------------------------------------------------------------ internal

std::optional<std::int64_t> loadPersistedPublicID();
void persistPublicID(std::int64_t id);
// The server rejected the token (no remembered id stands in).
bool isInvalidTokenErr(const Error& err);
// The user's organisation slugs, lower-cased; a failed fetch is never
// reported to the caller.
std::set<std::string> myOrganizations(const Context& ctx);
Result<std::set<std::string>> fetchMyOrganizations(const Context& ctx);

// Time of both caches (tests); nullptr restores SystemClock(). Returns the
// previous one.
const Clock* SetIdentityClock(const Clock* clock);
// Forgets both caches (tests start afresh).
void resetIdentityCaches();

}  // namespace kx::mine::modload
