#pragma once
// Brings what the shared "cache" folder holds from before per-account
// caches into an account's store, once per store: the queued outbox items
// are copied (the shared file keeps them) and the cached media files are
// moved into the account's media folders. Every failure is silent; the
// marker is written all the same, so a store is never tried again.
#include <chrono>
#include <string>

namespace kx::server::messenger {

class Cache;
class store;

inline constexpr std::chrono::seconds kLegacyOutboxLockWait{2};

void migrateLegacyCache(Cache& cache, const std::string& dataDir, store& st);
void migrateLegacyOutbox(Cache& cache, const std::string& path, store& st);
void migrateLegacyMedia(Cache& cache, const std::string& dir, store& st);

}  // namespace kx::server::messenger
