#pragma once
// How local proxies reach the relay area's LAN-world announcer.
#include <string_view>

#include "backend/velkapi/relay/lan.h"
#include "core/context.h"

namespace kx::p2p::session {

using LanAnnouncerStarter =
    std::function<velkapi::relay::LanAnnouncerStop(const Context&, std::string_view name, int port)>;
// Replaces the announcer local proxies start (tests watch it start and
// stop); nullptr restores the relay area's own. Returns the previous one.
LanAnnouncerStarter SetLanAnnouncerStarter(LanAnnouncerStarter s);
velkapi::relay::LanAnnouncerStop startLanAnnouncer(const Context& ctx, std::string_view name, int port);

}  // namespace kx::p2p::session
