#include "service_bindings.h"

#include "backend/server/relay/service.h"

namespace kx::launcher {

void bindRelay(webview::Bindings& b, server::relay::Service* s) {
  using S = server::relay::Service;
  b.Bind("relay", "Service", "HostStart", &S::HostStart, s);
  b.Bind("relay", "Service", "HostStop", &S::HostStop, s);
  b.Bind("relay", "Service", "GetRelayStatus", &S::GetRelayStatus, s);
  b.Bind("relay", "Service", "UpdateCurrentRelayOptions", &S::UpdateCurrentRelayOptions, s);
  b.Bind("relay", "Service", "ListSharedWorlds", &S::ListSharedWorlds, s);
  b.Bind("relay", "Service", "JoinStart", &S::JoinStart, s);
  b.Bind("relay", "Service", "JoinStop", &S::JoinStop, s);
  b.Bind("relay", "Service", "StopAll", &S::StopAll, s);
}

}  // namespace kx::launcher
