#include "service_bindings.h"

#include "backend/server/p2p/service.h"

namespace kx::launcher {

void bindP2P(webview::Bindings& b, server::p2p::Service* s) {
  using S = server::p2p::Service;
  b.Bind("p2p", "Service", "HostStart", &S::HostStart, s);
  b.Bind("p2p", "Service", "HostStop", &S::HostStop, s);
  b.Bind("p2p", "Service", "ConnectFriend", &S::ConnectFriend, s);
  b.Bind("p2p", "Service", "ClientStop", &S::ClientStop, s);
  b.Bind("p2p", "Service", "KickPeerUser", &S::KickPeerUser, s);
  b.Bind("p2p", "Service", "GetStatus", &S::GetStatus, s);
  b.Bind("p2p", "Service", "StopAll", &S::StopAll, s);
  b.Bind("p2p", "Service", "HandleConnectRequested", &S::HandleConnectRequested, s);
}

}  // namespace kx::launcher
