#include "backend/server/messenger/cache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/securestore/securestore.h"
#include "backend/server/messenger/migrate.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::server::messenger {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClosed = "локальный кеш закрыт";

bool isCategory(std::string_view c) {
  return std::find(kAllCategories.begin(), kAllCategories.end(), c) != kAllCategories.end();
}

std::uint64_t fetchProfileUID() {
  ScopedContext ctx(Context::Background(), std::chrono::seconds(10));
  auto r = velkapi::profile::DoJSON<velkapi::profile::ProfileResponse>(ctx.ctx(), "GET", "/api/profile");
  return r ? r->user.id : 0;
}

Result<std::string> secretKey(const std::string& name) {
  auto k = KX_TRY(securestore::EnsureKey(name));
  return std::string(k.begin(), k.end());
}

CacheSettings settingsFromFile() {
  auto cfg = config::Global().Get();
  return {cfg.MessengerCacheTotalMB, cfg.MessengerCacheMediaMB, cfg.MessengerCacheTTLDays,
          cfg.MessengerCacheMaxChats};
}

Status xdgOpen(const std::string& folder) {
  proc::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {folder};
  auto p = KX_TRY(proc::Start(cmd));
  p->Release();  // the file manager outlives the call
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- limits

CacheLimits CacheLimits::normalize() const {
  const CacheLimits d = defaults();
  CacheLimits l = *this;
  if (l.MaxChats < 1 || l.MaxChats > 2000) l.MaxChats = d.MaxChats;
  if (l.MsgWindow < 50 || l.MsgWindow > 5000) l.MsgWindow = d.MsgWindow;
  if (l.TotalLimit < 67108864) l.TotalLimit = d.TotalLimit;
  if (l.MediaLimit < 33554432 || l.MediaLimit > l.TotalLimit) l.MediaLimit = l.TotalLimit / 2;
  if (l.FileTTLDays < 1 || l.FileTTLDays > 365) l.FileTTLDays = d.FileTTLDays;
  return l;
}

CacheLimits limitsFromConfig(const CacheSettings& s) {
  CacheLimits l = CacheLimits::defaults();
  auto set = [](const std::optional<std::int64_t>& v, std::int64_t& field, std::int64_t scale) {
    if (v && *v > 0) field = *v * scale;
  };
  set(s.totalMB, l.TotalLimit, 1048576);
  set(s.mediaMB, l.MediaLimit, 1048576);
  set(s.ttlDays, l.FileTTLDays, 1);
  set(s.maxChats, l.MaxChats, 1);
  return l.normalize();
}

// ---------------------------------------------------------------- usage and paths

CacheUsage computeUsage(const std::string& root) {
  CacheUsage u;
  for (auto c : kAllCategories) u.Categories.push_back({std::string(c), 0, 0});
  const fs::path media = fs::path(root) / "media";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(media, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    if (fec) continue;
    std::string first = it->path().lexically_relative(media).begin()->string();
    if (!isCategory(first)) first = "other";
    for (auto& c : u.Categories) {
      if (c.Category == first) {
        c.Bytes += static_cast<std::int64_t>(size);
        c.Files += 1;
      }
    }
  }
  for (auto& c : u.Categories) u.MediaBytes += c.Bytes;
  struct stat st{};
  if (::stat(JoinPath({root, "store.db"}).c_str(), &st) == 0) u.StoreBytes = st.st_size;
  u.TotalBytes = u.MediaBytes + u.StoreBytes;
  u.Root = root;
  return u;
}

std::pair<std::uint64_t, std::uint64_t> diskUsage(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
          static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

std::string categoryFor(std::string_view contentType) {
  const std::string t = strings::ASCIIToLower(strings::TrimSpaceView(contentType));
  if (t.starts_with("image/gif")) return "gif";
  if (t.starts_with("image/")) return "photos";
  if (t.starts_with("video/")) return "video";
  if (t.starts_with("audio/")) return "voice";
  return t.empty() ? "other" : "files";
}

std::string extFor(std::string_view contentType) {
  static const std::map<std::string, std::string, std::less<>> kExt = {
      {"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"},  {"image/png", ".png"},  {"image/gif", ".gif"},
      {"image/webp", ".webp"}, {"video/mp4", ".mp4"}, {"video/webm", ".webm"}, {"audio/ogg", ".ogg"},
      {"audio/mpeg", ".mp3"}, {"application/pdf", ".pdf"}};
  auto it = kExt.find(strings::ASCIIToLower(strings::TrimSpaceView(contentType)));
  return it == kExt.end() ? ".bin" : it->second;
}

std::string mediaPath(std::string_view category, WallTime when, std::uint64_t id, std::string_view contentType) {
  const std::string name = std::to_string(id) + extFor(contentType);
  if (!isMediaCategory(category)) return JoinPath({"media", category, name});
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return JoinPath({"media", category, Sprintf("%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1), name});
}

// ---------------------------------------------------------------- Cache

Cache::Cache(CacheOptions opts) : opts_(std::move(opts)) {
  if (!opts_.dataDir) opts_.dataDir = config::DefaultLauncherDataDir;
  if (!opts_.fetchUID) opts_.fetchUID = fetchProfileUID;
  if (!opts_.ensureKey) opts_.ensureKey = secretKey;
  if (!opts_.settings) opts_.settings = settingsFromFile;
  if (!opts_.openFolder) opts_.openFolder = xdgOpen;
}

Cache::~Cache() {
  tasks_.Wait();
  std::lock_guard lk(mu_);
  if (st_) (void)st_->close();
}

const Clock& Cache::clock() const { return opts_.clock ? *opts_.clock : SystemClock(); }

std::int64_t Cache::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
}

Result<std::string> Cache::dataDir() const { return opts_.dataDir(); }

void Cache::background(std::function<void()> fn) {
  tasks_.Go([fn = std::move(fn)](const Context&) { fn(); });
}

void Cache::Wait() { tasks_.Wait(); }

std::shared_ptr<store> Cache::cacheStore() {
  std::lock_guard lk(mu_);
  return st_;
}

std::uint64_t Cache::currentUID() {
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (uid_ != 0) return uid_;
    gen = generation_;
  }
  const std::uint64_t uid = opts_.fetchUID();
  if (uid == 0) return 0;
  std::lock_guard lk(mu_);
  // The account changed while the request ran: its answer may name the
  // one before.
  if (gen != generation_) return uid_;
  if (uid_ == 0) uid_ = uid;
  return uid_;
}

std::uint64_t Cache::knownUID() {
  std::lock_guard lk(mu_);
  return uid_;
}

void Cache::AccountChanged() {
  std::shared_ptr<store> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(st_);
    st_.reset();
    uid_ = 0;
    root_.clear();
    off_.clear();
    ++generation_;
  }
  // Waits for transactions under way; later calls on it find it closed.
  if (old) (void)old->close();
}

void Cache::Relearn() {
  const std::uint64_t uid = opts_.fetchUID();
  // No answer names no account: the store stays open until an account
  // change says otherwise.
  if (uid == 0) return;
  std::shared_ptr<store> old;
  {
    std::lock_guard lk(mu_);
    if (uid == uid_) return;
    if (closed_) return;
    // Another account, or none we can name: nothing may reach the old
    // account's store from now on.
    old = std::move(st_);
    st_.reset();
    uid_ = uid;
    root_.clear();
    off_.clear();
    ++generation_;
  }
  // Waits for transactions under way; later calls on it find it closed.
  if (old) (void)old->close();
}

void Cache::Close() {
  std::shared_ptr<store> old;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    old = std::move(st_);
    st_.reset();
    ++generation_;
  }
  if (old) (void)old->close();
  tasks_.Wait();
}

std::string Cache::EnsureCache() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return kClosed;
    if (st_) return "";
    if (opening_) return off_;
    opening_ = true;
  }
  std::string off = openCache();
  std::lock_guard lk(mu_);
  opening_ = false;
  off_ = off;
  return off;
}

std::string Cache::openCache() {
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = generation_;
  }
  auto data = dataDir();
  if (!data) return "не удалось определить каталог данных: " + data.error().message();
  const std::uint64_t uid = currentUID();
  if (uid == 0) return "профиль ещё не загружен";
  auto key = opts_.ensureKey(Sprintf("messenger_cache_key_%d", uid));
  if (!key) {
    if (Is(key.error(), securestore::ErrUnavailable())) return "защищённое хранилище ОС недоступно, локальный кеш выключен";
    return "ключ шифрования: " + key.error().message();
  }
  const std::string root = accountRoot(*data, uid);
  auto opened = store::openStore(root, *key, opts_.clock);
  if (!opened) return "открытие локальной базы: " + opened.error().message();
  std::shared_ptr<store> st = std::move(*opened);
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)st->close();
      return kClosed;
    }
    if (gen != generation_ || uid_ != uid) {
      // The account changed while this one opened.
      (void)st->close();
      return "профиль ещё не загружен";
    }
    st_ = st;
    root_ = root;
    if (limits_ == CacheLimits{}) limits_ = limitsFromConfig(opts_.settings());
  }
  background([this, data = *data, st, root] {
    migrateLegacyCache(*this, data, *st);
    std::error_code ec;
    fs::remove_all(fs::path(root) / "tmp", ec);
    (void)MkdirAll(JoinPath({root, "tmp"}), 0700);
  });
  return "";
}

CacheLimits Cache::cacheLimits() {
  std::lock_guard lk(mu_);
  return limits_.MaxChats != 0 ? limits_.normalize() : CacheLimits::defaults();
}

CacheLimits Cache::CacheLimitsInfo() { return cacheLimits(); }

CacheLimits Cache::SetCacheLimits(CacheLimits limits) {
  const CacheLimits l = limits.normalize();
  {
    std::lock_guard lk(mu_);
    limits_ = l;
  }
  background([this, l] {
    evictMedia(l);
    trimConversations(l);
  });
  return l;
}

CacheUsage Cache::CacheInfo() {
  const std::string off = EnsureCache();
  std::string root;
  if (auto data = dataDir()) root = accountRoot(*data, currentUID());
  CacheUsage u = computeUsage(root);
  auto [total, free] = diskUsage(root);
  u.DiskTotal = total;
  u.DiskFree = free;
  u.Encrypted = off.empty();
  u.Unavailable = off;
  u.StoreEnabled = true;
  return u;
}

Result<CacheUsage> Cache::ClearCache(std::vector<std::string> categories, bool wipe) {
  auto data = dataDir();
  if (!data) return Fail(data.error());
  const std::string root = accountRoot(*data, currentUID());
  std::vector<std::string> set;
  for (auto& c : categories) {
    std::string name = strings::TrimSpace(c);
    if (isCategory(name) && std::find(set.begin(), set.end(), name) == set.end()) set.push_back(name);
  }
  if (categories.empty()) set.assign(kAllCategories.begin(), kAllCategories.end());
  for (auto& c : set) {
    const std::string folder = JoinPath({root, "media", c});
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) (void)MkdirAll(folder, 0700);
  }
  if (auto st = cacheStore()) {
    for (auto& m : st->allMedia()) {
      if (std::find(set.begin(), set.end(), m.Category) != set.end()) (void)st->deleteMedia(m.ID, m.Preview);
    }
    if (wipe) (void)st->wipeMessages();
  }
  return CacheInfo();
}

Status Cache::OpenCacheFolder() {
  const std::string data = KX_TRY(dataDir());
  const std::string root = accountRoot(data, currentUID());
  KX_CHECK(MkdirAll(root, 0700));
  return opts_.openFolder(root);
}

std::optional<std::vector<api::Conversation>> Cache::LocalConversations() {
  EnsureCache();
  auto st = cacheStore();
  if (!st) return std::nullopt;
  auto list = st->conversations();
  if (!list) return std::nullopt;
  return std::move(*list);
}

LocalWindow Cache::LocalMessages(std::uint64_t conversationID, std::int64_t before, std::int64_t limit) {
  EnsureCache();
  if (limit < 1 || limit > 500) limit = 50;
  LocalWindow w;
  auto st = cacheStore();
  auto msgs = st ? st->messages(conversationID, before, limit) : Result<std::vector<api::Message>>(Fail(ErrNoCacheKey()));
  if (!msgs) {
    w.LocalExhausted = true;
    return w;
  }
  w.Messages = std::move(*msgs);
  w.FirstSeq = st->firstSeq(conversationID);
  w.LastSeq = st->lastSeq(conversationID);
  w.LocalExhausted = w.Messages.empty() || (w.FirstSeq > 0 && w.FirstSeq >= w.Messages.front().seq);
  return w;
}

// Each of these opens the store of the account signed in now when none is
// open: after a change of account the next call meets the new one's.
std::map<std::string, std::int64_t> Cache::KnownSeqs() {
  std::map<std::string, std::int64_t> out;
  EnsureCache();
  auto st = cacheStore();
  if (!st) return out;
  auto list = st->conversations();
  if (!list) return out;
  for (auto& c : *list) out[std::to_string(c.id)] = st->lastSeq(c.id);
  return out;
}

std::int64_t Cache::LocalSince() {
  EnsureCache();
  auto st = cacheStore();
  return st ? st->since() : 0;
}

void Cache::SaveSync(std::vector<api::Conversation> conversations, std::vector<api::Message> messages,
                     std::int64_t since) {
  EnsureCache();
  auto st = cacheStore();
  if (!st) return;
  (void)st->putConversations(conversations);
  (void)st->putMessages(messages);
  (void)st->setSince(since);
  background([this] { trimConversations(cacheLimits()); });
}

void Cache::SaveMessages(std::vector<api::Message> messages) {
  EnsureCache();
  if (auto st = cacheStore()) (void)st->putMessages(messages);
}

void Cache::DropLocalMessage(std::uint64_t conversationID, std::int64_t seq) {
  if (auto st = cacheStore()) (void)st->deleteMessage(conversationID, seq);
}

Result<std::string> Cache::storeMedia(std::uint64_t id, std::string_view contentType, bool preview,
                                      std::string_view bytes) {
  auto st = cacheStore();
  if (!st) return Fail(ErrNoCacheKey());
  return storeMediaInto(*st, id, contentType, preview, bytes);
}

Result<std::string> Cache::storeMediaInto(store& st, std::uint64_t id, std::string_view contentType, bool preview,
                                          std::string_view bytes) {
  const std::string category = preview ? "thumbs" : categoryFor(contentType);
  const std::string rel = mediaPath(category, clock().Now(), id, contentType);
  const std::string abs = st.absPath(rel);
  KX_CHECK(MkdirAll(fs::path(abs).parent_path().string(), 0700));
  const std::string part = abs + ".part";
  KX_CHECK(WriteFile(part, bytes, 0600));
  if (::rename(part.c_str(), abs.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return Fail(LinkError("rename", part, abs, err));
  }
  const std::int64_t now = nowUnix();
  (void)st.putMedia({.ID = id, .Path = rel, .Category = category, .Mime = std::string(contentType),
                      .Size = static_cast<std::int64_t>(bytes.size()), .SHA256 = Sha256Hex(bytes),
                      .Preview = preview, .StoredAt = now, .AccessedAt = now, .VerifiedAt = now});
  return abs;
}

Cache::Found Cache::cachedMediaPath(std::uint64_t id, bool preview) {
  auto st = cacheStore();
  if (!st) return {};
  auto m = st->media(id, preview);
  if (!m) return {};
  const std::string abs = st->absPath(m->Path);
  if (!store::fileExists(abs, m->Size)) {
    (void)st->deleteMedia(id, preview);
    return {};
  }
  background([st, id, preview] { st->touchMedia(id, preview); });
  return {abs, m->Mime, true};
}

std::int64_t Cache::evictMedia(const CacheLimits& limits) {
  auto st = cacheStore();
  if (!st) return 0;
  struct entry {
    mediaMeta meta;
    std::string abs;
    std::int64_t size = 0;
    std::int64_t lastUse = 0;
  };
  const auto all = st->allMedia();
  const std::int64_t now = nowUnix();
  const std::int64_t ttl = limits.FileTTLDays * 86400;
  std::int64_t freed = 0;
  // Records go in one transaction at the end: one commit rather than one
  // per file. A file whose deletion failed loses its record all the same.
  std::vector<std::pair<std::uint64_t, bool>> forget;
  std::vector<entry> kept;
  for (auto& m : all) {
    entry e{m, st->absPath(m.Path)};
    struct stat s{};
    if (e.abs.empty() || ::stat(e.abs.c_str(), &s) != 0) {
      forget.emplace_back(m.ID, m.Preview);
      continue;
    }
    e.size = s.st_size;
    e.lastUse = m.AccessedAt > 0 ? m.AccessedAt : m.StoredAt;
    if (ttl > 0 && e.lastUse > 0 && now - e.lastUse > ttl) {
      if (::unlink(e.abs.c_str()) == 0) freed += e.size;
      forget.emplace_back(m.ID, m.Preview);
      continue;
    }
    kept.push_back(std::move(e));
  }
  std::int64_t sum = 0;
  for (auto& e : kept) sum += e.size;
  if (limits.MediaLimit < sum) {
    std::sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) { return a.lastUse < b.lastUse; });
    for (auto& e : kept) {
      if (limits.MediaLimit >= sum) break;
      if (::unlink(e.abs.c_str()) == 0) {
        sum -= e.size;
        freed += e.size;
      }
      forget.emplace_back(e.meta.ID, e.meta.Preview);
    }
  }
  (void)st->deleteMediaMany(forget);
  return freed;
}

void Cache::trimConversations(const CacheLimits& limits) {
  auto st = cacheStore();
  if (!st) return;
  auto list = st->conversations();
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto id = (*list)[i].id;
    if (static_cast<std::int64_t>(i) < limits.MaxChats) {
      trimMessages(id, limits.MsgWindow);
    } else {
      (void)st->deleteConversation(id);
    }
  }
}

void Cache::trimMessages(std::uint64_t conversationID, std::int64_t window) {
  auto st = cacheStore();
  if (!st || window <= 0) return;
  const std::int64_t last = st->lastSeq(conversationID);
  const std::int64_t first = st->firstSeq(conversationID);
  if (last > 0 && first > 0 && first < last - window) (void)st->deleteMessagesBelow(conversationID, last - window);
}

}  // namespace kx::server::messenger
