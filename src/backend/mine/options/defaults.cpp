/*
 * Prepares the game's options.txt in an instance folder. EnsureDefaultOptions writes the full set
 * of managed values, but only where no such file exists; EnsureRawMouseInputEnabled forces one key
 * in a new or existing file. Both build the text with mergeOptions, which replaces the given keys
 * and keeps the other non-blank lines, and both write it atomically.
 */
#include "backend/mine/options/defaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::options {

namespace {

using strings::TrimSpace;
using strings::TrimSpaceView;

constexpr std::string_view kOptionsFile = "options.txt";
constexpr std::string_view kRawMouseInput = "rawMouseInput";

// The keys this package manages, in the order missing ones are appended.
constexpr std::array<std::string_view, 17> kManagedKeys = {
    "autoJump",
    "mouseSensitivity",
    "fov",
    "guiScale",
    "maxFps",
    "lang",
    kRawMouseInput,
    "soundCategory_master",
    "soundCategory_music",
    "soundCategory_record",
    "soundCategory_weather",
    "soundCategory_block",
    "soundCategory_hostile",
    "soundCategory_neutral",
    "soundCategory_player",
    "soundCategory_ambient",
    "soundCategory_voice",
};

std::string formatDecimal(double v) { return FormatFloatV(v); }

// A key added here must be added to kManagedKeys too, because mergeOptions appends missing keys
// from that list only.
std::map<std::string, std::string> defaultValues(const config::MinecraftDefaultSettings& s) {
  const auto& snd = s.Sound;
  // The launcher's 0..1 sensitivity scale is the game's 0..0.5.
  double sensitivity = std::clamp(s.MouseSensitivity, 0.0, 1.0) * 0.5;
  // A sensitivity of 0.5 is written as 0.25; 1.7 is first clamped to 1 and written as 0.5.
  return {
      {"autoJump", s.AutoJump.value_or(false) ? "true" : "false"},
      {"mouseSensitivity", formatDecimal(sensitivity)},
      {"fov", formatDecimal(s.FOV)},
      {"guiScale", std::to_string(s.GUIScale)},
      {"maxFps", std::to_string(s.MaxFPS)},
      {"lang", s.Language},
      {std::string(kRawMouseInput), "true"},
      {"soundCategory_master", detail::formatSound(snd.Master)},
      {"soundCategory_music", detail::formatSound(snd.Music)},
      {"soundCategory_record", detail::formatSound(snd.Record)},
      {"soundCategory_weather", detail::formatSound(snd.Weather)},
      {"soundCategory_block", detail::formatSound(snd.Block)},
      {"soundCategory_hostile", detail::formatSound(snd.Hostile)},
      {"soundCategory_neutral", detail::formatSound(snd.Neutral)},
      {"soundCategory_player", detail::formatSound(snd.Player)},
      {"soundCategory_ambient", detail::formatSound(snd.Ambient)},
      {"soundCategory_voice", detail::formatSound(snd.Voice)},
  };
}

// The game reads the file at start: it must never find a half-written one.
Status writeOptions(const std::string& path, std::string_view text) {
  return WriteFileAtomic(path, text, WriteOptions{.mode = 0644});
}

}  // namespace

namespace detail {

// An unset level means full volume, while a set 0 stays 0 and mutes the category.
std::string formatSound(std::optional<double> level) {
  if (!level) return "1";
  return formatDecimal(std::clamp(*level, 0.0, 1.0));
}

// With fov set to 90, "fov:70\r\nfoo:1" becomes "fov:90\nfoo:1\n": line ends become LF, blank
// lines go, and unknown lines keep their place.
std::string mergeOptions(std::string_view existing, const std::map<std::string, std::string>& values) {
  std::string text(existing);
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos;) text.erase(pos, 1);

  std::string out;
  out.reserve(text.size() + 64);
  // The views point at keys inside values, which outlives the set.
  std::set<std::string_view> seen;
  auto emit = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
  };
  std::string_view rest = text;
  while (true) {
    auto cut = strings::Cut(rest, "\n");
    std::string_view line = cut.before;
    if (!TrimSpaceView(line).empty()) {
      // Cuts at the first colon, so a value may itself contain colons. A line without one is
      // copied unchanged.
      auto kv = strings::Cut(line, ":");
      auto it = kv.found ? values.find(std::string(TrimSpaceView(kv.before))) : values.end();
      if (it != values.end()) {
        // A key that occurs twice gets the new value on both lines, so it does not matter which
        // one the reader prefers.
        emit(it->first, ":", it->second);
        seen.insert(it->first);
      } else {
        emit(line);
      }
    }
    // Tested after the line is handled, so a last line without a newline is not lost.
    if (!cut.found) break;
    rest = cut.after;
  }
  for (std::string_view key : kManagedKeys) {
    auto it = values.find(std::string(key));
    if (it != values.end() && !seen.contains(key)) emit(key, ":", it->second);
  }
  if (out.empty()) out.push_back('\n');
  return out;
}

}  // namespace detail

Status EnsureDefaultOptions(std::string_view instanceRoot, config::MinecraftDefaultSettings settings,
                            std::string_view launcherLanguage) {
  std::string dir = TrimSpace(instanceRoot);
  if (dir.empty()) return Fail("empty instanceRoot");
  settings.ApplyDefaults(launcherLanguage, config::DefaultMinecraftSettings(launcherLanguage));
  KX_CHECK(MkdirAll(dir, 0755));

  std::string path = JoinPath({dir, kOptionsFile});
  struct stat st{};
  // lstat does not follow links, so even a dangling link counts as an existing file and is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0) return Ok();
  // Only a proven absence leads to writing; a permission error, for instance, is reported instead.
  if (errno != ENOENT) return Fail(PathError("lstat", path, errno));
  return writeOptions(path, detail::mergeOptions("", defaultValues(settings)));
}

// Unlike EnsureDefaultOptions, a blank root is accepted here and does nothing.
Status EnsureRawMouseInputEnabled(std::string_view instanceRoot) {
  std::string dir = TrimSpace(instanceRoot);
  if (dir.empty()) return Ok();
  KX_CHECK(MkdirAll(dir, 0755));

  std::string path = JoinPath({dir, kOptionsFile});
  std::string current;
  if (auto read = ReadFile(path)) {
    current = std::move(*read);
  } else if (!IsNotExist(read.error())) {
    // Going on with empty text after a failed read would replace the user's options with a single
    // line.
    return Fail(read.error());
  }
  std::string merged = detail::mergeOptions(current, {{std::string(kRawMouseInput), "true"}});
  // Compares bytes, so a file with CR LF line ends is rewritten even when the key was already
  // true.
  if (merged == current) return Ok();
  return writeOptions(path, merged);
}

}  // namespace kx::mine::options
