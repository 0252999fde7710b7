#pragma once
// Making a friend's world look local to this machine's game: the game's
// LAN discovery message for a local proxy, and the report of a player from
// another machine of the local network reaching a join proxy.
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"

namespace kx::velkapi::relay {

// Off only for KESTROVA_LAN_ANNOUNCE "0" or "false" (any case).
bool lanAnnounceEnabled();
// KESTROVA_LAN_ANNOUNCE_MS when a positive whole number, else 1.5 s.
Duration lanAnnounceInterval();
// KESTROVA_LAN_SRC_IP, trimmed; empty lets the system choose.
std::string lanAnnounceSrcIP();

inline constexpr std::string_view kLanAnnounceGroup = "224.0.2.60:4445";
inline constexpr std::string_view kDefaultLanWorldName = "Kestrova Relay";

using LanAnnouncerStop = std::function<void()>;
// Announces name (blank: the default name) and port at once and then
// every interval until the stop function runs or ctx ends. With
// announcements off, or a port outside 1 to 65535, nothing runs and the
// stop function does nothing. Stopping twice does no harm.
LanAnnouncerStop StartLanAnnouncer(const Context& ctx, std::string_view name, int port);

struct LanJoinEvent {
  std::string SessionID;
  std::string ServerName;
  std::string RemoteAddr;
  std::string RemoteIP;

  bool operator==(const LanJoinEvent&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = LanJoinEvent;
    return fields(field("sessionId", &E::SessionID), field("serverName", &E::ServerName),
                  field("remoteAddr", &E::RemoteAddr), field("remoteIp", &E::RemoteIP));
  }
};

using LanJoinObserver = std::function<void(const LanJoinEvent&)>;
// One observer for the whole process; nullptr removes it. It is called on
// the join proxy's connection task, so it must not block for long.
void SetLanJoinObserver(LanJoinObserver fn);

// Inside the package, visible for tests.
// Reports the connection's client unless it is this machine, at most once
// a minute per client address.
void notifyLanJoinIfExternal(std::string_view remoteAddr, std::string_view sessionID, std::string_view serverName);
void emitLanJoin(std::string_view sessionID, std::string_view serverName, std::string_view remoteAddr,
                 std::string_view remoteIP);
bool lanJoinShouldNotify(std::string_view addr);
// ip equals an address of one of this machine's interfaces.
bool isLocalMachineIP(std::string_view ip);
// The clock of the report table (the system clock unless replaced);
// returns the previous one. Clearing the table comes with it.
const Clock* SetLanJoinClock(const Clock* c);

}  // namespace kx::velkapi::relay
