#include "backend/p2p/session/refs.h"

#include <mutex>

#include "backend/p2p/session/friend_connect.h"
#include "backend/p2p/session/guest.h"
#include "backend/p2p/session/playwith_sync.h"
#include "backend/velkapi/playwith/frames.h"
#include "backend/velkapi/relay/udpcarrier.h"
#include "backend/velkapi/state/tracker.h"

namespace kx::p2p::session {

namespace {
std::mutex refsMu;
PackageRefs installed;

PackageRefs withDefaults(PackageRefs r) {
  if (!r.fetchConnectParams) r.fetchConnectParams = fetchLatestConnectParams;
  if (!r.relayIdentity) r.relayIdentity = relayIdentityDefault;
  if (!r.connectRelayStream) {
    r.connectRelayStream = [](const Context& ctx, const velkapi::relay::JoinSession& j) {
      return velkapi::relay::ConnectRelayStream(ctx, j.session_id, j.username, j.uuid, j.online_mod);
    };
  }
  if (!r.startUDPCarrier) {
    r.startUDPCarrier = [](const Context& ctx, std::shared_ptr<udpbridge::Guest> g,
                           const velkapi::relay::JoinSession& j) { velkapi::relay::StartUDPCarrier(ctx, g, j); };
  }
  if (!r.playWithReport) r.playWithReport = velkapi::playwith::Report;
  if (!r.playWithReportDisconnect) r.playWithReportDisconnect = velkapi::playwith::ReportDisconnect;
  if (!r.playWithRequestList) r.playWithRequestList = velkapi::playwith::RequestList;
  if (!r.friendName) r.friendName = resolveFriendNameDefault;
  if (!r.setPlayInStatus) r.setPlayInStatus = [](std::string_view st) { (void)velkapi::state::SetActivePlayInStatus(st); };
  if (!r.setConnectInfo) {
    r.setConnectInfo = [](const std::optional<velkapi::ConnectInfo>& c) { (void)velkapi::state::SetActiveConnectInfo(c); };
  }
  return r;
}
}  // namespace

PackageRefs SetPackageRefs(PackageRefs refs) {
  std::lock_guard lk(refsMu);
  std::swap(installed, refs);
  return refs;
}

PackageRefs packageRefs() {
  std::lock_guard lk(refsMu);
  return withDefaults(installed);
}

}  // namespace kx::p2p::session
