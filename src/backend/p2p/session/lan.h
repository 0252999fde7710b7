#pragma once
// The relay area's LAN-world announcement, as the local proxy reaches it.
#include <functional>
#include <string_view>

#include "core/context.h"

namespace kx::p2p::session {

using LanAnnouncerStarter = std::function<std::function<void()>(const Context&, std::string_view name, int port)>;
// The relay area's operations, installed at start-up; tests install their
// own. Returns the previous ones.
struct LanHooks {
  std::function<bool()> enabled;
  LanAnnouncerStarter start;
};
LanHooks SetLanHooks(LanHooks h);

// False only when KESTROVA_LAN_ANNOUNCE says "0" or "false".
bool lanAnnounceEnabled();
// Announces the world on the game's LAN list until the returned operation
// is called or ctx ends.
std::function<void()> StartLanAnnouncer(const Context& ctx, std::string_view name, int port);

}  // namespace kx::p2p::session
