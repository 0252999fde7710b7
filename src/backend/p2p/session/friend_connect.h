#pragma once
// The joining side's entry point: fetch how to reach a friend's world,
// open a local proxy the game sees as a LAN world under the friend's name,
// and hand every game connection to the transport ladder. The link's
// transport is reported to the play-with group and the runtime status.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/p2p/session/guest.h"
#include "backend/p2p/session/proxy.h"
#include "backend/p2p/session/room.h"
#include "backend/velkapi/p2p.h"
#include "core/context.h"

namespace kx::p2p::session {

class ClientHandle {
 public:
  std::shared_ptr<P2PSession> Session;
  int LocalPort = 0;
  std::string Transport;

  void Close();
  std::string CurrentTransport() const;
  int ActiveConnections() const;

  std::shared_ptr<LocalProxy> proxy;
  std::shared_ptr<guestConnector> connector;
  CancelFunc cancel;
};

Result<std::shared_ptr<ClientHandle>> ConnectToFriend(const Context& ctx, ClientConnectOptions opt);
Result<std::shared_ptr<ClientHandle>> startFriendLauncherProxy(const Context& ctx, const velkapi::ConnectParams& params,
                                                               ClientConnectOptions opt);
Result<velkapi::ConnectParams> fetchLatestConnectParams(const Context& ctx, std::uint64_t hostUserID);
Result<std::string> launcherBearer();
std::string friendlyConnectError(const std::optional<Error>& err);
std::string preferredJoinTransport(const velkapi::ConnectParams& params);

}  // namespace kx::p2p::session
