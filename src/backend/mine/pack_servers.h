#pragma once
// A pack's own servers around its launch: they go to the top of the pack
// folder's server list, and the one the pack marks for joining becomes the
// launch's target unless the launch names a server or a world itself.
#include <string>
#include <string_view>

#include "backend/mine/smartstart.h"
#include "backend/model/modpack.h"

namespace kx::mine {

namespace detail {
// The server's address for the list: ip alone when it already holds a port
// (or the port is unset or the game's default), else "ip:port"; empty
// without an ip.
std::string packServerAddress(const model::MultiplayerServer& server);
}  // namespace detail

// Never fails the launch: a server list that cannot be merged is logged.
void applyPackServersForLaunch(std::string_view packDir, const model::Modpack* pack, LaunchOptions* opts);

}  // namespace kx::mine
