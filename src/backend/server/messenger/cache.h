#pragma once
// The signed-in account's local cache: when its store opens and with which
// key and folder, the size limits and how they are kept, where downloaded
// media go and how they are found again, and what the page reads, writes
// and clears. The cache is optional: whenever it cannot open, local reads
// come back empty, local writes are skipped, and the page can ask why.
//
// The cache follows the account: a sign-in, a sign-out or another account
// closes the open store at once (AccountChanged), and the next call learns
// the user id of the session as it is then and opens that account's store.
// The id is asked of the API server only while it is unknown, so a
// reconnection costs no profile request and a failed one closes nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/server/messenger/store.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"

namespace kx::server::messenger {

struct CacheLimits {
  std::int64_t MaxChats = 0;
  std::int64_t MsgWindow = 0;
  std::int64_t TotalLimit = 0;
  std::int64_t MediaLimit = 0;
  std::int64_t FileTTLDays = 0;
  bool operator==(const CacheLimits&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using L = CacheLimits;
    return fields(field("max_chats", &L::MaxChats), field("msg_window", &L::MsgWindow),
                  field("total_limit", &L::TotalLimit), field("media_limit", &L::MediaLimit),
                  field("file_ttl_days", &L::FileTTLDays));
  }
  static CacheLimits defaults() { return {150, 500, 2147483648, 1073741824, 30}; }
  CacheLimits normalize() const;
};

// The limits the settings ask for, normalised.
struct CacheSettings {
  std::optional<std::int64_t> totalMB, mediaMB, ttlDays, maxChats;
};
CacheLimits limitsFromConfig(const CacheSettings& s);

struct CategoryUsage {
  std::string Category;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("category", &CategoryUsage::Category), field("bytes", &CategoryUsage::Bytes),
                  field("files", &CategoryUsage::Files));
  }
};

struct CacheUsage {
  std::vector<CategoryUsage> Categories;
  std::int64_t MediaBytes = 0;
  std::int64_t StoreBytes = 0;
  std::int64_t TotalBytes = 0;
  std::uint64_t DiskTotal = 0;
  std::uint64_t DiskFree = 0;
  std::string Root;
  bool Encrypted = false;
  bool StoreEnabled = false;
  std::string Unavailable;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using U = CacheUsage;
    return fields(field("categories", &U::Categories), field("media_bytes", &U::MediaBytes),
                  field("store_bytes", &U::StoreBytes), field("total_bytes", &U::TotalBytes),
                  field("disk_total", &U::DiskTotal), field("disk_free", &U::DiskFree), field("root", &U::Root),
                  field("encrypted", &U::Encrypted), field("store_enabled", &U::StoreEnabled),
                  field("unavailable", &U::Unavailable, omitempty));
  }
};

struct LocalWindow {
  std::vector<api::Message> Messages;
  std::int64_t FirstSeq = 0;
  std::int64_t LastSeq = 0;
  bool LocalExhausted = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using W = LocalWindow;
    return fields(field("messages", &W::Messages), field("first_seq", &W::FirstSeq),
                  field("last_seq", &W::LastSeq), field("local_exhausted", &W::LocalExhausted));
  }
};

// Bytes, folders and files of one account folder.
CacheUsage computeUsage(const std::string& root);
// Size and room of the file system holding path; 0, 0 when unknown.
std::pair<std::uint64_t, std::uint64_t> diskUsage(const std::string& path);

std::string categoryFor(std::string_view contentType);
std::string extFor(std::string_view contentType);
// "media/<category>[/<YYYY-MM>]/<id><ext>", the month in UTC.
std::string mediaPath(std::string_view category, WallTime when, std::uint64_t id, std::string_view contentType);

struct CacheOptions {
  // The launcher data folder; nullptr: the real one.
  std::function<Result<std::string>()> dataDir;
  // Asks the API server who is signed in (0: nobody, or it failed);
  // nullptr: GET "/api/profile" with a 10 s limit.
  std::function<std::uint64_t()> fetchUID;
  // The store key of a name; nullptr: securestore::EnsureKey.
  std::function<Result<std::string>(const std::string& name)> ensureKey;
  // The cache settings; nullptr: the settings file's.
  std::function<CacheSettings()> settings;
  // Starts the file manager on a folder; nullptr: "xdg-open", not waited for.
  std::function<Status(const std::string& folder)> openFolder;
  const Clock* clock = nullptr;
};

class Cache {
 public:
  explicit Cache(CacheOptions opts = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // ---- bound to the page
  std::string EnsureCache();
  CacheUsage CacheInfo();
  CacheLimits CacheLimitsInfo();
  CacheLimits SetCacheLimits(CacheLimits limits);
  Result<CacheUsage> ClearCache(std::vector<std::string> categories, bool wipe);
  Status OpenCacheFolder();
  std::optional<std::vector<api::Conversation>> LocalConversations();
  LocalWindow LocalMessages(std::uint64_t conversationID, std::int64_t before, std::int64_t limit);
  std::map<std::string, std::int64_t> KnownSeqs();
  std::int64_t LocalSince();
  void SaveSync(std::vector<api::Conversation> conversations, std::vector<api::Message> messages,
                std::int64_t since);
  void SaveMessages(std::vector<api::Message> messages);
  void DropLocalMessage(std::uint64_t conversationID, std::int64_t seq);

  // ---- for the rest of the messenger
  // Learns the user id again and closes a store of another account; a
  // failed request (no id) leaves an open store as it is.
  void Relearn();
  // The session names another account, or none: the open store is closed
  // (its file lock released) before this returns, and the user id is
  // forgotten until the next call asks for it.
  void AccountChanged();
  // The user id as far as it is known, without asking the server.
  std::uint64_t knownUID();
  std::shared_ptr<store> cacheStore();
  CacheLimits cacheLimits();
  std::uint64_t currentUID();
  Result<std::string> storeMedia(std::uint64_t id, std::string_view contentType, bool preview,
                                 std::string_view bytes);
  // The same into a given store (the one being opened, before it is the
  // cache's).
  Result<std::string> storeMediaInto(store& st, std::uint64_t id, std::string_view contentType, bool preview,
                                     std::string_view bytes);
  struct Found {
    std::string path, mime;
    bool found = false;
  };
  Found cachedMediaPath(std::uint64_t id, bool preview);
  std::int64_t evictMedia(const CacheLimits& limits);
  void trimConversations(const CacheLimits& limits);
  void trimMessages(std::uint64_t conversationID, std::int64_t window);
  // Waits for the background tasks started so far.
  void Wait();
  // Closes the store for good (the window is going): later openings find
  // the cache off, so hooks that outlive the window keep the file free.
  void Close();

 private:
  std::string openCache();
  Result<std::string> dataDir() const;
  std::int64_t nowUnix() const;
  const Clock& clock() const;
  void background(std::function<void()> fn);

  CacheOptions opts_;
  std::mutex mu_;
  std::shared_ptr<store> st_;
  std::uint64_t uid_ = 0;
  std::string root_;
  std::string off_;
  CacheLimits limits_;
  bool opening_ = false;
  bool closed_ = false;
  // Bumped whenever the account changes, so an opening that began for the
  // previous account does not install its store.
  std::uint64_t generation_ = 0;
  // Last: its tasks end before the state above goes.
  TaskGroup tasks_;
};

}  // namespace kx::server::messenger
