#pragma once
// The client version the generic JSON transport sends as
// X-Launcher-Version: "dev" until the window processes set it at start.
#include <string>

namespace kx::velkapi::profile {

void SetClientVersion(std::string version);
std::string ClientVersion();

}  // namespace kx::velkapi::profile
