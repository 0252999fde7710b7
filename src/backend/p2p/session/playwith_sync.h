#pragma once
// Peer-to-peer links feed what the page shows about playing together: the
// play-with group (who plays with whom, over what) and the relay area's
// runtime transport status (the live link's counters).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/p2p/session/room.h"
#include "backend/velkapi/playwith/store.h"
#include "core/context.h"

namespace kx::p2p::session {

// Tick periods; tests shorten them.
struct SyncTimings {
  Duration hostPlayWith = std::chrono::seconds(2);
  Duration tunnelStatus = std::chrono::milliseconds(500);
};
SyncTimings SetSyncTimings(SyncTimings t);

// Waits until every monitor task whose context has ended has returned
// (tests: nothing of a stopped monitor runs on after this).
void waitSyncMonitors();

// For a host room only: role, local peers and a list request.
void syncHostPlayWith(const Context& ctx, const std::shared_ptr<P2PSession>& room);
std::vector<velkapi::playwith::LocalPeerMetrics> localPeerMetrics(const std::shared_ptr<P2PSession>& room);
// Syncs at once and on every tick until ctx ends.
void beginHostPlayWithMonitor(const Context& ctx, const std::shared_ptr<P2PSession>& room);
void reportClientPlayWith(const Context& ctx, std::uint64_t hostUserID, std::string_view transport,
                          std::string_view status, std::string_view onlineMode);
// Samples the tunnel's counters into the runtime status on every tick
// until ctx ends.
// onSample, when set, gets every sample too: the link's owner copies it
// into its peer record, so the page's status shows live byte counters.
void beginTunnelStatusMonitor(const Context& ctx, std::string_view sessionID, std::shared_ptr<Tunnel> tunnel,
                              std::function<int()> currentPeers,
                              std::function<void(const TunnelStats&)> onSample = {});
void syncHostRuntimeTransport(const std::shared_ptr<P2PSession>& room, std::string_view sessionID);
// The friend's login from the friends list, else "user #<id>".
std::string resolveFriendName(const Context& ctx, std::uint64_t userID);
std::string resolveFriendNameDefault(const Context& ctx, std::uint64_t userID);

// "Прокси" for "relay", "Прямое" for "direct_ip" and "webrtc_direct".
std::string transportLabel(std::string_view transport);

}  // namespace kx::p2p::session
