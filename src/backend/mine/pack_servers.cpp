/*
 * Turns a pack's server records into two separate results: one batch of entries merged into the
 * list under packDir, then a host and port written into opts.
 */
#include "backend/mine/pack_servers.h"

#include "backend/mine/serversdat/serversdat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::mine {

namespace detail {

std::string packServerAddress(const model::MultiplayerServer& server) {
  std::string ip = strings::TrimSpace(server.IP);
  if (ip.empty()) return {};
  // With Port 25570, "mc.host" becomes "mc.host:25570", while "mc.host:3000" stays as it is
  // whatever Port says.
  if (server.Port <= 0 || server.Port == kDefaultGamePort || strings::Contains(ip, ":")) return ip;
  return ip + ":" + std::to_string(server.Port);
}

}  // namespace detail

void applyPackServersForLaunch(std::string_view packDir, const model::Modpack* pack, LaunchOptions* opts) {
  if (!pack || !opts || strings::TrimSpaceView(packDir).empty()) return;
  const auto& servers = pack->Multiplayer.Servers;

  std::vector<serversdat::Entry> entries;
  for (const auto& s : servers) {
    if (!s.AutoAddEnabled()) continue;
    std::string address = detail::packServerAddress(s);
    if (address.empty()) continue;
    entries.push_back({strings::TrimSpace(s.Name), std::move(address)});
  }
  if (!entries.empty()) {
    if (auto merged = serversdat::Merge(packDir, entries); !merged) {
      log::Printf("pack servers: servers.dat merge failed (continuing): %v", merged.error());
    }
  }

  // A preset Host or WorldName stops only the choice of a target; the list above has been merged
  // by then.
  if (!strings::TrimSpaceView(opts->Host).empty() || !strings::TrimSpaceView(opts->WorldName).empty()) return;
  for (const auto& s : servers) {
    std::string ip = strings::TrimSpace(s.IP);
    // The first marked server with a non-blank ip wins, even if it is not auto-added to the list.
    if (!s.AutoJoin || ip.empty()) continue;
    std::string host = ip;
    std::int64_t port = s.Port;
    if (auto target = detail::parseServerData(ip)) {
      host = std::move(target->host);
      if (port < 1) port = target->port;
    }
    opts->Host = std::move(host);
    // Still below 1 here means neither the record nor the parsed ip gave a port.
    opts->Port = port < 1 ? kDefaultGamePort : port;
    return;
  }
}

}  // namespace kx::mine
