#pragma once
// The launcher settings: the record kept in "launcher.json" in the launcher
// data folder, and the one process-wide copy every area reads.
//
// Loading is forgiving (keys in any letter case, values converted between
// text, numbers and booleans, missing keys filled from the defaults, a file
// that is not JSON moved aside and replaced), and every load and write
// passes the same normalisation, so readers never see an out-of-range or
// unknown value.
//
// The record holds the user's choices only. The game root is read here by
// the places a request starts (entry, console command, page call) and
// handed down from there; a pack's run carries its pack folder as a value
// of the run and never shows it through the settings.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::config {

// "config not initialized (call config.Init first)"
const Error& ErrNotInitialized();

struct MinecraftSoundSettings {
  std::optional<double> Master;
  std::optional<double> Music;
  std::optional<double> Record;
  std::optional<double> Weather;
  std::optional<double> Block;
  std::optional<double> Hostile;
  std::optional<double> Neutral;
  std::optional<double> Player;
  std::optional<double> Ambient;
  std::optional<double> Voice;

  // Clamps set levels to 0..1; an unset level takes the default's (or 1.0).
  void ApplyDefaults(const MinecraftSoundSettings& defaults);
  bool operator==(const MinecraftSoundSettings&) const = default;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = MinecraftSoundSettings;
    return fields(field("master", &S::Master), field("music", &S::Music), field("record", &S::Record),
                  field("weather", &S::Weather), field("block", &S::Block), field("hostile", &S::Hostile),
                  field("neutral", &S::Neutral), field("player", &S::Player), field("ambient", &S::Ambient),
                  field("voice", &S::Voice));
  }
};

struct MinecraftDefaultSettings {
  std::int64_t Memory = 0;  // megabytes of heap
  std::string Language;     // game language code, "ru_ru"
  double MouseSensitivity = 0;
  double FOV = 0;  // -1..1
  std::int64_t GUIScale = 0;
  std::optional<bool> AutoJump;
  std::int64_t MaxFPS = 0;
  MinecraftSoundSettings Sound;

  void ApplyDefaults(std::string_view launcherLanguage, const MinecraftDefaultSettings& defaults);
  bool operator==(const MinecraftDefaultSettings&) const = default;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = MinecraftDefaultSettings;
    return fields(field("memory", &M::Memory), field("language", &M::Language),
                  field("mouse_sensitivity", &M::MouseSensitivity), field("fov", &M::FOV),
                  field("gui_scale", &M::GUIScale), field("auto_jump", &M::AutoJump), field("max_fps", &M::MaxFPS),
                  field("sound", &M::Sound));
  }
};

MinecraftSoundSettings DefaultMinecraftSoundSettings();
MinecraftDefaultSettings DefaultMinecraftSettings(std::string_view launcherLanguage);

struct Config {
  std::optional<bool> AutoUpdate;
  std::string MinecraftDirectory;
  std::uint64_t DownloadThreads = 0;
  std::string Language;
  std::string LauncherDirectory;
  std::string LauncherVersion;
  std::string ModpackGet;
  std::string CanConnect;
  std::string Sandbox;
  std::string SandboxMode;
  std::optional<bool> Notifications;
  std::optional<bool> NotificationSound;
  std::optional<bool> MessengerNotifications;
  std::optional<bool> MessengerSound;
  std::optional<bool> CallSound;
  std::optional<bool> ChatWindowOnTop;
  std::optional<bool> CallsAllowHost;
  std::optional<bool> MessengerStoreMessages;
  std::optional<bool> MuteWhileInGame;
  std::optional<bool> LockMouseInGame;
  std::optional<std::int64_t> MessengerCacheTotalMB;
  std::optional<std::int64_t> MessengerCacheMediaMB;
  std::optional<std::int64_t> MessengerCacheTTLDays;
  std::optional<std::int64_t> MessengerCacheMaxChats;
  config::MinecraftDefaultSettings MinecraftDefaultSettings;
  bool SecureRuntimeAncestorTraverseRXFallback = false;
  bool SecureRuntimeAncestorGrantVolumeRoot = false;

  // Clamps, trims and fills what every reader relies on.
  void NormalizeRuntimeFields();
  // Fills what is missing from defaults; true when anything was filled or
  // changed.
  Result<bool> ApplyDefaults(const Config& defaults);

  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = Config;
    return fields(field("auto_update", &C::AutoUpdate), field("minecraft_directory", &C::MinecraftDirectory),
                  field("download_threads", &C::DownloadThreads), field("language", &C::Language),
                  field("launcher_directory", &C::LauncherDirectory),
                  field("launcher_version", &C::LauncherVersion), field("modpack_get", &C::ModpackGet),
                  field("can_connect", &C::CanConnect), field("sandbox", &C::Sandbox),
                  field("sandbox_mode", &C::SandboxMode), field("notifications", &C::Notifications),
                  field("notification_sound", &C::NotificationSound),
                  field("messenger_notifications", &C::MessengerNotifications),
                  field("messenger_sound", &C::MessengerSound), field("call_sound", &C::CallSound),
                  field("chat_window_on_top", &C::ChatWindowOnTop), field("calls_allow_host", &C::CallsAllowHost),
                  field("messenger_store_messages", &C::MessengerStoreMessages),
                  field("mute_while_in_game", &C::MuteWhileInGame),
                  field("lock_mouse_in_game", &C::LockMouseInGame),
                  field("messenger_cache_total_mb", &C::MessengerCacheTotalMB),
                  field("messenger_cache_media_mb", &C::MessengerCacheMediaMB),
                  field("messenger_cache_ttl_days", &C::MessengerCacheTTLDays),
                  field("messenger_cache_max_chats", &C::MessengerCacheMaxChats),
                  field("minecraft_default_settings", &C::MinecraftDefaultSettings),
                  field("secure_runtime_ancestor_rx_fallback", &C::SecureRuntimeAncestorTraverseRXFallback),
                  field("secure_runtime_ancestor_grant_volume_root", &C::SecureRuntimeAncestorGrantVolumeRoot));
  }
};

// The choice settings: the value trimmed and lower-cased when it is one of
// the allowed words, else the default word.
std::string NormalizeModpackGet(std::string_view v);   // all|friends|nothing, "friends"
std::string NormalizeCanConnect(std::string_view v);   // all|friends|invite, "friends"
std::string NormalizeSandbox(std::string_view v);      // ask|never|always|unverified, "unverified"
std::string NormalizeSandboxMode(std::string_view v);  // easy|medium|hard, "medium"
// The value, else the launcher language, else "ru_RU"; "-" becomes "_" and
// the result is lower-cased.
std::string NormalizeMinecraftLanguage(std::string_view value, std::string_view launcherLanguage);

// The defaults record for the given game root and data folder (both
// cleaned here).
Config DefaultLauncherConfig(std::string_view minecraftDir, std::string_view launcherDataDir);

// The file's bytes for a record: the normalised record, indented by two
// spaces, without a trailing newline.
std::string EncodeConfig(const Config& cfg);

struct StoreOptions {
  // Empty: the real folders (DefaultLauncherDataDir, DefaultMinecraftDir).
  std::string dataDir;
  std::string minecraftDir;
  // Where an older "launcher.json" may sit; empty: the running executable's
  // folder.
  std::string executableDir;
  // Time stamps of ".bak-file-" names; nullptr: the system clock.
  const Clock* clock = nullptr;
};

// The settings package's state: the record, the file it came from and
// whether this start created it, all under one lock.
// Every call is safe from any thread; the record is guarded by one lock.
class Store {
 public:
  explicit Store(StoreOptions opts = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Loads (or creates, repairs, rewrites) the file and publishes the
  // record. On failure the previous state stays.
  Status Init();
  // Writes the record.
  Status Save();
  // Applies fn to the live record, normalises and writes it. fn runs under
  // the settings lock and must not call back into the store. An error of fn
  // comes back unchanged and nothing is written.
  Status Update(const std::function<Status(Config&)>& fn);
  // Changes the record in memory only (nothing is written).
  void Modify(const std::function<void(Config&)>& fn);

  Result<std::string> Path() const;
  // The folder of the loaded file.
  Result<std::string> BaseDir() const;
  // Normalises the live record and reports Notifications.
  bool NotificationsEnabled();

  // A consistent copy of the record.
  Config Get() const;
  bool WasCreated() const;

 private:
  Result<Config> defaultsRecord() const;
  Status writeLocked(const std::string& path, const Config& cfg) const;
  Status ensureDirLocked(const std::string& dir) const;
  void migrateLegacyLocked(const std::string& path, const std::string& dataDir) const;
  const Clock& clock() const;

  StoreOptions opts_;
  mutable std::mutex mu_;
  Config cfg_;
  std::string path_;
  bool wasCreated_ = false;
};

// The process-wide settings.
Store& Global();

Status Init();
Status Save();
Status Update(const std::function<Status(Config&)>& fn);
Result<std::string> Path();
Result<std::string> BaseDir();
// BaseDir, and when that fails or is blank, the settings loaded (Init) and
// BaseDir asked again: where the small stores beside the settings live.
Result<std::string> SettingsDir();
bool NotificationsEnabled();
// A copy of the process-wide record.
Config Cfg();
bool WasCreated();

// The game root of the process-wide record, trimmed; blank is an error.
// For the places a request starts only: everything below them takes the
// root from its caller.
Result<std::string> GameRoot();

}  // namespace kx::config
