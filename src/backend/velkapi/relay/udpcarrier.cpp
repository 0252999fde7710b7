#include "backend/velkapi/relay/udpcarrier.h"

#include <mutex>
#include <set>

#include "backend/velkapi/relay/streamproxy.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"

namespace kx::velkapi::relay {

namespace {

struct carrierTable {
  std::mutex mu;
  std::set<const udpbridge::Guest*> running;
};

carrierTable& carriers() {
  static carrierTable t;
  return t;
}

// Stopped at exit: its context ends every carrier's stream, so no carrier
// outlives the statics it logs through.
TaskGroup& carrierTasks() {
  static TaskGroup g;
  return g;
}

}  // namespace

Status runUDPCarrier(const Context& ctx, const std::shared_ptr<udpbridge::Guest>& guest, std::string_view sessionID,
                     std::string_view username, std::string_view uuid, std::string_view onlineMode,
                     const WireTimings& t) {
  auto join = KX_TRY(ConnectRelayWithContext(ctx, sessionID, username, uuid, onlineMode));
  const std::string ip = strings::TrimSpace(join.IP);
  auto conn = KX_TRY(openJoinLink(ctx, ip, join.Port, join.SecretMessage, t, kUDPStreamMarker));
  // The guest keeps the sender after this carrier ends (until the next one
  // replaces it), so the sender owns the carrier: its sends then fail on
  // the closed stream and are dropped.
  auto carrier = std::make_shared<udpbridge::StreamCarrier>(conn);
  guest->SetSender([carrier](std::uint16_t port, std::string_view p) { return carrier->Send(port, p); });
  auto closeOnEnd = ctx.OnDone([carrier] { (void)carrier->Close(); });
  log::Printf("[udpbridge carrier] session=%s connected relay=%s:%d", strings::TrimSpace(sessionID), ip, join.Port);
  return carrier->Run([&guest](std::uint16_t port, std::string_view p) { guest->HandleFrame(port, p); });
}

void StartUDPCarrier(const Context& ctx, std::shared_ptr<udpbridge::Guest> guest, const JoinSession& identity,
                     const WireTimings& t) {
  if (!guest) return;
  auto& table = carriers();
  {
    std::lock_guard lk(table.mu);
    if (!table.running.insert(guest.get()).second) return;
  }
  const bool started = carrierTasks().Go([ctx, guest, identity, t, &table](const Context& group) {
    // Either the caller's context or the process's end stops the carrier.
    auto [cctx, cancel] = WithCancel(ctx);
    auto stopAtExit = group.OnDone([cancel] { cancel(); });
    auto st = runUDPCarrier(cctx, guest, identity.session_id, identity.username, identity.uuid, identity.online_mod,
                            t);
    cancel();
    {
      std::lock_guard lk(table.mu);
      table.running.erase(guest.get());
    }
    if (!st && proxyDebugEnabled()) {
      log::Printf("[udpbridge carrier] session=%s stopped: %v", strings::TrimSpace(identity.session_id), st.error());
    }
  });
  if (!started) {
    std::lock_guard lk(table.mu);
    table.running.erase(guest.get());
  }
}

bool udpCarrierRunning(const udpbridge::Guest* guest) {
  auto& table = carriers();
  std::lock_guard lk(table.mu);
  return table.running.contains(guest);
}

}  // namespace kx::velkapi::relay
