/*
 * Keeps a room's peers in one map behind a shared lock and derives the room status from how many
 * of them are connected. UpsertPeer and setPeerTransport share one path: change the peer under the
 * write lock, copy it and the observer, recompute the status, then run the observer once the lock
 * is gone. SetPeerStats changes counters and a time stamp without telling the observer. Readers
 * get copies, and the free functions at the end accept a null room.
 */
#include "backend/p2p/session/room.h"

#include <mutex>

#include "core/strings.h"

namespace kx::p2p::session {

namespace {

// Resetting the copy's pointers leaves the room's own tunnels in place, and a caller that holds on
// to the copy does not keep a tunnel alive.
PeerConnectionState withoutTunnels(const PeerConnectionState& p) {
  PeerConnectionState c = p;
  c.WebRTC.reset();
  c.Relay.reset();
  return c;
}

}  // namespace

bool isConnectedPeerStatus(std::string_view status) {
  return status == "direct_connected" || status == "relay_connected";
}

std::shared_ptr<P2PSession> NewP2PSession(std::string_view role, std::string_view roomID, std::uint64_t userID,
                                          int maxPeers, const Clock* clock) {
  auto s = std::make_shared<P2PSession>();
  std::string r = strings::ToLower(strings::TrimSpaceView(role));
  s->Role = r == "host" || r == "client" ? r : "client";
  s->RoomID = strings::TrimSpace(roomID);
  s->UserID = userID;
  s->MaxPeers = maxPeers > 0 ? maxPeers : 5;
  // The clock is borrowed, not owned, so it has to outlive the session.
  s->clock = clock;
  return s;
}

std::int64_t P2PSession::nowUnix() const {
  WallTime t = clock ? clock->Now() : SystemClock().Now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void P2PSession::SetPeerChangeCallback(std::function<void(const PeerConnectionState&)> fn) {
  std::unique_lock lk(mu);
  onPeerChange = std::move(fn);
}

int P2PSession::connectedLocked() const {
  int n = 0;
  for (const auto& [id, p] : Peers) n += isConnectedPeerStatus(p.Status) ? 1 : 0;
  return n;
}

void P2PSession::recomputeStatusLocked() {
  // Both states are final here, so a late change to a peer cannot reopen the room.
  if (Status == "closed" || Status == "error") return;
  int n = connectedLocked();
  // With MaxPeers 5, no connected peer gives waiting, one to four give active and five give full.
  // The test for a positive limit keeps an empty room from counting as full when MaxPeers is 0.
  if (MaxPeers > 0 && n >= MaxPeers) {
    Status = "full";
  } else if (n == 0) {
    Status = "waiting";
  } else {
    Status = "active";
  }
}

PeerConnectionState P2PSession::UpsertPeer(std::string_view peerID, std::string_view sessionID,
                                           std::uint64_t userID) {
  std::int64_t now = nowUnix();
  std::string id = strings::TrimSpace(peerID);
  std::string sid = strings::TrimSpace(sessionID);
  PeerConnectionState copy;
  std::function<void(const PeerConnectionState&)> observer;
  {
    std::unique_lock lk(mu);
    auto it = Peers.find(id);
    if (it != Peers.end()) {
      // Blank or zero arguments mean unknown and keep what the peer already has; its status and
      // transport are not touched either.
      if (!sid.empty()) it->second.SessionID = sid;
      if (userID != 0) it->second.UserID = userID;
      it->second.LastSeenAt = now;
    } else {
      PeerConnectionState p;
      p.PeerID = id;
      p.SessionID = sid;
      p.UserID = userID;
      p.Status = "connecting";
      p.Transport = "none";
      p.LastSeenAt = now;
      it = Peers.emplace(id, std::move(p)).first;
    }
    copy = withoutTunnels(it->second);
    observer = onPeerChange;
    recomputeStatusLocked();
  }
  // The lock is not recursive, so calling the observer under it would deadlock as soon as the
  // observer asked this room for anything. The price is that observers on two threads may see
  // changes out of order.
  if (observer) observer(copy);
  return copy;
}

PeerConnectionState P2PSession::SetPeerTransport(std::string_view peerID, std::string_view status,
                                                 std::string_view transport, const std::shared_ptr<Tunnel>& tunnel,
                                                 std::string_view lastError) {
  // The dereference holds because only unlessConnected yields nullopt, and it is false here.
  return *setPeerTransport(peerID, status, transport, tunnel, lastError, false);
}

bool P2PSession::MarkPeerConnecting(std::string_view peerID) {
  return setPeerTransport(peerID, "connecting", "none", nullptr, "", true).has_value();
}

std::optional<PeerConnectionState> P2PSession::setPeerTransport(std::string_view peerID, std::string_view status,
                                                                std::string_view transport,
                                                                const std::shared_ptr<Tunnel>& tunnel,
                                                                std::string_view lastError, bool unlessConnected) {
  std::string id = strings::TrimSpace(peerID);
  std::int64_t now = nowUnix();
  PeerConnectionState copy;
  std::function<void(const PeerConnectionState&)> observer;
  {
    std::unique_lock lk(mu);
    auto it = Peers.find(id);
    // Test and write happen under the same lock, so a peer that connects at the last moment is not
    // set back to connecting.
    if (unlessConnected && it != Peers.end() && isConnectedPeerStatus(it->second.Status)) return std::nullopt;
    if (it == Peers.end()) {
      PeerConnectionState p;
      p.PeerID = id;
      p.Status = "connecting";
      p.Transport = "none";
      it = Peers.emplace(id, std::move(p)).first;
    }
    PeerConnectionState& p = it->second;
    std::string st = strings::TrimSpace(status);
    std::string tr = strings::TrimSpace(transport);
    p.Status = st.empty() ? "connecting" : st;
    p.Transport = tr.empty() ? "none" : tr;
    p.LastError = strings::TrimSpace(lastError);
    p.LastSeenAt = now;
    // Only the first connection sets this: a peer connected at 100, lost, and connected again at
    // 160 keeps ConnectedAt 100 while LastSeenAt becomes 160.
    if (isConnectedPeerStatus(p.Status) && p.ConnectedAt == 0) p.ConnectedAt = now;
    // A null tunnel leaves the stored tunnels and counters as they were. Stats runs with mu held,
    // so a tunnel must not call back into the room from it.
    if (tunnel) {
      if (auto relay = std::dynamic_pointer_cast<RelayTunnel>(tunnel)) {
        p.Relay = relay;
      } else if (tunnel->Kind() == "webrtc_direct") {
        p.WebRTC = tunnel;
      }
      TunnelStats ts = tunnel->Stats();
      p.BytesIn = ts.BytesIn;
      p.BytesOut = ts.BytesOut;
      p.PingMS = ts.PingMS;
    }
    copy = withoutTunnels(p);
    observer = onPeerChange;
    recomputeStatusLocked();
  }
  if (observer) observer(copy);
  return copy;
}

void P2PSession::SetPeerStats(std::string_view peerID, const TunnelStats& stats) {
  std::string id = strings::TrimSpace(peerID);
  std::int64_t now = nowUnix();
  std::unique_lock lk(mu);
  auto it = Peers.find(id);
  if (it == Peers.end()) return;
  it->second.BytesIn = stats.BytesIn;
  it->second.BytesOut = stats.BytesOut;
  it->second.PingMS = stats.PingMS;
  it->second.LastSeenAt = now;
}

int P2PSession::CurrentPeers() const {
  std::shared_lock lk(mu);
  return connectedLocked();
}

std::vector<PeerConnectionState> P2PSession::SnapshotPeers() const {
  std::shared_lock lk(mu);
  std::vector<PeerConnectionState> out;
  out.reserve(Peers.size());
  for (const auto& [id, p] : Peers) out.push_back(withoutTunnels(p));
  return out;
}

json::Value P2PSession::Snapshot() const {
  std::shared_lock lk(mu);
  json::Value peers = json::Value::array();
  for (const auto& [id, p] : Peers) peers.push_back(json::Value::parse(json::Marshal(p)));
  json::Value out = json::Value::object();
  // A new, waiting or even failed room counts as active; only closed or an empty status does not.
  out["active"] = !(Status == "closed" || Status.empty());
  out["role"] = Role;
  out["roomId"] = RoomID;
  out["userId"] = UserID;
  out["status"] = Status;
  out["maxPeers"] = MaxPeers;
  // CurrentPeers would take mu a second time on this thread, which a shared_mutex does not allow.
  out["currentPeers"] = connectedLocked();
  out["relayId"] = RelayID;
  out["expiresAt"] = ExpiresAt ? json::Value(*ExpiresAt) : json::Value(nullptr);
  out["peers"] = std::move(peers);
  return out;
}

PeerConnectionState UpsertPeer(P2PSession* s, std::string_view peerID, std::string_view sessionID,
                               std::uint64_t userID) {
  return s ? s->UpsertPeer(peerID, sessionID, userID) : PeerConnectionState{};
}
PeerConnectionState SetPeerTransport(P2PSession* s, std::string_view peerID, std::string_view status,
                                     std::string_view transport, const std::shared_ptr<Tunnel>& tunnel,
                                     std::string_view lastError) {
  return s ? s->SetPeerTransport(peerID, status, transport, tunnel, lastError) : PeerConnectionState{};
}
void SetPeerStats(P2PSession* s, std::string_view peerID, const TunnelStats& stats) {
  if (s) s->SetPeerStats(peerID, stats);
}
int CurrentPeers(const P2PSession* s) { return s ? s->CurrentPeers() : 0; }
std::vector<PeerConnectionState> SnapshotPeers(const P2PSession* s) {
  return s ? s->SnapshotPeers() : std::vector<PeerConnectionState>{};
}
json::Value Snapshot(const P2PSession* s) {
  // Only this one key exists without a room, so readers must check active before using the others.
  if (!s) return json::Value{{"active", false}};
  return s->Snapshot();
}

}  // namespace kx::p2p::session
