/*
 * Holds the launcher's version text and translates between the stored config record and the record
 * the page works with. Reading copies the config, normalises the copy and converts it, filling
 * unset options with defaults. Writing goes the other way: the page's record is checked and
 * clamped first, copied into the config inside one store update, normalised there, then read back
 * and converted for the reply. The version lives in a process-wide string behind its own mutex,
 * separate from the config store.
 */
#include "backend/server/launcherconfig/service.h"

#include <algorithm>

#include "core/goformat.h"

namespace kx::server::launcherconfig {

namespace {

// Guards g_version, which is shared by all threads; RunningVersion returns a copy so no reference
// outlives the lock.
std::mutex g_versionMu;
std::string g_version = "dev";

// Strips from both ends without touching the middle: " v1.2.0\t" becomes "1.2.0". Text made only
// of blanks and v's comes out empty, which SetVersion ignores.
std::string trimVersion(std::string_view v) {
  size_t b = 0;
  while (b < v.size() && (v[b] == ' ' || v[b] == '\t' || v[b] == 'v' || v[b] == 'V')) ++b;
  size_t e = v.size();
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  return std::string(v.substr(b, e - b));
}

double clampFloat(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// An unset level means full volume, 1.0, while a stored 0 stays silent; a stored 1.7 reads as 1.
double soundValue(const std::optional<double>& level) {
  return level ? clampFloat(*level, 0, 1) : 1.0;
}

MinecraftSoundSettingsDTO soundDTOFromConfig(const config::MinecraftSoundSettings& s) {
  MinecraftSoundSettingsDTO d;
  d.Master = soundValue(s.Master);
  d.Music = soundValue(s.Music);
  d.Record = soundValue(s.Record);
  d.Weather = soundValue(s.Weather);
  d.Block = soundValue(s.Block);
  d.Hostile = soundValue(s.Hostile);
  d.Neutral = soundValue(s.Neutral);
  d.Player = soundValue(s.Player);
  d.Ambient = soundValue(s.Ambient);
  d.Voice = soundValue(s.Voice);
  return d;
}

MinecraftSoundSettingsDTO clampSoundDTO(MinecraftSoundSettingsDTO d) {
  // The pointers refer to the by-value parameter, so the caller's record is left as it was. A new
  // sound channel has to be added to this list, or it is stored unclamped.
  for (double* v : {&d.Master, &d.Music, &d.Record, &d.Weather, &d.Block, &d.Hostile, &d.Neutral, &d.Player,
                    &d.Ambient, &d.Voice}) {
    *v = clampFloat(*v, 0, 1);
  }
  return d;
}

config::MinecraftSoundSettings soundDTOToConfig(const MinecraftSoundSettingsDTO& d) {
  config::MinecraftSoundSettings s;
  s.Master = d.Master;
  s.Music = d.Music;
  s.Record = d.Record;
  s.Weather = d.Weather;
  s.Block = d.Block;
  s.Hostile = d.Hostile;
  s.Neutral = d.Neutral;
  s.Player = d.Player;
  s.Ambient = d.Ambient;
  s.Voice = d.Voice;
  return s;
}

}  // namespace

void SetVersion(std::string_view version) {
  std::string v = trimVersion(version);
  if (v.empty()) return;
  std::lock_guard lk(g_versionMu);
  g_version = std::move(v);
}

std::string RunningVersion() {
  std::lock_guard lk(g_versionMu);
  return g_version;
}

void ResetVersionForTest() {
  std::lock_guard lk(g_versionMu);
  g_version = "dev";
}

SettingsDTO settingsFromConfig(const config::Config& c) {
  SettingsDTO d;
  // Unset switches read as on here, except MuteWhileInGame and AutoJump, which read as off.
  d.AutoUpdate = c.AutoUpdate.value_or(true);
  d.DownloadThreads = c.DownloadThreads;
  d.MaxDownloadThreads = kMaxDownloadThreads;
  d.Language = c.Language;
  d.ModpackGet = c.ModpackGet;
  d.CanConnect = c.CanConnect;
  d.Sandbox = c.Sandbox;
  d.SandboxMode = c.SandboxMode;
  d.Notifications = c.Notifications.value_or(true);
  d.NotificationSound = c.NotificationSound.value_or(true);
  d.MessengerNotifications = c.MessengerNotifications.value_or(true);
  d.MessengerSound = c.MessengerSound.value_or(true);
  d.CallSound = c.CallSound.value_or(true);
  d.ChatWindowOnTop = c.ChatWindowOnTop.value_or(true);
  d.CallsAllowHost = c.CallsAllowHost.value_or(true);
  d.MessengerStoreMessages = c.MessengerStoreMessages.value_or(true);
  d.MuteWhileInGame = c.MuteWhileInGame.value_or(false);
  d.LockMouseInGame = c.LockMouseInGame.value_or(true);
  d.MaxMemoryMB = kMaxMemoryMB;
  d.LauncherVersion = RunningVersion();

  const auto& m = c.MinecraftDefaultSettings;
  auto& dm = d.MinecraftDefaultSettings;
  dm.Memory = m.Memory;
  dm.Language = m.Language;
  dm.MouseSensitivity = m.MouseSensitivity;
  dm.FOV = m.FOV;
  dm.GUIScale = m.GUIScale;
  dm.AutoJump = m.AutoJump.value_or(false);
  dm.MaxFPS = m.MaxFPS;
  dm.Sound = soundDTOFromConfig(m.Sound);
  return d;
}

Service::Service(config::Store* store) : store_(store) {}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

// Chosen on each call, so a null store_ means the global store is looked up at the time of use.
config::Store& Service::store() const { return store_ ? *store_ : config::Global(); }

Result<SettingsDTO> Service::GetSettings() {
  config::Config c = store().Get();
  // Normalises the local copy only; reading settings writes nothing back to the store.
  c.NormalizeRuntimeFields();
  return settingsFromConfig(c);
}

Result<SettingsDTO> Service::UpdateSettings(const SettingsDTO& in) {
  // Too many threads is an error and nothing is stored, whereas memory and FOV are quietly pulled
  // into range: a request for 100 MB becomes 512.
  if (in.DownloadThreads > kMaxDownloadThreads) {
    return Fail(Sprintf("download_threads must be <= %d", kMaxDownloadThreads));
  }
  MinecraftDefaultSettingsDTO game = in.MinecraftDefaultSettings;
  game.Memory = std::clamp(game.Memory, kMinMemoryMB, kMaxMemoryMB);
  game.FOV = clampFloat(game.FOV, -1, 1);

  auto st = store().Update([&](config::Config& c) -> Status {
    c.AutoUpdate = in.AutoUpdate;
    c.DownloadThreads = in.DownloadThreads;
    c.Language = in.Language;
    c.ModpackGet = in.ModpackGet;
    c.CanConnect = in.CanConnect;
    c.Sandbox = in.Sandbox;
    c.SandboxMode = in.SandboxMode;
    c.Notifications = in.Notifications;
    c.NotificationSound = in.NotificationSound;
    c.MessengerNotifications = in.MessengerNotifications;
    c.MessengerSound = in.MessengerSound;
    c.CallSound = in.CallSound;
    c.ChatWindowOnTop = in.ChatWindowOnTop;
    c.CallsAllowHost = in.CallsAllowHost;
    c.MessengerStoreMessages = in.MessengerStoreMessages;
    c.MuteWhileInGame = in.MuteWhileInGame;
    c.LockMouseInGame = in.LockMouseInGame;

    auto& m = c.MinecraftDefaultSettings;
    m.Memory = game.Memory;
    m.Language = game.Language;
    m.MouseSensitivity = game.MouseSensitivity;
    m.FOV = game.FOV;
    m.GUIScale = game.GUIScale;
    m.AutoJump = game.AutoJump;
    m.MaxFPS = game.MaxFPS;
    // A record without sound levels keeps the stored ones instead of resetting them.
    if (game.Sound) m.Sound = soundDTOToConfig(clampSoundDTO(*game.Sound));

    c.NormalizeRuntimeFields();
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Reads the store again so the page gets the normalised values, which may differ from what it
  // sent.
  return settingsFromConfig(store().Get());
}

}  // namespace kx::server::launcherconfig
