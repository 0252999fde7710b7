#include "backend/addons/reqcache/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "backend/addons/config/config.h"
#include "core/json.h"
#include "core/paths.h"

namespace kx::reqcache {

namespace {

// An older installation's "cache" becomes "reqcache.db" when there is no
// "reqcache.db" yet. A failed move is ignored: the store then starts empty.
void adoptLegacyFile(const std::string& folder, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  std::string legacy = JoinPath({folder, kLegacyFileName});
  if (::stat(legacy.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (std::rename(legacy.c_str(), path.c_str()) == 0) {
    // The old lock table describes no open store any more.
    ::unlink((legacy + "-lock").c_str());
  }
}

kv::Handle& handle() {
  static kv::Handle h(kv::HandleSpec{.fileName = std::string(kFileName),
                                     .bucket = std::string(kBucket),
                                     .noun = "cache",
                                     .lookup = config::SettingsDir,
                                     .readsWithoutBucket = true,
                                     .prepare = adoptLegacyFile});
  return h;
}

// What the back end reads of a cached answer.
struct Expiry {
  std::int64_t expires = 0;
  static constexpr auto json_fields() { return json::fields(json::field("expires", &Expiry::expires)); }
};

// Collects the keys under prefix whose value drop() picks, then deletes
// them, all in one transaction: the first failed deletion undoes them all.
Status deleteWhere(kv::Tx& tx, std::string_view prefix,
                   const std::function<bool(std::string_view value)>& drop) {
  auto b = KX_TRY(handle().BucketOf(tx));
  std::vector<std::string> doomed;
  KX_CHECK(b.ForEachPrefix(prefix, [&](std::string_view k, std::string_view v) -> Status {
    if (drop(v)) doomed.emplace_back(k);
    return Ok();
  }));
  for (auto& k : doomed) KX_CHECK(b.Delete(k));
  return Ok();
}

}  // namespace

kv::DirFunc SetBaseDirFunc(kv::DirFunc fn) { return handle().SetDirFunc(std::move(fn)); }
void Close() { handle().Close(); }

Result<std::string> Get(std::string_view key) { return KX_TRY(handle().Get(key)).value_or(""); }

Status Set(std::string_view key, std::string_view value) { return handle().Put(key, value); }

Status DeletePrefix(std::string_view prefix) {
  auto store = KX_TRY(handle().Acquire());
  return store->Update([&](kv::Tx& tx) { return deleteWhere(tx, prefix, [](std::string_view) { return true; }); });
}

Status PruneExpired(const Clock& clock) {
  const std::int64_t now = UnixMilli(clock.Now());
  auto store = KX_TRY(handle().Acquire());
  return store->Update([&](kv::Tx& tx) {
    return deleteWhere(tx, "", [&](std::string_view value) {
      // Unreadable answers go too; one without "expires" counts as
      // expiring at 0.
      Expiry e;
      return !json::Unmarshal(value, e) || e.expires < now;
    });
  });
}

}  // namespace kx::reqcache
