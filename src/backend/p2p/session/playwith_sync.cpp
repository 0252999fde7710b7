#include "backend/p2p/session/playwith_sync.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/p2p/session/refs.h"
#include "backend/velkapi/friends/client.h"
#include "backend/velkapi/playwith/frames.h"
#include "backend/velkapi/relay/status.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::p2p::session {

namespace {
std::mutex timingsMu;
SyncTimings timings;

SyncTimings currentTimings() {
  std::lock_guard lk(timingsMu);
  return timings;
}

std::mutex liveMu;
std::condition_variable liveCv;
int liveTickers = 0;

// Runs fn at once (when first) and then every period until ctx ends.
void runTicker(const Context& ctx, Duration period, bool first, std::function<void()> fn) {
  {
    std::lock_guard lk(liveMu);
    ++liveTickers;
  }
  std::thread([ctx, period, first, fn = std::move(fn)] {
    if (first && !ctx.Done()) fn();
    while (!ctx.WaitFor(period)) fn();
    std::lock_guard lk(liveMu);
    if (--liveTickers == 0) liveCv.notify_all();
  }).detach();
}
}  // namespace

void waitSyncMonitors() {
  std::unique_lock lk(liveMu);
  liveCv.wait(lk, [] { return liveTickers == 0; });
}

SyncTimings SetSyncTimings(SyncTimings t) {
  std::lock_guard lk(timingsMu);
  std::swap(timings, t);
  return t;
}

std::string transportLabel(std::string_view transport) {
  if (transport == "relay") return "Прокси";
  if (transport == "direct_ip" || transport == "webrtc_direct") return "Прямое";
  return "";
}

std::vector<velkapi::playwith::LocalPeerMetrics> localPeerMetrics(const std::shared_ptr<P2PSession>& room) {
  std::vector<velkapi::playwith::LocalPeerMetrics> out;
  for (const auto& p : SnapshotPeers(room.get())) {
    if (p.UserID == 0 || !isConnectedPeerStatus(p.Status)) continue;
    velkapi::playwith::LocalPeerMetrics m;
    m.PeerID = p.PeerID;
    m.UserID = p.UserID;
    m.Transport = p.Transport;
    m.BytesIn = p.BytesIn;
    m.BytesOut = p.BytesOut;
    m.PingMS = p.PingMS;
    out.push_back(std::move(m));
  }
  return out;
}

void syncHostPlayWith(const Context& ctx, const std::shared_ptr<P2PSession>& room) {
  if (!room) return;
  std::uint64_t userID;
  {
    std::shared_lock lk(room->mu);
    if (room->Role != "host") return;
    userID = room->UserID;
  }
  auto& store = velkapi::playwith::DefaultStore();
  store.SetRole("host", userID);
  store.UpdateLocalPeers(localPeerMetrics(room));
  (void)packageRefs().playWithRequestList(ctx, userID);
}

void beginHostPlayWithMonitor(const Context& ctx, const std::shared_ptr<P2PSession>& room) {
  if (!room) return;
  runTicker(ctx, currentTimings().hostPlayWith, true, [ctx, room] { syncHostPlayWith(ctx, room); });
}

void reportClientPlayWith(const Context& ctx, std::uint64_t hostUserID, std::string_view transport,
                          std::string_view status, std::string_view onlineMode) {
  if (hostUserID == 0) return;
  std::string kind = strings::TrimSpace(transport);
  std::string connectType = velkapi::playwith::TransportToConnectType(kind);
  if (connectType.empty()) return;
  auto refs = packageRefs();
  if (kind != "relay" && kind != "direct_ip" && status == "disconnected") {
    (void)refs.playWithReportDisconnect(ctx, hostUserID, connectType);
    return;
  }
  (void)refs.playWithReport(ctx, hostUserID, connectType, status, onlineMode);
}

void beginTunnelStatusMonitor(const Context& ctx, std::string_view sessionID, std::shared_ptr<Tunnel> tunnel,
                              std::function<int()> currentPeers, std::function<void(const TunnelStats&)> onSample) {
  if (!tunnel) return;
  runTicker(ctx, currentTimings().tunnelStatus, false,
            [sid = std::string(sessionID), tunnel, currentPeers = std::move(currentPeers), onSample = std::move(onSample)] {
              int n = currentPeers ? currentPeers() : 0;
              TunnelStats st = tunnel->Stats();
              if (onSample) onSample(st);
              velkapi::relay::UpdateRuntimeTransportMetrics(sid, static_cast<std::int64_t>(st.BytesIn),
                                                            static_cast<std::int64_t>(st.BytesOut), st.PingMS, n);
            });
}

void syncHostRuntimeTransport(const std::shared_ptr<P2PSession>& room, std::string_view sessionID) {
  if (!room) return;
  int n = CurrentPeers(room.get());
  if (n > 0) {
    velkapi::relay::UpdateRuntimeTransportMetrics(sessionID, 0, 0, 0, n);
  } else {
    velkapi::relay::ClearRuntimeTransportStatus(sessionID);
  }
}

std::string resolveFriendNameDefault(const Context& ctx, std::uint64_t userID) {
  if (userID == 0) return "";
  auto list = velkapi::friends::ListFriends(ctx);
  if (list) {
    for (const auto& f : list->friends) {
      if (f.user_id > 0 && static_cast<std::uint64_t>(f.user_id) == userID) return strings::TrimSpace(f.login);
    }
  }
  return Sprintf("user #%d", userID);
}

std::string resolveFriendName(const Context& ctx, std::uint64_t userID) {
  return packageRefs().friendName(ctx, userID);
}

}  // namespace kx::p2p::session
