#pragma once
// The device's one account session and the store that keeps it across
// restarts.
//
// Nothing of the session lives in memory between calls: every user loads a
// fresh record right before it needs a token and writes it back field by
// field (SaveSplit) and whole (Save) after obtaining new tokens.
//
// Entries live in the desktop secret store under the service
// "velkapi_launcher", one item per key. A value longer than 400 bytes is cut
// into numbered parts with a count entry beside them. Wherever the secret
// store cannot be used (no session bus, no Secret Service), and always in QA
// mode, each operation falls back to "session_store.json" in the "cache"
// folder of the game directory. The choice is made per operation and never
// remembered.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::auth {

inline constexpr std::string_view kKeyringService = "velkapi_launcher";
inline constexpr std::string_view kSessionJSONKey = "session_json_v1";
inline constexpr std::string_view kSessionStoreFile = "session_store.json";
// Longest value stored under its own key; longer ones are cut into parts.
inline constexpr size_t kChunkSize = 400;
// Most parts one value may have. A count entry above it is damage, not a
// value: honouring it would mean a near endless run of secret-store calls.
inline constexpr std::int64_t kMaxChunks = 1024;

struct Session {
  std::string AccessToken;
  std::string LauncherToken;
  std::string RefreshToken;
  std::string MicrosoftTenant;
  std::string MicrosoftRefreshToken;
  std::string MicrosoftEmail;
  std::string McAccessToken;
  std::int64_t McExpiresAt = 0;
  bool HasJavaEdition = false;
  std::string UUID;
  std::string Username;
  std::string LauncherSessionID;
  std::string LauncherAccessToken;
  std::string LauncherRefreshToken;
  std::int64_t LauncherExpiresAt = 0;
  std::string YgAccessToken;
  std::string YgClientToken;
  std::string YgSelectedProfileID;
  std::string YgSelectedProfileName;

  bool operator==(const Session&) const = default;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = Session;
    return fields(field("AccessToken", &S::AccessToken), field("LauncherToken", &S::LauncherToken),
                  field("RefreshToken", &S::RefreshToken),
                  field("microsoft_tenant", &S::MicrosoftTenant, omitempty),
                  field("ms_refresh_token", &S::MicrosoftRefreshToken, omitempty),
                  field("microsoft_email", &S::MicrosoftEmail, omitempty),
                  field("mc_access_token", &S::McAccessToken, omitempty),
                  field("mc_expires_at", &S::McExpiresAt, omitempty),
                  field("has_java_entitlement", &S::HasJavaEdition, omitempty), field("uuid", &S::UUID, omitempty),
                  field("username", &S::Username, omitempty),
                  field("launcher_session_id", &S::LauncherSessionID, omitempty),
                  field("launcher_access_token", &S::LauncherAccessToken, omitempty),
                  field("launcher_refresh_token", &S::LauncherRefreshToken, omitempty),
                  field("launcher_expires_at", &S::LauncherExpiresAt, omitempty),
                  field("yg_access_token", &S::YgAccessToken, omitempty),
                  field("yg_client_token", &S::YgClientToken, omitempty),
                  field("yg_selected_profile_id", &S::YgSelectedProfileID, omitempty),
                  field("yg_selected_profile_name", &S::YgSelectedProfileName, omitempty));
  }

  // One entry. Set and Delete report success; Get reports whether the
  // entry was found. Writes and reads of the same key are serialised
  // within the process, so a long value's count and parts never mix with
  // another task's write of that key.
  bool Set(std::string_view key, std::string_view value) const;
  bool Get(std::string_view key, std::string& value) const;
  bool Delete(std::string_view key) const;

  // The whole record under "session_json_v1".
  bool Save() const;
  // Decodes "session_json_v1" onto this record; members absent from it keep
  // their values. True when the entry was found and decoded.
  bool Load();
  bool Clear() const;

  // Every field under its own key. SaveSplit is true only when all
  // nineteen writes succeeded, LoadSplit when at least one key was found,
  // ClearSplit when all nineteen deletes succeeded.
  bool SaveSplit() const;
  bool LoadSplit();
  bool ClearSplit() const;
};

// The entry keys of the per-field form, in field order.
const std::array<std::string_view, 19>& SplitKeys();

// Writes only the fields named by keys (keys of the per-field form), with
// their values in values, onto the record as the store holds it now, in
// each form the store holds: a record written whole from a copy read
// earlier would put back whatever another task or process changed since.
// True when every write succeeded.
bool SaveFields(const Session& values, std::initializer_list<std::string_view> keys);

// Every process of the launcher (the main window's, each chat, call and
// viewer window's, the developer console) reads and writes the one store,
// so a read-change-write of the session that must not overlap another one,
// a token renewal above all, is held across processes by this lock: a
// file lock on "session_renewal.lock" beside the file store, which the
// system lets go of when its process ends, whichever way it ends.
class SessionStoreLock {
 public:
  // Waits for the lock until ctx ends. A lock file that cannot be made
  // (no folder for it) is no reason to refuse the caller: it gets a lock
  // that holds nothing, and its process's own serialising still stands.
  static Result<SessionStoreLock> Take(const Context& ctx);
  SessionStoreLock(SessionStoreLock&& o) noexcept;
  SessionStoreLock& operator=(SessionStoreLock&&) = delete;
  ~SessionStoreLock();

 private:
  explicit SessionStoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The record's token values (its access, launcher, refresh, Microsoft,
// Minecraft and authlib tokens), blank ones left out.
std::vector<std::string> TokenValues(const Session& s);
// Every token value this process has read from or written to the store,
// at most the 64 newest. A renewal replaces the stored tokens, and the
// replaced ones stay valid at the server for a while: what masks the
// account's tokens in text the launcher writes masks these too.
std::vector<std::string> HeldTokens();

// ---------------------------------------------------------------- secret store

// The desktop secret store as the session store sees it: one text value
// per key under a service. A missing item and an unreachable service must
// fail with texts the classifiers below recognise.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual Status Set(std::string_view service, std::string_view key, std::string_view value) = 0;
  virtual Result<std::string> Get(std::string_view service, std::string_view key) = 0;
  virtual Status Delete(std::string_view service, std::string_view key) = 0;
  // Every entry of the service from one exchange with the store, for a
  // whole session loaded at once. A store that cannot do that fails, and
  // the session is then read key by key.
  virtual Result<std::map<std::string, std::string>> GetAll(std::string_view service);
};

// The desktop secret store (platform/secret), its failures worded for the
// routing below.
std::shared_ptr<Keyring> desktopKeyring();
// The secret store in use (the desktop one unless replaced).
std::shared_ptr<Keyring> CurrentKeyring();
// Installs k and returns the previous one; nullptr restores the desktop
// secret store.
std::shared_ptr<Keyring> SetKeyring(std::shared_ptr<Keyring> k);

// The failure means the item does not exist.
bool isKeyringNotFound(const Error& err);
// The failure means the secret store cannot be used at all, so the file
// takes over. A not-found failure never counts as one.
bool shouldUseFileSessionStore(const Error& err);

// ---------------------------------------------------------------- routing

// One entry operation, routed to the secret store or the file store.
Status sessionStoreSet(std::string_view key, std::string_view value);
Result<std::string> sessionStoreGet(std::string_view key);
Status sessionStoreDelete(std::string_view key);

// "session store key not found": the file store lacks the key.
const Error& ErrSessionStoreKeyNotFound();

// The game root whose "cache" folder keeps the file store, installed by
// the process's entry once it knows the root; returns the one before. The
// user's root, never a pack folder: the session outlives a game run.
std::string SetSessionStoreRoot(std::string root);

// "session_store.json" in the "cache" folder of the installed root (else the
// default game directory, else "KestrovaLauncher" in the user's
// configuration folder). The "cache" folder is made 0700 on the way.
Result<std::string> defaultSessionStorePath();

// The fallback line is written once per process; tests start afresh.
void resetFallbackLogOnce();

}  // namespace kx::velkapi::auth
