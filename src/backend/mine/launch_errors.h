#pragma once
// The short message the player sees when the game did not run.
#include <string>
#include <string_view>

namespace kx::mine {

std::string HumanizeMinecraftFailureMessage(std::string_view errText, std::string_view logText);
std::string extractUnknownHost(std::string_view log);
std::string summarizeModConflict(std::string_view log);
std::string firstNonEmptyLine(std::string_view text);

// The host of the game maker's launcher metadata, whose mappings the
// loaders' installers fetch.
inline constexpr std::string_view kLauncherMetaHost = "launchermeta.mojang.com";

}  // namespace kx::mine
