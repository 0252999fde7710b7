#pragma once
// The few operations outside this package that a join or a room reaches,
// held as replaceable references. An empty member means the default named
// beside it; tests replace them with fakes of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/p2p.h"
#include "backend/velkapi/playin.h"
#include "backend/velkapi/relay/client.h"
#include "backend/velkapi/relay/joinproxy.h"
#include "core/context.h"

namespace kx::p2p::session {

struct RelayIdentity {
  std::string username;
  std::string uuid;
  std::string mode;
};

struct PackageRefs {
  // fetchLatestConnectParams
  std::function<Result<velkapi::ConnectParams>(const Context&, std::uint64_t hostUserID)> fetchConnectParams;
  // relayIdentityDefault
  std::function<Result<RelayIdentity>(std::string_view onlineMode)> relayIdentity;
  // velkapi::relay::ConnectRelayStream
  std::function<Result<velkapi::relay::RelayStream>(const Context&, const velkapi::relay::JoinSession&)>
      connectRelayStream;
  // velkapi::relay::StartUDPCarrier
  std::function<void(const Context&, std::shared_ptr<udpbridge::Guest>, const velkapi::relay::JoinSession&)>
      startUDPCarrier;
  // velkapi::playwith::Report / ReportDisconnect / RequestList
  std::function<Status(const Context&, std::uint64_t hostUserID, std::string_view connectType,
                       std::string_view status, std::string_view onlineMode)>
      playWithReport;
  std::function<Status(const Context&, std::uint64_t hostUserID, std::string_view connectType)>
      playWithReportDisconnect;
  std::function<Status(const Context&, std::uint64_t hostUserID)> playWithRequestList;
  // resolveFriendNameDefault
  std::function<std::string(const Context&, std::uint64_t userID)> friendName;
  // velkapi::state::SetActivePlayInStatus / SetActiveConnectInfo: the
  // presence tracker registered last
  std::function<void(std::string_view status)> setPlayInStatus;
  std::function<void(const std::optional<velkapi::ConnectInfo>&)> setConnectInfo;
};

// Installs refs (empty members keep their defaults) and returns the set in
// force before.
PackageRefs SetPackageRefs(PackageRefs refs);
// The set in force, every member filled.
PackageRefs packageRefs();

}  // namespace kx::p2p::session
