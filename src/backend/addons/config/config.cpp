/*
 * Loads, repairs and saves the launcher's settings file. Store::Init builds defaults, copies over
 * a file found beside the executable if there is none yet, decodes the JSON leniently, fills the
 * gaps and rewrites the file when something was missing or changed. Afterwards Save and Update
 * write the settings held in memory through writeLocked, which encodes a normalised copy. mu_
 * guards the settings, and an empty path_ marks a store whose Init has not yet succeeded. The free
 * functions at the end forward to one process-wide Store.
 */
#include "core/paths.h"
#include "backend/addons/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/flag.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::config {

namespace {

constexpr std::uint64_t kDefaultDownloadThreads = 15;
constexpr std::uint64_t kMaxDownloadThreads = 100;
constexpr std::int64_t kDefaultMemory = 2048;
constexpr std::int64_t kDefaultGUIScale = 3;
constexpr std::int64_t kDefaultMaxFPS = 120;
constexpr std::string_view kDefaultLanguage = "ru_RU";
constexpr std::string_view kDefaultLauncherVersion = "0.0.1";
constexpr std::string_view kFileName = "launcher.json";

// The keys whose absence makes a load rewrite the file. "notifications",
// "notification_sound" and the messenger cache overrides are left out on
// purpose: files written before they existed must not be rewritten for them.
constexpr std::string_view kPersistedKeys[] = {
    "auto_update", "download_threads", "language", "launcher_directory", "launcher_version",
    "minecraft_directory", "modpack_get", "can_connect", "sandbox", "sandbox_mode",
    "minecraft_default_settings", "secure_runtime_ancestor_rx_fallback",
    "secure_runtime_ancestor_grant_volume_root", "messenger_notifications", "messenger_sound", "call_sound",
    "chat_window_on_top", "calls_allow_host", "messenger_store_messages", "mute_while_in_game",
    "lock_mouse_in_game",
};

// Ignores case and surrounding blanks, so " Friends " gives "friends". A blank or unknown value
// gives def, which means the result is always one of the allowed words as long as def is.
std::string choice(std::string_view v, std::initializer_list<std::string_view> allowed, std::string_view def) {
  std::string s = strings::ASCIIToLower(strings::TrimSpaceView(v));
  for (auto a : allowed) {
    if (s == a) return s;
  }
  return std::string(def);
}

double clampFloat64(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Zero means "not set" and becomes 15, not the lowest count; 500 is cut to 100.
std::uint64_t clampDownloadThreads(std::uint64_t n) {
  if (n == 0) return kDefaultDownloadThreads;
  return std::min(n, kMaxDownloadThreads);
}

// Only an absent level takes the default, or full volume when the default is absent too. A stored
// 0 is a real choice and stays silent.
void applySoundDefault(std::optional<double>& level, const std::optional<double>& def) {
  if (level) {
    *level = clampFloat64(*level, 0, 1);
    return;
  }
  level = clampFloat64(def.value_or(1.0), 0, 1);
}

// A blank path stays empty instead of going through CleanPath, so later checks still see it as not
// set.
std::string cleanedOrEmpty(std::string_view p) {
  std::string t = strings::TrimSpace(p);
  return t.empty() ? std::string() : CleanPath(t);
}

// Empty when the executable's path is unknown; migrateLegacyLocked then has nowhere to look and
// gives up.
std::string executableDir() {
  std::string p = ExecutablePath();
  return p.empty() ? std::string() : DirName(p);
}

// ---------------------------------------------------------------- lenient reader
//
// The file is hand-editable, so a value of a neighbouring type is taken
// for what it says: "15" for a number, 1 or "true" for a boolean, a number
// for a text. Only a value that cannot mean anything for its setting (an
// object for a number, a word for a boolean) is an error.

using json::Value;

// Reads settings one by one and remembers the first error instead of stopping, so decodeLenient
// can list its fields without a check after each. What was read must not be used once err is set.
class LenientReader {
 public:
  std::optional<Error> err;

  // The value under key (exact, else in any letter case); null counts as
  // absent.
  static const Value* find(const Value& obj, std::string_view key) {
    // An exact key decides even when it is null: with "language" null and "Language" set, the
    // setting counts as absent. Only without an exact key is the first match in another letter
    // case taken.
    if (!obj.is_object()) return nullptr;
    if (auto it = obj.find(std::string(key)); it != obj.end()) return it->is_null() ? nullptr : &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (strings::ASCIIEqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
  }

  template <class T>
  void get(const Value& obj, std::string_view key, const std::string& prefix, T& out, const T& def) {
    // A failed conversion leaves out as it was and records the error; the default is used for
    // absent values only.
    const Value* v = find(obj, key);
    if (!v) {
      out = def;
      return;
    }
    convert(*v, prefix + std::string(key), out);
  }

  template <class T>
  void get(const Value& obj, std::string_view key, const std::string& prefix, std::optional<T>& out,
           const std::optional<T>& def) {
    const Value* v = find(obj, key);
    if (!v) {
      out = def;
      return;
    }
    // Converted through a plain T, so the optional is filled only on success and one set of
    // convert overloads serves both forms of get.
    T t{};
    if (convert(*v, prefix + std::string(key), t)) out = t;
  }

  // Opens a nested object: nullptr when absent (use the default) or not an
  // object (an error).
  const Value* object(const Value& obj, std::string_view key, const std::string& prefix) {
    // Both an absent key and a wrong type return nullptr, but only the wrong type sets err. The
    // defaults a caller then fills in are discarded with the rest when decodeLenient fails.
    const Value* v = find(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      fail(Sprintf("'%s' expected a map, got '%s'", prefix + std::string(key), kindName(*v)));
      return nullptr;
    }
    return v;
  }

 private:
  void fail(std::string msg) {
    // The first error is kept, so the message names the earliest bad setting in reading order.
    if (!err) err = Error(std::move(msg));
  }

  // Names kinds by their Go types, as the messages built here do. Null does not reach this point
  // because find treats it as absent, so what remains at the end is a number.
  static std::string kindName(const Value& v) {
    if (v.is_object()) return "map[string]interface {}";
    if (v.is_array()) return "[]interface {}";
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    return "float64";
  }

  bool unconvertible(const Value& v, const std::string& name, std::string_view type) {
    fail(Sprintf("'%s' expected type '%s', got unconvertible type '%s'", name, type, kindName(v)));
    return false;
  }

  // Just two reasons are told apart: everything other than a range error is reported as bad
  // syntax.
  static std::string strconvReason(const Error& e) {
    return e.message() == "value out of range" ? "value out of range" : "invalid syntax";
  }

  bool convert(const Value& v, const std::string& name, bool& out) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (v.is_number()) {
      out = v.get<double>() != 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // An empty string reads as the zero value, here and in the number conversions, and is not an
      // error.
      if (s.empty()) {
        out = false;
      } else if (auto b = flag::ParseBool(s)) {
        out = *b;
      } else {
        fail(Sprintf("cannot parse '%s' as bool: strconv.ParseBool: parsing %q: invalid syntax", name, s));
        return false;
      }
    } else {
      return unconvertible(v, name, "bool");
    }
    return true;
  }

  bool convert(const Value& v, const std::string& name, std::int64_t& out) {
    // Has to come before is_number_integer, which is true for unsigned values as well; a value
    // above INT64_MAX would otherwise be read as signed without the overflow check.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        fail(Sprintf("cannot parse '%s', %d overflows int", name, u));
        return false;
      }
      out = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(d > -9.3e18 && d < 9.3e18)) {
        fail(Sprintf("cannot parse '%s', %v overflows int", name, d));
        return false;
      }
      // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
      out = static_cast<std::int64_t>(d);
    } else if (v.is_boolean()) {
      out = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = 0;
      } else if (auto n = flag::ParseInt(s)) {
        out = *n;
      } else {
        fail(Sprintf("cannot parse '%s' as int: strconv.ParseInt: parsing %q: %s", name, s, strconvReason(n.error())));
        return false;
      }
    } else {
      return unconvertible(v, name, "int");
    }
    return true;
  }

  bool convert(const Value& v, const std::string& name, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      // A negative number is refused, because the cast below would turn -1 into the largest
      // unsigned value.
      if (i < 0) {
        fail(Sprintf("cannot parse '%s', %d overflows uint", name, i));
        return false;
      }
      out = static_cast<std::uint64_t>(i);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // Phrased as a negation so that NaN is refused too. The bound 1.8e19 lies below 2^64, about
      // 1.845e19, so the cast stays in range; 15.7 becomes 15.
      if (!(d >= 0 && d < 1.8e19)) {
        fail(Sprintf("cannot parse '%s', %v overflows uint", name, d));
        return false;
      }
      out = static_cast<std::uint64_t>(d);
    } else if (v.is_boolean()) {
      out = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = 0;
      } else if (auto n = flag::ParseUint(s)) {
        out = *n;
      } else {
        fail(Sprintf("cannot parse '%s' as uint: strconv.ParseUint: parsing %q: %s", name, s,
                     strconvReason(n.error())));
        return false;
      }
    } else {
      return unconvertible(v, name, "uint");
    }
    return true;
  }

  bool convert(const Value& v, const std::string& name, double& out) {
    if (v.is_number()) {
      out = v.get<double>();
    } else if (v.is_boolean()) {
      out = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = 0;
        return true;
      }
      double d = 0;
      std::string_view t = s;
      // std::from_chars does not accept a leading plus, so it is removed first and "+0.5" reads as
      // 0.5.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      // The whole text must be used up: "0.5x" parses as far as the x and is refused.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        fail(Sprintf("cannot parse '%s' as float: strconv.ParseFloat: parsing %q: invalid syntax", name, s));
        return false;
      }
      out = d;
    } else {
      return unconvertible(v, name, "float64");
    }
    return true;
  }

  bool convert(const Value& v, const std::string& name, std::string& out) {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (v.is_boolean()) {
      // A boolean becomes "1" or "0", not "true" or "false".
      out = v.get<bool>() ? "1" : "0";
    } else if (v.is_number_unsigned()) {
      out = std::to_string(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      out = std::to_string(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // Whole numbers lose their decimal form, so 15.0 becomes "15". Below 1e15 a double holds
      // integers exactly and the cast cannot overflow; larger or fractional values go to the
      // general formatter.
      if (std::trunc(d) == d && std::fabs(d) < 1e15) out = std::to_string(static_cast<std::int64_t>(d));
      else out = FormatFloatV(d);
    } else {
      return unconvertible(v, name, "string");
    }
    return true;
  }
};

// A missing object takes all the defaults, while a present one takes them level by level. The
// prefix serves only to name a setting in full in error messages.
void readSound(LenientReader& r, const Value* obj, const std::string& prefix, MinecraftSoundSettings& out,
               const MinecraftSoundSettings& def) {
  if (!obj) {
    out = def;
    return;
  }
  r.get(*obj, "master", prefix, out.Master, def.Master);
  r.get(*obj, "music", prefix, out.Music, def.Music);
  r.get(*obj, "record", prefix, out.Record, def.Record);
  r.get(*obj, "weather", prefix, out.Weather, def.Weather);
  r.get(*obj, "block", prefix, out.Block, def.Block);
  r.get(*obj, "hostile", prefix, out.Hostile, def.Hostile);
  r.get(*obj, "neutral", prefix, out.Neutral, def.Neutral);
  r.get(*obj, "player", prefix, out.Player, def.Player);
  r.get(*obj, "ambient", prefix, out.Ambient, def.Ambient);
  r.get(*obj, "voice", prefix, out.Voice, def.Voice);
}

void readGameOptions(LenientReader& r, const Value* obj, const std::string& prefix, MinecraftDefaultSettings& out,
                     const MinecraftDefaultSettings& def) {
  if (!obj) {
    out = def;
    return;
  }
  r.get(*obj, "memory", prefix, out.Memory, def.Memory);
  r.get(*obj, "language", prefix, out.Language, def.Language);
  r.get(*obj, "mouse_sensitivity", prefix, out.MouseSensitivity, def.MouseSensitivity);
  r.get(*obj, "fov", prefix, out.FOV, def.FOV);
  r.get(*obj, "gui_scale", prefix, out.GUIScale, def.GUIScale);
  r.get(*obj, "auto_jump", prefix, out.AutoJump, def.AutoJump);
  r.get(*obj, "max_fps", prefix, out.MaxFPS, def.MaxFPS);
  // The prefix grows with the nesting, so a bad level is reported as, for instance,
  // "minecraft_default_settings.sound.master".
  readSound(r, r.object(*obj, "sound", prefix), prefix + "sound.", out.Sound, def.Sound);
}

// Missing and null keys take the defaults' values.
Result<Config> decodeLenient(const Value& root, const Config& def) {
  // Every field starts from the file or from def, so a new setting needs a line here as well as a
  // default. Values are taken as written; ranges and allowed words are enforced later by
  // NormalizeRuntimeFields and ApplyDefaults.
  LenientReader r;
  Config c;
  const std::string p;
  r.get(root, "auto_update", p, c.AutoUpdate, def.AutoUpdate);
  r.get(root, "minecraft_directory", p, c.MinecraftDirectory, def.MinecraftDirectory);
  r.get(root, "download_threads", p, c.DownloadThreads, def.DownloadThreads);
  r.get(root, "language", p, c.Language, def.Language);
  r.get(root, "launcher_directory", p, c.LauncherDirectory, def.LauncherDirectory);
  r.get(root, "launcher_version", p, c.LauncherVersion, def.LauncherVersion);
  r.get(root, "modpack_get", p, c.ModpackGet, def.ModpackGet);
  r.get(root, "can_connect", p, c.CanConnect, def.CanConnect);
  r.get(root, "sandbox", p, c.Sandbox, def.Sandbox);
  r.get(root, "sandbox_mode", p, c.SandboxMode, def.SandboxMode);
  r.get(root, "notifications", p, c.Notifications, def.Notifications);
  r.get(root, "notification_sound", p, c.NotificationSound, def.NotificationSound);
  r.get(root, "messenger_notifications", p, c.MessengerNotifications, def.MessengerNotifications);
  r.get(root, "messenger_sound", p, c.MessengerSound, def.MessengerSound);
  r.get(root, "call_sound", p, c.CallSound, def.CallSound);
  r.get(root, "chat_window_on_top", p, c.ChatWindowOnTop, def.ChatWindowOnTop);
  r.get(root, "calls_allow_host", p, c.CallsAllowHost, def.CallsAllowHost);
  r.get(root, "messenger_store_messages", p, c.MessengerStoreMessages, def.MessengerStoreMessages);
  r.get(root, "mute_while_in_game", p, c.MuteWhileInGame, def.MuteWhileInGame);
  r.get(root, "lock_mouse_in_game", p, c.LockMouseInGame, def.LockMouseInGame);
  r.get(root, "messenger_cache_total_mb", p, c.MessengerCacheTotalMB, def.MessengerCacheTotalMB);
  r.get(root, "messenger_cache_media_mb", p, c.MessengerCacheMediaMB, def.MessengerCacheMediaMB);
  r.get(root, "messenger_cache_ttl_days", p, c.MessengerCacheTTLDays, def.MessengerCacheTTLDays);
  r.get(root, "messenger_cache_max_chats", p, c.MessengerCacheMaxChats, def.MessengerCacheMaxChats);
  readGameOptions(r, r.object(root, "minecraft_default_settings", p), "minecraft_default_settings.",
                  c.MinecraftDefaultSettings, def.MinecraftDefaultSettings);
  r.get(root, "secure_runtime_ancestor_rx_fallback", p, c.SecureRuntimeAncestorTraverseRXFallback,
        def.SecureRuntimeAncestorTraverseRXFallback);
  r.get(root, "secure_runtime_ancestor_grant_volume_root", p, c.SecureRuntimeAncestorGrantVolumeRoot,
        def.SecureRuntimeAncestorGrantVolumeRoot);
  // The single check for all the reads above: one unusable value fails the whole load.
  if (r.err) return Fail(*r.err);
  return c;
}

// The file as a JSON object; anything else means the file is broken.
Result<Value> parseFile(std::string_view data) {
  Value root;
  KX_CHECK(json::Unmarshal(data, root));
  // A file holding just null counts as an object without keys, so all settings take their
  // defaults.
  if (root.is_null()) return Value::object();
  if (!root.is_object()) {
    return Fail(Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                        root.is_array() ? "array" : root.is_string() ? "string" : root.is_boolean() ? "bool" : "number"));
  }
  return root;
}

// Looks at top-level keys only, and a key set to null counts as lacking. It needs the parsed file,
// because the decoded Config no longer shows which values came from defaults.
bool lacksPersistedKey(const Value& root) {
  for (auto key : kPersistedKeys) {
    if (!LenientReader::find(root, key)) return true;
  }
  return false;
}

}  // namespace

const Error& ErrNotInitialized() {
  static const Error& e = *new Error(Sentinel("config not initialized (call config.Init first)"));  // never destroyed: usable at exit
  return e;
}

// ---------------------------------------------------------------- normalisation

std::string NormalizeModpackGet(std::string_view v) { return choice(v, {"all", "friends", "nothing"}, "friends"); }

std::string NormalizeCanConnect(std::string_view v) { return choice(v, {"all", "friends", "invite"}, "friends"); }

std::string NormalizeSandbox(std::string_view v) {
  return choice(v, {"ask", "never", "always", "unverified"}, "unverified");
}

std::string NormalizeSandboxMode(std::string_view v) { return choice(v, {"easy", "medium", "hard"}, "medium"); }

// Takes the game's own language, else the launcher's, else the built-in default. The result uses
// the game's form: "en-US" becomes "en_us".
std::string NormalizeMinecraftLanguage(std::string_view value, std::string_view launcherLanguage) {
  std::string s = strings::TrimSpace(value);
  if (s.empty()) s = strings::TrimSpace(launcherLanguage);
  if (s.empty()) s = kDefaultLanguage;
  std::replace(s.begin(), s.end(), '-', '_');
  return strings::ASCIIToLower(s);
}

MinecraftSoundSettings DefaultMinecraftSoundSettings() {
  MinecraftSoundSettings s;
  for (auto* level : {&s.Master, &s.Music, &s.Record, &s.Weather, &s.Block, &s.Hostile, &s.Neutral, &s.Player,
                      &s.Ambient, &s.Voice}) {
    *level = 1.0;
  }
  return s;
}

MinecraftDefaultSettings DefaultMinecraftSettings(std::string_view launcherLanguage) {
  MinecraftDefaultSettings m;
  m.Memory = kDefaultMemory;
  // The empty first argument makes the game follow the launcher's language.
  m.Language = NormalizeMinecraftLanguage("", launcherLanguage);
  m.MouseSensitivity = 1.0;
  m.FOV = 0;
  m.GUIScale = kDefaultGUIScale;
  m.AutoJump = false;
  m.MaxFPS = kDefaultMaxFPS;
  m.Sound = DefaultMinecraftSoundSettings();
  return m;
}

// Clamps each level that is present and fills each absent one, so afterwards every level holds a
// value from 0 to 1.
void MinecraftSoundSettings::ApplyDefaults(const MinecraftSoundSettings& d) {
  applySoundDefault(Master, d.Master);
  applySoundDefault(Music, d.Music);
  applySoundDefault(Record, d.Record);
  applySoundDefault(Weather, d.Weather);
  applySoundDefault(Block, d.Block);
  applySoundDefault(Hostile, d.Hostile);
  applySoundDefault(Neutral, d.Neutral);
  applySoundDefault(Player, d.Player);
  applySoundDefault(Ambient, d.Ambient);
  applySoundDefault(Voice, d.Voice);
}

// Zero or less means "not set" for memory, sensitivity, scale and frame rate. Each is tried
// against d and then against a constant, because d may itself be unset: memory 0 with d at 0 ends
// at 2048.
void MinecraftDefaultSettings::ApplyDefaults(std::string_view launcherLanguage, const MinecraftDefaultSettings& d) {
  if (Memory <= 0) Memory = d.Memory;
  if (Memory <= 0) Memory = kDefaultMemory;
  if (!strings::TrimSpace(Language).empty()) Language = NormalizeMinecraftLanguage(Language, launcherLanguage);
  else Language = NormalizeMinecraftLanguage(d.Language, launcherLanguage);
  if (MouseSensitivity <= 0) MouseSensitivity = d.MouseSensitivity;
  if (MouseSensitivity <= 0) MouseSensitivity = 1;
  // Zero is a valid field of view, so the value is only clamped and never replaced by a default.
  FOV = clampFloat64(FOV, -1, 1);
  if (GUIScale <= 0) GUIScale = d.GUIScale;
  if (GUIScale <= 0) GUIScale = kDefaultGUIScale;
  // Tests whether a value is present, so an explicit false is kept.
  if (!AutoJump) AutoJump = d.AutoJump.value_or(false);
  if (MaxFPS <= 0) MaxFPS = d.MaxFPS;
  if (MaxFPS <= 0) MaxFPS = kDefaultMaxFPS;
  Sound.ApplyDefaults(d.Sound);
}

// Brings the settings into a usable state without reporting what changed. It runs after decoding,
// after Update's callback and on the copy being encoded, so it must be harmless to repeat.
// AutoUpdate and the directories are left to ApplyDefaults.
void Config::NormalizeRuntimeFields() {
  DownloadThreads = clampDownloadThreads(DownloadThreads);
  // Settled before the last line of this method, which derives the game's language from it.
  Language = strings::TrimSpace(Language);
  if (Language.empty()) Language = kDefaultLanguage;
  ModpackGet = NormalizeModpackGet(ModpackGet);
  CanConnect = NormalizeCanConnect(CanConnect);
  Sandbox = NormalizeSandbox(Sandbox);
  SandboxMode = NormalizeSandboxMode(SandboxMode);
  // These switches are on unless the user turned them off: absent becomes true, an explicit false
  // stays.
  for (auto* b : {&Notifications, &NotificationSound, &MessengerNotifications, &MessengerSound, &CallSound,
                  &ChatWindowOnTop, &LockMouseInGame}) {
    if (!*b) *b = true;
  }
  if (!MuteWhileInGame) MuteWhileInGame = false;
  // This setting and the next are forced on whatever the file or a caller put there, so a stored
  // false does not survive a load or a save.
  CallsAllowHost = true;
  MessengerStoreMessages = true;
  MinecraftDefaultSettings.ApplyDefaults(Language, DefaultMinecraftSettings(Language));
}

// Fills gaps from d and returns whether the file needs rewriting. Trimming blanks alone does not
// count as a change. It can fail only while looking up the default game directory, which is the
// first step, so nothing else has been altered by then.
Result<bool> Config::ApplyDefaults(const Config& d) {
  bool changed = false;

  if (strings::TrimSpace(MinecraftDirectory).empty()) {
    MinecraftDirectory = d.MinecraftDirectory;
    if (strings::TrimSpace(MinecraftDirectory).empty()) MinecraftDirectory = KX_TRY(DefaultMinecraftDir());
    changed = true;
  }

  if (DownloadThreads == 0) {
    // The default is capped as well: a d of 200 gives 100, and a d of 0 gives 15.
    DownloadThreads = d.DownloadThreads == 0 ? kDefaultDownloadThreads : std::min(d.DownloadThreads, kMaxDownloadThreads);
    changed = true;
  } else if (DownloadThreads > kMaxDownloadThreads) {
    DownloadThreads = kMaxDownloadThreads;
    changed = true;
  }

  if (std::string t = strings::TrimSpace(Language); !t.empty()) {
    Language = t;
  } else {
    Language = strings::TrimSpace(d.Language);
    if (Language.empty()) Language = kDefaultLanguage;
    changed = true;
  }

  if (!AutoUpdate) {
    AutoUpdate = d.AutoUpdate.value_or(true);
    changed = true;
  }

  if (std::string t = strings::TrimSpace(LauncherDirectory); !t.empty()) {
    // With both values blank the field stays as it is and no change is reported, since there is
    // nothing better to write.
    LauncherDirectory = t;
  } else if (std::string dt = strings::TrimSpace(d.LauncherDirectory); !dt.empty()) {
    LauncherDirectory = dt;
    changed = true;
  }

  if (std::string t = strings::TrimSpace(LauncherVersion); !t.empty()) {
    LauncherVersion = t;
  } else {
    LauncherVersion = strings::TrimSpace(d.LauncherVersion);
    if (LauncherVersion.empty()) LauncherVersion = kDefaultLauncherVersion;
    changed = true;
  }

  if (!strings::TrimSpace(ModpackGet).empty()) {
    std::string n = NormalizeModpackGet(ModpackGet);
    // Compared with the text as it was stored, so even "All" turning into "all" causes a rewrite.
    changed |= n != ModpackGet;
    ModpackGet = n;
  } else {
    ModpackGet = strings::TrimSpace(d.ModpackGet);
    if (ModpackGet.empty()) ModpackGet = "friends";
    changed = true;
  }

  // Shared by the three settings whose normaliser also supplies the fallback: a blank value takes
  // norm(dv), and a blank dv gives the normaliser's own default.
  auto applyChoice = [&](std::string& v, const std::string& dv, std::string (*norm)(std::string_view)) {
    if (!strings::TrimSpace(v).empty()) {
      std::string n = norm(v);
      changed |= n != v;
      v = n;
    } else {
      v = norm(dv);
      changed = true;
    }
  };
  applyChoice(CanConnect, d.CanConnect, NormalizeCanConnect);
  applyChoice(Sandbox, d.Sandbox, NormalizeSandbox);
  applyChoice(SandboxMode, d.SandboxMode, NormalizeSandboxMode);

  if (!Notifications) {
    Notifications = d.Notifications.value_or(true);
    changed = true;
  }
  if (!NotificationSound) {
    NotificationSound = d.NotificationSound.value_or(true);
    changed = true;
  }

  // The nested ApplyDefaults does not report changes, so a copy taken beforehand is compared with
  // the result.
  const auto before = MinecraftDefaultSettings;
  MinecraftDefaultSettings.ApplyDefaults(Language, d.MinecraftDefaultSettings);
  changed |= !(before == MinecraftDefaultSettings);

  return changed;
}

// Leaves the messenger, call and in-game switches unset. NormalizeRuntimeFields supplies them, and
// because EncodeConfig calls it, a file written from these defaults still contains them.
Config DefaultLauncherConfig(std::string_view minecraftDir, std::string_view launcherDataDir) {
  Config c;
  c.AutoUpdate = true;
  c.MinecraftDirectory = cleanedOrEmpty(minecraftDir);
  c.DownloadThreads = kDefaultDownloadThreads;
  c.Language = kDefaultLanguage;
  c.LauncherDirectory = cleanedOrEmpty(launcherDataDir);
  c.LauncherVersion = kDefaultLauncherVersion;
  c.ModpackGet = "friends";
  c.CanConnect = "friends";
  c.Sandbox = "unverified";
  c.SandboxMode = "medium";
  c.Notifications = true;
  c.NotificationSound = true;
  c.MinecraftDefaultSettings = DefaultMinecraftSettings(kDefaultLanguage);
  return c;
}

// Normalises a copy, so the caller's settings stay untouched and what is written may differ from
// what is in memory.
std::string EncodeConfig(const Config& cfg) {
  Config copy = cfg;
  copy.NormalizeRuntimeFields();
  return json::MarshalIndent(copy, "", "  ");
}

// ---------------------------------------------------------------- store

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {}

const Clock& Store::clock() const { return opts_.clock ? *opts_.clock : SystemClock(); }

// Directories given in the options win. The platform's own are looked up only when an option is
// empty, and a failed lookup fails Init.
Result<Config> Store::defaultsRecord() const {
  std::string mc = opts_.minecraftDir.empty() ? KX_TRY(DefaultMinecraftDir()) : opts_.minecraftDir;
  std::string data = opts_.dataDir.empty() ? KX_TRY(DefaultLauncherDataDir()) : opts_.dataDir;
  return DefaultLauncherConfig(mc, data);
}

// As with the other Locked methods, the Store method that calls it already holds mu_. An empty or
// "." directory needs no work.
Status Store::ensureDirLocked(const std::string& dirIn) const {
  std::string t = strings::TrimSpace(dirIn);
  if (t.empty()) return Ok();
  std::string dir = CleanPath(t);
  if (dir == ".") return Ok();
  // A regular file where the folder or one of its parents must be is moved
  // aside, never deleted.
  for (std::string p = dir;;) {
    struct stat st{};
    // stat follows links, so a link to a directory counts as one. A path that does not exist yet
    // is passed over and created by MkdirAll below.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      auto moved = RenameToBak(p, clock());
      if (!moved) return Fail(moved.error());
    }
    std::string parent = DirName(p);
    // Walks up until a path is its own parent or the relative part runs out: for /a/b it looks at
    // /a/b, /a and then /.
    if (parent == p || parent.empty() || parent == ".") break;
    p = parent;
  }
  return MkdirAll(dir, 0755);
}

Status Store::writeLocked(const std::string& path, const Config& cfg) const {
  // The directory is ensured on every write, so a save still works after the folder was removed
  // while the launcher ran.
  if (auto st = ensureDirLocked(DirName(path)); !st) return Fail(Errorf("mkdir config dir: %w", st.error()));
  std::string data = EncodeConfig(cfg);
  if (auto st = WriteFileAtomic(path, data, WriteOptions{.mode = 0644}); !st) {
    return Fail(Errorf("write config: %w", st.error()));
  }
  return Ok();
}

// A best effort: each failure just returns, and Init goes on as though there were no old file. The
// old file is copied, not moved.
void Store::migrateLegacyLocked(const std::string& path, const std::string& dataDir) const {
  struct stat st{};
  // Whatever already stands at path wins, so a later start does not overwrite newer settings with
  // the old ones.
  if (::stat(path.c_str(), &st) == 0) return;
  std::string exeDir = opts_.executableDir.empty() ? executableDir() : opts_.executableDir;
  if (exeDir.empty()) return;
  std::string legacy = JoinPath({exeDir, kFileName});
  if (CleanPath(legacy) == CleanPath(path)) return;
  auto data = ReadFile(legacy);
  // An empty file is not worth copying: it holds no JSON object, so Init would only have to move
  // it aside.
  if (!data || data->empty()) return;
  if (!ensureDirLocked(dataDir)) return;
  (void)WriteFile(path, *data, 0644);
}

// Works on local values and assigns the members at the very end, so a failed call leaves the store
// as it was before.
Status Store::Init() {
  std::lock_guard lk(mu_);
  Config defaults = KX_TRY(defaultsRecord());
  const std::string dataDir = defaults.LauncherDirectory;
  const std::string path = JoinPath({dataDir, kFileName});

  // Has to happen before the read below, which then picks up the copied file like any other.
  migrateLegacyLocked(path, dataDir);

  Config cfg;
  bool created = false;
  bool lacking = false;
  auto raw = ReadFile(path);
  // Merges read and parse failures into one result. The branch below looks at raw again to tell a
  // missing file from a broken one.
  Result<Value> root = raw ? parseFile(*raw) : Result<Value>(Fail(raw.error()));
  if (root) {
    auto decoded = decodeLenient(*root, defaults);
    // A file that is valid JSON but holds an unusable value is reported and left in place, so a
    // slip in a hand edit does not cost the user the other settings.
    if (!decoded) return Fail(Errorf("unmarshal config: %w", decoded.error()));
    cfg = std::move(*decoded);
    cfg.NormalizeRuntimeFields();
    lacking = lacksPersistedKey(*root);
  } else {
    const Error readErr = root.error();
    // A file standing where the data folder must be means there is no
    // settings file either; the write moves it aside.
    if (!raw && (IsNotExist(raw.error()) || ErrnoOf(raw.error()) == ENOTDIR)) {
      KX_CHECK(writeLocked(path, defaults));
    } else {
      struct stat st{};
      // Only a regular file is moved aside and replaced. If that fails at any step, the first
      // error is returned, since it explains why the file could not be used.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(readErr);
      if (!RenameToBak(path, clock())) return Fail(readErr);
      if (!writeLocked(path, defaults)) return Fail(readErr);
    }
    cfg = defaults;
    created = true;
    // Makes the write further down run for a new file too, after ApplyDefaults has completed the
    // settings.
    lacking = true;
  }

  bool changed = false;
  // The folder in use overrides what the file says, so a settings file brought from elsewhere does
  // not keep pointing to its old location.
  if (strings::TrimSpace(cfg.LauncherDirectory) != dataDir) {
    cfg.LauncherDirectory = dataDir;
    changed = true;
  }
  if (strings::TrimSpace(cfg.MinecraftDirectory).empty()) cfg.MinecraftDirectory = defaults.MinecraftDirectory;

  changed |= KX_TRY(cfg.ApplyDefaults(defaults));
  if (changed || lacking) KX_CHECK(writeLocked(path, cfg));

  // Setting path_ is what makes Save, Update, Path and BaseDir usable, so it comes after every
  // step that can fail.
  cfg_ = std::move(cfg);
  path_ = path;
  wasCreated_ = created;
  return Ok();
}

Status Store::Save() {
  std::lock_guard lk(mu_);
  if (path_.empty()) return Fail(ErrNotInitialized());
  return writeLocked(path_, cfg_);
}

// fn edits the live settings with mu_ held, so other threads wait until it and the write are done.
// If it returns an error nothing is written, but edits it already made remain in memory; it should
// check first and edit afterwards.
Status Store::Update(const std::function<Status(Config&)>& fn) {
  std::lock_guard lk(mu_);
  if (path_.empty()) return Fail(ErrNotInitialized());
  if (!fn) return Fail("fn is nil");
  Status st = fn(cfg_);
  if (!st) return st;
  cfg_.NormalizeRuntimeFields();
  return writeLocked(path_, cfg_);
}

// Changes memory only: it neither normalises nor writes, and it works before Init. The change
// reaches the file with the next Save or successful Update.
void Store::Modify(const std::function<void(Config&)>& fn) {
  std::lock_guard lk(mu_);
  if (!fn) return;
  fn(cfg_);
}

Result<std::string> Store::Path() const {
  std::lock_guard lk(mu_);
  if (path_.empty()) return Fail(ErrNotInitialized());
  return path_;
}

Result<std::string> Store::BaseDir() const {
  std::lock_guard lk(mu_);
  if (path_.empty()) return Fail(ErrNotInitialized());
  return DirName(path_);
}

// Normalises the live settings in place before reading, which is why this getter is not const.
bool Store::NotificationsEnabled() {
  std::lock_guard lk(mu_);
  cfg_.NormalizeRuntimeFields();
  return cfg_.Notifications.value_or(true);
}

// Returns a copy, so editing the result does not change the store; use Update or Modify for that.
Config Store::Get() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool Store::WasCreated() const {
  std::lock_guard lk(mu_);
  return wasCreated_;
}

// ---------------------------------------------------------------- process-wide

Store& Global() {
  // Built on first use, which the language makes safe across threads, so code that runs during
  // start-up can call it without depending on initialisation order.
  static Store store;
  return store;
}

Status Init() { return Global().Init(); }
Status Save() { return Global().Save(); }
Status Update(const std::function<Status(Config&)>& fn) { return Global().Update(fn); }
Result<std::string> Path() { return Global().Path(); }
Result<std::string> BaseDir() { return Global().BaseDir(); }
// Unlike BaseDir it does not require an earlier Init: when no directory is known yet it runs Init
// itself and passes on its error.
Result<std::string> SettingsDir() {
  auto dir = BaseDir();
  if (dir && !strings::TrimSpaceView(*dir).empty()) return dir;
  KX_CHECK(Init());
  return BaseDir();
}
bool NotificationsEnabled() { return Global().NotificationsEnabled(); }
Config Cfg() { return Global().Get(); }

// Refuses a blank directory instead of returning it, so callers do not build paths relative to the
// working directory.
Result<std::string> GameRoot() {
  std::string root = strings::TrimSpace(Cfg().MinecraftDirectory);
  if (root.empty()) return Fail("config.Cfg.MinecraftDirectory is empty (call config.Init first)");
  return root;
}
bool WasCreated() { return Global().WasCreated(); }

}  // namespace kx::config
