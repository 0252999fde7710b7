#pragma once
// The game's client settings file, "options.txt" in a game directory: one
// "key:value" pair per line. A new directory is seeded from the player's
// default game options, and raw mouse input is switched on before every
// launch. Both writes replace the file through "options.txt.tmp" and a
// rename, so a write that fails half-way never leaves a short file behind.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/addons/config/config.h"
#include "core/error.h"

namespace kx::mine::options {

// Writes "options.txt" with the managed keys when, and only when, it does
// not exist yet; an existing file is never merged into. Fails with "empty
// instanceRoot" for a blank directory.
Status EnsureDefaultOptions(std::string_view instanceRoot, config::MinecraftDefaultSettings settings,
                            std::string_view launcherLanguage);

// Sets rawMouseInput to true in "options.txt", keeping every other line. A
// blank directory is left alone without error.
Status EnsureRawMouseInputEnabled(std::string_view instanceRoot);

namespace detail {
// Replaces every line carrying one of the given keys and appends the ones
// not seen, in the managed order; drops blank lines; ends with "\n".
std::string mergeOptions(std::string_view existing, const std::map<std::string, std::string>& values);
// An absent level is "1"; a present one is clamped to 0..1.
std::string formatSound(std::optional<double> level);
}  // namespace detail

}  // namespace kx::mine::options
