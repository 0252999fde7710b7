#include "backend/velkapi/auth/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::velkapi::auth {

namespace {

// ---------------------------------------------------------------- fields

using Member = std::variant<std::string Session::*, std::int64_t Session::*, bool Session::*>;

struct SplitField {
  std::string_view key;
  Member member;
};

const std::array<SplitField, 19>& splitFields() {
  static const std::array<SplitField, 19> table{{
      {"AccessToken", &Session::AccessToken},
      {"LauncherToken", &Session::LauncherToken},
      {"RefreshToken", &Session::RefreshToken},
      {"microsoft_tenant", &Session::MicrosoftTenant},
      {"ms_refresh_token", &Session::MicrosoftRefreshToken},
      {"microsoft_email", &Session::MicrosoftEmail},
      {"mc_access_token", &Session::McAccessToken},
      {"mc_expires_at", &Session::McExpiresAt},
      {"has_java_entitlement", &Session::HasJavaEdition},
      {"uuid", &Session::UUID},
      {"username", &Session::Username},
      {"launcher_session_id", &Session::LauncherSessionID},
      {"launcher_access_token", &Session::LauncherAccessToken},
      {"launcher_refresh_token", &Session::LauncherRefreshToken},
      {"launcher_expires_at", &Session::LauncherExpiresAt},
      {"yg_access_token", &Session::YgAccessToken},
      {"yg_client_token", &Session::YgClientToken},
      {"yg_selected_profile_id", &Session::YgSelectedProfileID},
      {"yg_selected_profile_name", &Session::YgSelectedProfileName},
  }};
  return table;
}

// Go's strconv.ParseInt(s, 10, 64): an optional sign, digits, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (mag > limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string chunksKey(std::string_view key) { return std::string(key) + ".__chunks"; }
std::string partKey(std::string_view key, std::int64_t i) {
  return std::string(key) + ".__part__" + std::to_string(i);
}

// A count entry's value as a usable number of parts, or nothing.
std::optional<std::int64_t> partCount(std::string_view text) {
  auto n = parseInt64(strings::TrimSpace(text));
  if (!n || *n <= 0 || *n > kMaxChunks) return std::nullopt;
  return n;
}

// A field's value as its entry holds it.
std::string encodeField(const Session& s, const Member& member) {
  return std::visit(
      [&s](auto m) -> std::string {
        using M = std::remove_cvref_t<decltype(s.*m)>;
        if constexpr (std::is_same_v<M, bool>) return (s.*m) ? "true" : "false";
        else if constexpr (std::is_same_v<M, std::int64_t>) return std::to_string(s.*m);
        else return s.*m;
      },
      member);
}

void copyField(Session& to, const Session& from, const Member& member) {
  std::visit([&](auto m) { to.*m = from.*m; }, member);
}

// ---------------------------------------------------------------- key locks

// Serialises the entry operations of one key within the process: a long
// value is several secret-store items, and two token refreshes at once
// write the same keys. The lock is striped; two keys sharing a stripe only
// wait for each other. It is held across the store calls on purpose, since
// those calls are what it orders.
std::array<std::mutex, 32>& keyStripes() {
  static std::array<std::mutex, 32> stripes;
  return stripes;
}
size_t stripeOf(std::string_view key) { return std::hash<std::string_view>{}(key) % keyStripes().size(); }
std::mutex& keyLock(std::string_view key) { return keyStripes()[stripeOf(key)]; }

// The locks of several keys at once, taken in stripe order so that two
// such callers never wait for each other in a circle.
std::vector<std::unique_lock<std::mutex>> lockKeys(std::span<const std::string_view> keys) {
  std::vector<size_t> idx;
  for (auto k : keys) idx.push_back(stripeOf(k));
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  for (size_t i : idx) locks.emplace_back(keyStripes()[i]);
  return locks;
}

// ---------------------------------------------------------------- secret store

// Never destroyed: background work (a relay carrier, a refresh) may read
// the session while the process ends, after static destructors have run.
std::mutex keyringMu;
std::shared_ptr<Keyring>& keyringSlot() {
  static auto* slot = new std::shared_ptr<Keyring>;
  return *slot;
}

std::mutex storeRootMu;
std::string& storeRootSlot() {
  static auto* root = new std::string;
  return *root;
}

std::atomic<bool> fallbackLogged{false};

void logFallbackOnce(const Error& err) {
  if (fallbackLogged.exchange(true)) return;
  log::Printf("keyring unavailable, using local session store fallback: %v", err);
}

std::string lowerTrimmed(const Error& err) {
  return strings::ToLower(strings::TrimSpaceView(err.message()));
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// ---------------------------------------------------------------- file store

// Held across load, change and save, so writers of different keys never
// lose each other's members.
std::mutex fileStoreMu;

// os.UserConfigDir: XDG_CONFIG_HOME when set (it must be absolute), else
// ".config" in HOME.
Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return Fail(Error("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return std::string(home) + "/.config";
}

// The folder holds every token in the clear when the file store is in use:
// it is made 0700, and one that was left open to others is closed.
Status ensurePrivateDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    KX_CHECK(MkdirAll(dir, 0700));
    if (::stat(dir.c_str(), &st) != 0) return Ok();
  }
  if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    ::chmod(dir.c_str(), st.st_mode & 0700);
  }
  return Ok();
}

using StoreMap = std::map<std::string, std::string>;

Result<StoreMap> loadFileStore(const std::string& path) {
  StoreMap m;
  auto data = ReadFile(path);
  if (!data) {
    if (IsNotExist(data.error())) return m;
    return Fail(data.error());
  }
  if (data->empty()) return m;
  KX_CHECK(json::Unmarshal(*data, m));
  return m;
}

Status saveFileStore(const std::string& path, const StoreMap& m) {
  KX_CHECK(ensurePrivateDir(DirName(path)));
  WriteOptions opts;
  opts.mode = 0600;
  opts.tmpPath = path + ".tmp";
  return WriteFileAtomic(path, json::Marshal(m), opts);
}

// The file is read, changed and written whole by every process of the
// launcher: a write of another process between this one's read and its
// write would be lost. Held beside fileStoreMu; -1 when the lock file
// cannot be made (the write then goes ahead as before).
class FileWriteLock {
 public:
  explicit FileWriteLock(const std::string& storePath)
      : fd_(::open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileWriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;

 private:
  int fd_;
};

Status fileStoreSet(std::string_view key, std::string_view value) {
  std::lock_guard lock(fileStoreMu);
  std::string path = KX_TRY(defaultSessionStorePath());
  FileWriteLock others(path);
  StoreMap m = KX_TRY(loadFileStore(path));
  m[std::string(key)] = std::string(value);
  return saveFileStore(path, m);
}

Result<std::string> fileStoreGet(std::string_view key) {
  std::lock_guard lock(fileStoreMu);
  std::string path = KX_TRY(defaultSessionStorePath());
  StoreMap m = KX_TRY(loadFileStore(path));
  auto it = m.find(std::string(key));
  if (it == m.end()) return Fail(ErrSessionStoreKeyNotFound());
  return it->second;
}

Status fileStoreDelete(std::string_view key) {
  std::lock_guard lock(fileStoreMu);
  std::string path = KX_TRY(defaultSessionStorePath());
  FileWriteLock others(path);
  StoreMap m = KX_TRY(loadFileStore(path));
  auto it = m.find(std::string(key));
  if (it == m.end()) return Fail(ErrSessionStoreKeyNotFound());
  m.erase(it);
  return saveFileStore(path, m);
}

// A delete from the file that finds nothing to delete has done its job.
Status fileStoreDeleteIfPresent(std::string_view key) {
  auto st = fileStoreDelete(key);
  if (!st && Is(st.error(), ErrSessionStoreKeyNotFound())) return Ok();
  return st;
}

// ---------------------------------------------------------------- held tokens

constexpr size_t kHeldTokens = 64;
// Shorter values are flags, numbers or names, never tokens.
constexpr size_t kShortestToken = 8;

std::mutex heldMu;
// Never destroyed: a renewal may still run while the process exits.
std::deque<std::string>& heldSlot() {
  static auto* held = new std::deque<std::string>;
  return *held;
}

void holdToken(std::string_view raw) {
  std::string v = strings::TrimSpace(raw);
  if (v.size() < kShortestToken) return;
  std::lock_guard lock(heldMu);
  auto& held = heldSlot();
  std::erase(held, v);
  held.push_back(std::move(v));
  if (held.size() > kHeldTokens) held.pop_front();
}

void holdTokens(const Session& s) {
  for (const auto& t : TokenValues(s)) holdToken(t);
}

bool isTokenKey(std::string_view key) {
  for (std::string_view k : {"AccessToken", "LauncherToken", "RefreshToken", "ms_refresh_token", "mc_access_token",
                             "launcher_access_token", "launcher_refresh_token", "yg_access_token", "yg_client_token"})
    if (key == k) return true;
  return false;
}

// ---------------------------------------------------------------- entries

// Removes the count entry of key and the parts it names. Best effort.
void deleteChunked(std::string_view key) {
  const std::string ck = chunksKey(key);
  auto count = sessionStoreGet(ck);
  if (!count) return;
  if (auto n = parseInt64(strings::TrimSpace(*count)); n && *n > 0) {
    const std::int64_t limit = std::min(*n, kMaxChunks);
    for (std::int64_t i = 0; i < limit; ++i) (void)sessionStoreDelete(partKey(key, i));
  }
  (void)sessionStoreDelete(ck);
}

bool setLocked(std::string_view key, std::string_view value) {
  const std::int64_t n = static_cast<std::int64_t>((value.size() + kChunkSize - 1) / kChunkSize);
  if (n > kMaxChunks) {
    // Refused before anything is touched: the stored value stays.
    log::Printf("keyring.Set failed: %v",
                Errorf("value of %d bytes is longer than %d parts", value.size(), kMaxChunks));
    return false;
  }
  deleteChunked(key);
  if (value.size() <= kChunkSize) {
    if (auto st = sessionStoreSet(key, value); !st) {
      log::Printf("keyring.Set failed: %v", st.error());
      return false;
    }
    return true;
  }
  (void)sessionStoreDelete(key);
  if (auto st = sessionStoreSet(chunksKey(key), std::to_string(n)); !st) {
    log::Printf("keyring.Set failed (meta): %v", st.error());
    return false;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    std::string_view part = value.substr(static_cast<size_t>(i) * kChunkSize, kChunkSize);
    if (auto st = sessionStoreSet(partKey(key, i), part); !st) {
      log::Printf("keyring.Set failed (part %d): %v", i, st.error());
      deleteChunked(key);
      return false;
    }
  }
  return true;
}

using EntryGetter = std::function<Result<std::string>(std::string_view)>;

// The file store read once, on the first key asked for.
class FileSnapshot {
 public:
  Result<std::string> Get(std::string_view key) {
    if (!map_) {
      std::lock_guard lock(fileStoreMu);
      auto path = defaultSessionStorePath();
      map_ = path ? loadFileStore(*path) : Result<StoreMap>(Fail(path.error()));
    }
    if (!*map_) return Fail(map_->error());
    auto it = (*map_)->find(std::string(key));
    if (it == (*map_)->end()) return Fail(ErrSessionStoreKeyNotFound());
    return it->second;
  }

 private:
  std::optional<Result<StoreMap>> map_;
};

// Every entry read at once, answering each key as sessionStoreGet would:
// a key the secret store lacks is looked for in the file store. Nothing
// when the secret store cannot read in bulk or failed; the caller then
// goes key by key, which routes each failure as before.
std::optional<EntryGetter> bulkReader() {
  auto file = std::make_shared<FileSnapshot>();
  if (config::QAEnabled()) return [file](std::string_view key) { return file->Get(key); };
  auto all = CurrentKeyring()->GetAll(kKeyringService);
  if (!all) return std::nullopt;
  return [all = std::move(*all), file](std::string_view key) -> Result<std::string> {
    if (auto it = all.find(std::string(key)); it != all.end()) return it->second;
    // Written while the secret store was away: the file still has it.
    return file->Get(key);
  };
}

bool getLocked(std::string_view key, std::string& value, const EntryGetter& get) {
  auto count = get(chunksKey(key));
  if (!count) {
    auto v = get(key);
    if (!v) return false;
    value = std::move(*v);
    return true;
  }
  auto n = partCount(*count);
  if (!n) return false;
  std::string joined;
  for (std::int64_t i = 0; i < *n; ++i) {
    auto part = get(partKey(key, i));
    if (!part) return false;
    joined += *part;
  }
  value = std::move(joined);
  return true;
}

bool deleteLocked(std::string_view key) {
  deleteChunked(key);
  if (auto st = sessionStoreDelete(key); !st) {
    log::Printf("keyring.Delete failed: %v", st.error());
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- public

std::vector<std::string> TokenValues(const Session& s) {
  std::vector<std::string> out;
  for (const std::string* t : {&s.AccessToken, &s.LauncherToken, &s.RefreshToken, &s.MicrosoftRefreshToken,
                               &s.McAccessToken, &s.LauncherAccessToken, &s.LauncherRefreshToken, &s.YgAccessToken,
                               &s.YgClientToken})
    if (!strings::TrimSpaceView(*t).empty()) out.push_back(*t);
  return out;
}

std::vector<std::string> HeldTokens() {
  std::lock_guard lock(heldMu);
  return {heldSlot().begin(), heldSlot().end()};
}

const std::array<std::string_view, 19>& SplitKeys() {
  static const std::array<std::string_view, 19> keys = [] {
    std::array<std::string_view, 19> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = splitFields()[i].key;
    return k;
  }();
  return keys;
}

std::shared_ptr<Keyring> CurrentKeyring() {
  std::lock_guard lock(keyringMu);
  if (!keyringSlot()) keyringSlot() = desktopKeyring();
  return keyringSlot();
}

std::shared_ptr<Keyring> SetKeyring(std::shared_ptr<Keyring> k) {
  std::lock_guard lock(keyringMu);
  if (!k) k = desktopKeyring();
  std::swap(keyringSlot(), k);
  return k;
}

bool isKeyringNotFound(const Error& err) {
  return containsAny(lowerTrimmed(err), {"secret not found", "password not found", "element not found",
                                         "item not found", "credential not found"});
}

bool shouldUseFileSessionStore(const Error& err) {
  if (isKeyringNotFound(err)) return false;
  return containsAny(lowerTrimmed(err),
                     {"alias default does not exist", "credential manager", "keyring backend", "secretservice",
                      "org.freedesktop.secrets", "secret service", "dbus", "no such interface",
                      "no such object path", "the name is not activatable", "not provided by any .service files",
                      "not available", "unavailable", "unavaible", "not supported"});
}

const Error& ErrSessionStoreKeyNotFound() {
  static const Error& e = *new Error(Sentinel("session store key not found"));  // never destroyed: usable at exit
  return e;
}

void resetFallbackLogOnce() { fallbackLogged.store(false); }

std::string SetSessionStoreRoot(std::string root) {
  std::lock_guard lock(storeRootMu);
  std::swap(storeRootSlot(), root);
  return root;
}

Result<std::string> defaultSessionStorePath() {
  std::string base;
  {
    std::lock_guard lock(storeRootMu);
    base = strings::TrimSpace(storeRootSlot());
  }
  if (base.empty()) {
    if (auto d = config::DefaultMinecraftDir()) base = strings::TrimSpace(*d);
  }
  if (base.empty()) {
    auto cfgDir = userConfigDir();
    if (!cfgDir) return Fail(Errorf("resolve session store dir: %w", cfgDir.error()));
    base = JoinPath({*cfgDir, "KestrovaLauncher"});
  }
  std::string dir = JoinPath({base, "cache"});
  KX_CHECK(ensurePrivateDir(dir));
  return JoinPath({dir, kSessionStoreFile});
}

Status sessionStoreSet(std::string_view key, std::string_view value) {
  if (config::QAEnabled()) return fileStoreSet(key, value);
  auto st = CurrentKeyring()->Set(kKeyringService, key, value);
  if (st) return st;
  if (shouldUseFileSessionStore(st.error())) {
    logFallbackOnce(st.error());
    return fileStoreSet(key, value);
  }
  return st;
}

Result<std::string> sessionStoreGet(std::string_view key) {
  if (config::QAEnabled()) return fileStoreGet(key);
  auto v = CurrentKeyring()->Get(kKeyringService, key);
  if (v) return v;
  if (isKeyringNotFound(v.error())) {
    // Written while the secret store was away: the file still has it.
    if (auto f = fileStoreGet(key)) return f;
    return v;
  }
  if (shouldUseFileSessionStore(v.error())) {
    logFallbackOnce(v.error());
    return fileStoreGet(key);
  }
  return v;
}

Status sessionStoreDelete(std::string_view key) {
  if (config::QAEnabled()) return fileStoreDeleteIfPresent(key);
  auto st = CurrentKeyring()->Delete(kKeyringService, key);
  if (st || isKeyringNotFound(st.error())) return fileStoreDeleteIfPresent(key);
  if (shouldUseFileSessionStore(st.error())) {
    logFallbackOnce(st.error());
    return fileStoreDeleteIfPresent(key);
  }
  return st;
}

// ---------------------------------------------------------------- Session

bool Session::Set(std::string_view key, std::string_view value) const {
  if (isTokenKey(key)) holdToken(value);
  std::lock_guard lock(keyLock(key));
  return setLocked(key, value);
}

bool Session::Get(std::string_view key, std::string& value) const {
  std::lock_guard lock(keyLock(key));
  if (!getLocked(key, value, sessionStoreGet)) return false;
  if (isTokenKey(key)) holdToken(value);
  return true;
}

bool Session::Delete(std::string_view key) const {
  std::lock_guard lock(keyLock(key));
  return deleteLocked(key);
}

bool Session::Save() const {
  holdTokens(*this);
  // The codec cannot fail on this record (texts, numbers and a boolean), so
  // there is no marshal failure to report.
  return Set(kSessionJSONKey, json::Marshal(*this));
}

bool Session::Load() {
  std::string raw;
  if (!Get(kSessionJSONKey, raw)) return false;
  if (auto st = json::Unmarshal(raw, *this); !st) {
    log::Printf("session.Load unmarshal failed: %v", st.error());
    return false;
  }
  holdTokens(*this);
  return true;
}

bool Session::Clear() const { return Delete(kSessionJSONKey); }

bool Session::SaveSplit() const {
  bool ok = true;
  for (const auto& f : splitFields()) ok = Set(f.key, encodeField(*this, f.member)) && ok;
  return ok;
}

bool Session::LoadSplit() {
  // One read of the whole store where it can, under the locks of every
  // field so that no long value is seen half written; a field costs two
  // exchanges with the secret store otherwise (its count entry, then it).
  auto locks = lockKeys(SplitKeys());
  std::optional<EntryGetter> bulk = bulkReader();
  if (!bulk) locks.clear();
  bool found = false;
  for (const auto& f : splitFields()) {
    std::string text;
    if (!(bulk ? getLocked(f.key, text, *bulk) : Get(f.key, text))) continue;
    found = true;
    std::visit(
        [this, &text](auto m) {
          using M = std::remove_cvref_t<decltype(this->*m)>;
          if constexpr (std::is_same_v<M, bool>) {
            if (auto b = parseBool(text)) this->*m = *b;
          } else if constexpr (std::is_same_v<M, std::int64_t>) {
            if (auto n = parseInt64(text)) this->*m = *n;
          } else {
            this->*m = std::move(text);
          }
        },
        f.member);
  }
  if (found) holdTokens(*this);
  return found;
}

bool Session::ClearSplit() const {
  bool ok = true;
  for (const auto& f : splitFields()) ok = Delete(f.key) && ok;
  return ok;
}

// ---------------------------------------------------------------- partial writes

bool SaveFields(const Session& values, std::initializer_list<std::string_view> keys) {
  std::vector<const SplitField*> fields;
  for (std::string_view k : keys)
    for (const auto& f : splitFields())
      if (f.key == k) fields.push_back(&f);
  bool ok = true;
  // Only the forms the store holds: a per-field form written into a store
  // that kept only the whole record would shadow its other fields.
  if (Session split; split.LoadSplit()) {
    for (const SplitField* f : fields) ok = split.Set(f->key, encodeField(values, f->member)) && ok;
  }
  if (Session whole; whole.Load()) {
    for (const SplitField* f : fields) copyField(whole, values, f->member);
    ok = whole.Save() && ok;
  }
  return ok;
}

// ---------------------------------------------------------------- across processes

Result<SessionStoreLock> SessionStoreLock::Take(const Context& ctx) {
  auto path = defaultSessionStorePath();
  if (!path) return SessionStoreLock(-1);
  const std::string file = JoinPath({DirName(*path), "session_renewal.lock"});
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SessionStoreLock(-1);
  // A wait that its caller may end: the lock is asked for again every few
  // milliseconds rather than waited for in the kernel.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SessionStoreLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return SessionStoreLock(-1);
    }
    if (auto st = ctx.Sleep(std::chrono::milliseconds(5)); !st) {
      ::close(fd);
      return Fail(st.error());
    }
  }
}

SessionStoreLock::SessionStoreLock(SessionStoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SessionStoreLock::~SessionStoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kx::velkapi::auth
