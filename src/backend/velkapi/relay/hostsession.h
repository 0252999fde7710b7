#pragma once
// The one way a host starts sharing a world: wait until the game opens it
// to the local network, ask the API for a relay session, make it the
// process's active runtime session and connect the host tunnel. The handle
// is made only when every step succeeded.
#include <memory>
#include <string>
#include <string_view>

#include "backend/velkapi/relay/client.h"
#include "backend/velkapi/relay/hosttunnel.h"
#include "backend/velkapi/relay/logscan.h"
#include "backend/velkapi/relay/status.h"

namespace kx::velkapi::relay {

struct HostSessionTimings {
  LogTimings log;
  TunnelTimings tunnel;
};

struct HostRelayHandle {
  int LANPort = 0;
  int LocalPort = 0;
  std::string GameDir;
  double NetworkLimit = 0;
  CreateRequest Request;
  CreateSessionResponse Response;
  std::shared_ptr<RuntimeSession> Runtime;
  std::shared_ptr<HostTunnel> Tunnel;

  // Clears the runtime session and closes the tunnel; always succeeds.
  Status Close();
  // Until the tunnel ends or ctx does; at once without a tunnel.
  void Wait(const Context& ctx) const;
};

// timeout <= 0: wait for the LAN port until ctx ends. Errors come back
// unchanged from the step that failed: "empty GameDir", the context's
// error, the create request's, the tunnel start's.
Result<std::shared_ptr<HostRelayHandle>> CreateHostSession(const Context& ctx, std::string_view gameDir,
                                                           std::string_view gameVersion,
                                                           std::string_view modpackHash,
                                                           std::string_view onlineMode,
                                                           std::string_view canConnect,
                                                           std::string_view fallbackWorldName, Duration timeout,
                                                           const HostSessionTimings& t = {});

// Inside the package, visible for tests.
std::string guessWorldName(std::string_view gameDir);
std::string normalizeOnlineMod(std::string_view v);

}  // namespace kx::velkapi::relay
