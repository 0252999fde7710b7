/*
 * Moves an account over from the shared cache folder in three steps: check the marker in the
 * account's store, bring over queued messages and then media, and set the marker. Queued messages
 * are gathered from the old database first and written to the store in one transaction; media
 * files go one by one through the cache, which files them in the store.
 */
#include "backend/server/messenger/migrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/outbox_item.h"
#include "backend/server/messenger/store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::messenger {

namespace {

// Digits only: no sign, no space, nothing after them.
std::optional<std::uint64_t> parseID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too many digits for 64 bits end here as well: 18446744073709551616 gives no id.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void migrateLegacyCache(Cache& cache, const std::string& dataDir, store& st) {
  if (!st.ok()) return;
  bool marked = false;
  (void)st.db()->View([&](kv::Tx& tx) -> Status {
    // If this read fails, marked stays false and the migration runs.
    auto meta = KX_TRY(tx.GetBucket(kBucketMeta));
    marked = KX_TRY(meta.Get(kMetaLegacyMigrated)).has_value();
    return Ok();
  });
  if (marked) return;
  // Both steps come before the marker, so a run cut short is repeated at the next call.
  migrateLegacyOutbox(cache, JoinPath({dataDir, "cache", "messenger.db"}), st);
  migrateLegacyMedia(cache, JoinPath({dataDir, "cache", "msgmedia"}), st);
  (void)st.db()->Update([](kv::Tx& tx) -> Status {
    auto meta = KX_TRY(tx.GetBucket(kBucketMeta));
    return meta.Put(kMetaLegacyMigrated, std::string(1, '\x01'));
  });
}

void migrateLegacyOutbox(Cache& cache, const std::string& path, store& st) {
  struct stat s{};
  if (::stat(path.c_str(), &s) != 0) return;
  auto shared = kv::Store::Open(path, {.readOnly = true, .lockWait = kLegacyOutboxLockWait});
  if (!shared) return;
  const std::uint64_t owner = cache.currentUID();
  std::vector<OutboxItem> items;
  (void)(*shared)->View([&](kv::Tx& tx) -> Status {
    auto b = tx.GetBucket(kBucketOutbox);
    if (!b) return Ok();
    return b->ForEach([&](std::string_view, std::string_view value) -> Status {
      OutboxItem it;
      // Another account's items stay out of this account's store.
      if (json::Unmarshal(value, it) && !it.ClientMessageID.empty() && (it.OwnerID == 0 || it.OwnerID == owner))
        items.push_back(std::move(it));
      return Ok();
    });
  });
  if (!items.empty()) {
    (void)st.db()->Update([&](kv::Tx& tx) -> Status {
      auto b = KX_TRY(tx.GetBucket(kBucketOutbox));
      // Keyed by the client message id, so a repeated run overwrites an item and does not queue it
      // twice.
      for (auto& it : items) KX_CHECK(b.Put(it.ClientMessageID, json::Marshal(it)));
      return Ok();
    });
  }
  (void)(*shared)->Close();
}

void migrateLegacyMedia(Cache& cache, const std::string& dir, store& st) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  for (auto& e : *entries) {
    if (e.isDir || !e.name.ends_with(".bin")) continue;
    const std::string base = e.name.substr(0, e.name.size() - 4);
    // "42-p.bin" is the preview of attachment 42 and "42.bin" the attachment itself; "notes.bin"
    // has no numeric id and is left alone.
    const bool preview = base.ends_with("-p");
    auto id = parseID(preview ? std::string_view(base).substr(0, base.size() - 2) : std::string_view(base));
    if (!id) continue;
    std::string mime;
    // A missing type file does not hold the media back; it is stored with an empty type.
    if (auto m = ReadFile(JoinPath({dir, base + ".mime"}))) mime = strings::TrimSpace(*m);
    const std::string bin = JoinPath({dir, e.name});
    auto bytes = ReadFile(bin);
    if (!bytes || bytes->empty()) continue;
    // The old files are removed only after the store has taken the bytes; otherwise they stay
    // where they are.
    if (!cache.storeMediaInto(st, *id, mime, preview, *bytes)) continue;
    ::unlink(bin.c_str());
    ::unlink(JoinPath({dir, base + ".mime"}).c_str());
  }
}

}  // namespace kx::server::messenger
