#pragma once
// The client version the generic JSON transport sends as
// X-Launcher-Version: "dev" until the window processes set it at start.
#include <string>
#include <string_view>

namespace kx::velkapi::profile {

// Blanks trimmed; an empty value keeps the previous version.
void SetClientVersion(std::string_view version);
std::string ClientVersion();

}  // namespace kx::velkapi::profile
