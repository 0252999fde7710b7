#pragma once
// The page's cache of request answers: each answer a JSON text under a key
// the page chooses, carrying its own expiry. The back end stores, deletes
// by prefix and throws away what has expired; it reads nothing of a value
// but its "expires" (Unix milliseconds). One file, "reqcache.db", in the
// settings folder, every entry in the bucket "requests". Every call is
// safe from any thread.
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "platform/kv/handle.h"

namespace kx::reqcache {

inline constexpr std::string_view kFileName = "reqcache.db";
// Where older installations kept the cache; moved to kFileName on open.
inline constexpr std::string_view kLegacyFileName = "cache";
inline constexpr std::string_view kBucket = "requests";

// The stored text; a key never stored gives "" and no error.
Result<std::string> Get(std::string_view key);
Status Set(std::string_view key, std::string_view value);
// Deletes every entry whose key begins with prefix (used as given; ""
// matches all), all or nothing.
Status DeletePrefix(std::string_view prefix);
// Deletes every entry whose value is not a JSON object with an integer
// "expires", or whose "expires" lies before now.
Status PruneExpired(const Clock& clock = SystemClock());

// Replaces the lookup of the folder; returns the previous one.
kv::DirFunc SetBaseDirFunc(kv::DirFunc fn);
// Closes the open handle; the next call opens the store again.
void Close();

}  // namespace kx::reqcache
