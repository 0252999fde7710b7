#pragma once
// The joining side of voice chat through the relay: one joining link per
// guest that opens with the datagram marker, whose frames feed the guest
// and carry what its local clients send. At most one runs per guest. The
// join proxy asks for one at every successful join, so a new carrier
// starts only once the previous one's stream has ended.
#include <memory>
#include <string_view>

#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/relay/client.h"
#include "backend/velkapi/relay/wire.h"
#include "core/context.h"

namespace kx::velkapi::relay {

// Starts a carrier for the guest in the background unless one runs; it
// ends when its stream fails or ctx ends. Closing the guest does not end
// it: the closed guest drops what still arrives.
void StartUDPCarrier(const Context& ctx, std::shared_ptr<udpbridge::Guest> guest, const JoinSession& identity,
                     const WireTimings& t = {});

// Inside the package, visible for tests.
// Joins the relay session, opens the carrier link and serves it; returns
// why it ended (the join's or the dial's error unchanged).
Status runUDPCarrier(const Context& ctx, const std::shared_ptr<udpbridge::Guest>& guest, std::string_view sessionID,
                     std::string_view username, std::string_view uuid, std::string_view onlineMode,
                     const WireTimings& t = {});
// Whether the guest has a carrier running now.
bool udpCarrierRunning(const udpbridge::Guest* guest);

}  // namespace kx::velkapi::relay
