#pragma once
// The settings page's service: the settings record as the page sees it
// (camelCase keys, every key present), and the checks and clamps applied to
// what the page sends before it is stored.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/addons/config/config.h"
#include "core/error.h"
#include "core/json.h"
#include "core/window_context.h"

namespace kx::server::launcherconfig {

inline constexpr std::uint64_t kMaxDownloadThreads = 100;
inline constexpr std::int64_t kMinMemoryMB = 512;
inline constexpr std::int64_t kMaxMemoryMB = 8192;

struct MinecraftSoundSettingsDTO {
  double Master = 0;
  double Music = 0;
  double Record = 0;
  double Weather = 0;
  double Block = 0;
  double Hostile = 0;
  double Neutral = 0;
  double Player = 0;
  double Ambient = 0;
  double Voice = 0;

  bool operator==(const MinecraftSoundSettingsDTO&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = MinecraftSoundSettingsDTO;
    return fields(field("master", &S::Master), field("music", &S::Music), field("record", &S::Record),
                  field("weather", &S::Weather), field("block", &S::Block), field("hostile", &S::Hostile),
                  field("neutral", &S::Neutral), field("player", &S::Player), field("ambient", &S::Ambient),
                  field("voice", &S::Voice));
  }
};

struct MinecraftDefaultSettingsDTO {
  std::int64_t Memory = 0;
  std::string Language;
  double MouseSensitivity = 0;
  double FOV = 0;
  std::int64_t GUIScale = 0;
  bool AutoJump = false;
  std::int64_t MaxFPS = 0;
  std::optional<MinecraftSoundSettingsDTO> Sound;  // null when absent

  bool operator==(const MinecraftDefaultSettingsDTO&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = MinecraftDefaultSettingsDTO;
    return fields(field("memory", &M::Memory), field("language", &M::Language),
                  field("mouseSensitivity", &M::MouseSensitivity), field("fov", &M::FOV),
                  field("guiScale", &M::GUIScale), field("autoJump", &M::AutoJump), field("maxFps", &M::MaxFPS),
                  field("sound", &M::Sound));
  }
};

struct SettingsDTO {
  bool AutoUpdate = false;
  std::uint64_t DownloadThreads = 0;
  std::uint64_t MaxDownloadThreads = 0;
  std::string Language;
  std::string ModpackGet;
  std::string CanConnect;
  std::string Sandbox;
  std::string SandboxMode;
  bool Notifications = false;
  bool NotificationSound = false;
  bool MessengerNotifications = false;
  bool MessengerSound = false;
  bool CallSound = false;
  bool ChatWindowOnTop = false;
  bool CallsAllowHost = false;
  bool MessengerStoreMessages = false;
  bool MuteWhileInGame = false;
  bool LockMouseInGame = false;
  std::int64_t MaxMemoryMB = 0;
  std::string LauncherVersion;
  MinecraftDefaultSettingsDTO MinecraftDefaultSettings;

  bool operator==(const SettingsDTO&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SettingsDTO;
    return fields(field("autoUpdate", &S::AutoUpdate), field("downloadThreads", &S::DownloadThreads),
                  field("maxDownloadThreads", &S::MaxDownloadThreads), field("language", &S::Language),
                  field("modpackGet", &S::ModpackGet), field("canConnect", &S::CanConnect),
                  field("sandbox", &S::Sandbox), field("sandboxMode", &S::SandboxMode),
                  field("notifications", &S::Notifications), field("notificationSound", &S::NotificationSound),
                  field("messengerNotifications", &S::MessengerNotifications),
                  field("messengerSound", &S::MessengerSound), field("callSound", &S::CallSound),
                  field("chatWindowOnTop", &S::ChatWindowOnTop), field("callsAllowHost", &S::CallsAllowHost),
                  field("messengerStoreMessages", &S::MessengerStoreMessages),
                  field("muteWhileInGame", &S::MuteWhileInGame), field("lockMouseInGame", &S::LockMouseInGame),
                  field("maxMemoryMb", &S::MaxMemoryMB), field("launcherVersion", &S::LauncherVersion),
                  field("minecraftDefaultSettings", &S::MinecraftDefaultSettings));
  }
};

// The running launcher's version shown on the page: "dev" until the shell
// sets it. Leading blanks, tabs, "v" and "V" and trailing blanks and tabs
// are dropped; a text with nothing left changes nothing.
void SetVersion(std::string_view version);
std::string RunningVersion();
// Back to "dev" (tests).
void ResetVersionForTest();

// The page record for a settings record.
SettingsDTO settingsFromConfig(const config::Config& cfg);

class Service : public WindowContextHolder {
 public:
  // Works on the process-wide settings unless given a store (tests).
  explicit Service(config::Store* store = nullptr);

  // The normalised settings; never fails.
  Result<SettingsDTO> GetSettings();
  // Checks and clamps the page's record, stores it and returns what was
  // stored.
  Result<SettingsDTO> UpdateSettings(const SettingsDTO& in);

 private:
  config::Store& store() const;

  config::Store* store_;
};

std::unique_ptr<Service> New();

}  // namespace kx::server::launcherconfig
