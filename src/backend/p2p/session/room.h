#pragma once
// One peer-to-peer play room as this launcher sees it: the host's room for
// a run of a shared world, or a guest's link to a friend's room. It holds
// the peers and the state of each one's connection and derives the room's
// status from how many are connected; it does no networking itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/p2p/session/tunnel.h"
#include "core/clock.h"
#include "core/json.h"

namespace kx::p2p::session {

class LocalProxy;
class HostProxy;

struct PeerConnectionState {
  std::string PeerID;
  std::uint64_t UserID = 0;
  std::string SessionID;
  std::string Status;
  std::string Transport;
  // The carrying tunnels stay inside the room: every copy handed out has
  // them cleared, and they are never serialised.
  std::shared_ptr<Tunnel> WebRTC;
  std::shared_ptr<RelayTunnel> Relay;
  std::string LastError;
  std::int64_t ConnectedAt = 0;
  std::int64_t LastSeenAt = 0;
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  std::int64_t PingMS = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = PeerConnectionState;
    return fields(field("peerId", &P::PeerID), field("userId", &P::UserID, omitempty),
                  field("sessionId", &P::SessionID), field("status", &P::Status), field("transport", &P::Transport),
                  field("lastError", &P::LastError, omitempty), field("connectedAt", &P::ConnectedAt, omitempty),
                  field("lastSeenAt", &P::LastSeenAt, omitempty), field("bytesIn", &P::BytesIn),
                  field("bytesOut", &P::BytesOut), field("pingMs", &P::PingMS, omitempty));
  }
};

class P2PSession {
 public:
  // Fields are guarded by mu; the owner (host room, friend connect) takes
  // it for writing when it closes the room or walks the tunnels.
  mutable std::shared_mutex mu;
  std::string Role;
  std::string RoomID;
  std::uint64_t UserID = 0;
  std::string Status = "new";
  int MaxPeers = 5;
  std::string RelayID;
  std::string RelaySessionID;
  std::optional<std::int64_t> ExpiresAt;
  std::string ConnectMode = "direct_webrtc_relay";
  bool SupportsRelay = true;
  std::map<std::string, PeerConnectionState> Peers;
  std::shared_ptr<class LocalProxy> LocalProxy;
  std::shared_ptr<class HostProxy> HostProxy;
  std::function<void(const PeerConnectionState&)> onPeerChange;
  // Time stamps (Unix seconds) come from here; nullptr is the system clock.
  const Clock* clock = nullptr;

  void SetPeerChangeCallback(std::function<void(const PeerConnectionState&)> fn);
  PeerConnectionState UpsertPeer(std::string_view peerID, std::string_view sessionID, std::uint64_t userID);
  PeerConnectionState SetPeerTransport(std::string_view peerID, std::string_view status, std::string_view transport,
                                       const std::shared_ptr<Tunnel>& tunnel, std::string_view lastError);
  void SetPeerStats(std::string_view peerID, const TunnelStats& stats);
  // "connecting" with the transport "none", unless the peer is connected
  // already (its link stays as it is); false then.
  bool MarkPeerConnecting(std::string_view peerID);
  int CurrentPeers() const;
  std::vector<PeerConnectionState> SnapshotPeers() const;
  json::Value Snapshot() const;

  // Under the write lock: the status from the connected count.
  void recomputeStatusLocked();
  int connectedLocked() const;

 private:
  std::int64_t nowUnix() const;
  // nullopt when unlessConnected found the peer connected (nothing set).
  std::optional<PeerConnectionState> setPeerTransport(std::string_view peerID, std::string_view status,
                                                      std::string_view transport,
                                                      const std::shared_ptr<Tunnel>& tunnel,
                                                      std::string_view lastError, bool unlessConnected);
};

// role: "host" or "client" (anything else); maxPeers 0 or less means 5.
std::shared_ptr<P2PSession> NewP2PSession(std::string_view role, std::string_view roomID, std::uint64_t userID,
                                          int maxPeers, const Clock* clock = nullptr);

bool isConnectedPeerStatus(std::string_view status);

// The operations on a room that may be missing, as the other parts hold it.
PeerConnectionState UpsertPeer(P2PSession* s, std::string_view peerID, std::string_view sessionID,
                               std::uint64_t userID);
PeerConnectionState SetPeerTransport(P2PSession* s, std::string_view peerID, std::string_view status,
                                     std::string_view transport, const std::shared_ptr<Tunnel>& tunnel,
                                     std::string_view lastError);
void SetPeerStats(P2PSession* s, std::string_view peerID, const TunnelStats& stats);
int CurrentPeers(const P2PSession* s);
std::vector<PeerConnectionState> SnapshotPeers(const P2PSession* s);
json::Value Snapshot(const P2PSession* s);

}  // namespace kx::p2p::session
