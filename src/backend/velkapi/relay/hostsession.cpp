#include "backend/velkapi/relay/hostsession.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi::relay {

std::string guessWorldName(std::string_view gameDir) {
  const std::string saves = strings::TrimSpace(gameDir) + "/saves";
  auto entries = ReadDir(saves);
  if (!entries) return "";
  std::string best;
  struct timespec bestT{};
  bool found = false;
  for (const auto& e : *entries) {
    struct stat st{};
    if (!e.isDir || ::stat((saves + "/" + e.name).c_str(), &st) != 0) continue;
    const auto& t = st.st_mtim;
    // Strictly newer only: of equal times the first listed stays.
    if (!found || t.tv_sec > bestT.tv_sec || (t.tv_sec == bestT.tv_sec && t.tv_nsec > bestT.tv_nsec)) {
      best = e.name;
      bestT = t;
      found = true;
    }
  }
  return strings::TrimSpace(best);
}

std::string normalizeOnlineMod(std::string_view v) {
  auto m = strings::ToLower(strings::TrimSpace(v));
  return m == "velkapi" || m == "yggdrasil" || m == "unofficial" ? "velkapi" : "online";
}

Result<std::shared_ptr<HostRelayHandle>> CreateHostSession(const Context& ctx, std::string_view gameDir,
                                                           std::string_view gameVersion,
                                                           std::string_view modpackHash,
                                                           std::string_view onlineMode,
                                                           std::string_view canConnect,
                                                           std::string_view fallbackWorldName, Duration timeout,
                                                           const HostSessionTimings& t) {
  const std::string dir = strings::TrimSpace(gameDir);
  if (dir.empty()) return Fail(Errorf("empty GameDir"));
  // The time-out covers the wait and the create request, not the tunnel,
  // which lives under the caller's context.
  std::optional<ScopedContext> limited;
  if (timeout > Duration::zero()) limited.emplace(ctx, timeout);
  const Context& wctx = limited ? limited->ctx() : ctx;

  const int lanPort = KX_TRY(WaitForLANPort(wctx, dir, t.log));

  CreateRequest req;
  req.world_name = guessWorldName(dir);
  if (req.world_name.empty()) req.world_name = strings::TrimSpace(fallbackWorldName);
  if (req.world_name.empty()) req.world_name = "My World";
  req.version = strings::TrimSpace(gameVersion);
  req.local_port = lanPort;
  if (auto h = strings::TrimSpace(modpackHash); !h.empty()) req.modpack_hash = h;
  req.online_mod = normalizeOnlineMod(onlineMode);
  req.can_connect = normalizeCanConnect(canConnect);

  auto resp = KX_TRY(CreateRelayWithContext(wctx, req.world_name, req.version, req.local_port, req.modpack_hash,
                                            req.online_mod, req.can_connect));
  const std::string ip = strings::TrimSpace(resp.ip);
  auto runtime = BeginRuntimeSession("host", resp.session_id, req.world_name, req.can_connect, resp.network_limit,
                                     relayAddress(ip, resp.port));
  auto tunnel = StartHostTunnel(ctx, resp.session_id, resp.ip, resp.port, resp.secret_message, lanPort, dir, runtime,
                                t.tunnel);
  if (!tunnel) {
    ClearRuntimeSession(resp.session_id);
    return Fail(tunnel.error());
  }
  auto h = std::make_shared<HostRelayHandle>();
  h->LANPort = h->LocalPort = lanPort;
  h->GameDir = dir;
  h->NetworkLimit = resp.network_limit;
  h->Request = std::move(req);
  h->Response = std::move(resp);
  h->Runtime = std::move(runtime);
  h->Tunnel = std::move(*tunnel);
  return h;
}

Status HostRelayHandle::Close() {
  if (!Tunnel) return Ok();
  ClearRuntimeSession(Response.session_id);
  return Tunnel->Close();
}

void HostRelayHandle::Wait(const Context& ctx) const {
  if (Tunnel) Tunnel->Wait(ctx);
}

}  // namespace kx::velkapi::relay
