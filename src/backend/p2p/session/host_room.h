#pragma once
// The host's side of joining a friend's world: one room per game run with
// its world open to the LAN. Each connect request the server forwards gets
// an acceptor that answers the friend's WebRTC offers and serves every
// data channel that comes up through the host proxy to the local game; a
// friend whose direct link fails asks for the relay, which the room
// prepares through the relay provider its opener gave it. The room keeps
// presence, the play-with group and the runtime transport status in step.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/p2p/session/room.h"
#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/webrtc_seam.h"
#include "backend/velkapi/p2p.h"
#include "core/clock.h"
#include "core/context.h"

namespace kx::p2p::session {

// "relay session is closed": what a relay provider answers once the relay
// host session it stands for has ended.
const Error& ErrRelaySessionClosed();

struct HostOptions {
  std::string RoomID;
  std::uint64_t UserID = 0;
  int MaxPeers = 0;
  std::string MinecraftAddr;
  std::string RelayID;
  std::string RelaySessionID;
  std::optional<std::int64_t> ExpiresAt;
  std::string ConnectMode;
  std::function<Result<std::string>(const Context&)> EnsureRelay;
  std::function<std::vector<std::int64_t>()> VoicePorts;
  Duration NegotiateTimeout{0};
  // Seams: the wall clock of deadlines and peer times (nullptr: the
  // system's) and the signal bus (nullptr: the process's).
  const Clock* clock = nullptr;
  p2pSignalBusState* bus = nullptr;
};

class HostHandle;

struct hostAcceptor {
  std::shared_ptr<HostHandle> h;
  velkapi::P2PConnectRequestedEvent ev;
  std::string peerID;
  std::string peerName;
  std::string sessionID;
  Context ctx;
  CancelFunc cancel;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<SignalInbox>> attempts;
  std::string latest;

  // Negotiation tasks still running.
  std::mutex wgMu;
  std::condition_variable wgCv;
  int running = 0;

  void run();
  std::shared_ptr<SignalInbox> openAttempt(const std::string& id);
  void closeAttempt(const std::string& id);
  std::shared_ptr<SignalInbox> inboxFor(const ReceivedSignal& m);
  void negotiate(std::shared_ptr<SignalingClient> client, WebRTCParams params, ReceivedSignal offer);
};

class HostHandle : public std::enable_shared_from_this<HostHandle> {
 public:
  std::shared_ptr<P2PSession> Session;

  // Ends every acceptor, served link and monitor, and waits for them.
  void Close();
  void HandleConnectRequested(const Context& ctx, const velkapi::P2PConnectRequestedEvent& ev);
  void HandleRelayRequest(const Context& ctx, const ReceivedSignal& msg);
  bool KickUser(std::uint64_t userID);
  int AcceptorCount() const;

  // The remembered request of a session (tests and the relay answer).
  std::optional<velkapi::P2PConnectRequestedEvent> rememberedRequest(std::string_view sessionID) const;
  // The context of the running acceptor of a session (tests read its
  // deadline).
  std::optional<Context> acceptorContext(std::string_view sessionID) const;
  Result<std::string> ensureRelayReady(const Context& ctx, std::string_view reason);
  bool peerHasLiveTunnel(std::string_view peerID, const std::shared_ptr<Tunnel>& ended) const;
  WallTime now() const;

 private:
  friend Result<std::shared_ptr<HostHandle>> StartHost(const Context&, HostOptions);
  friend struct hostAcceptor;
  std::shared_ptr<SignalingClient> newClient(const velkapi::P2PConnectRequestedEvent& ev) const;

  std::mutex relayMu_;
  std::function<Result<std::string>(const Context&)> ensureRelay_;
  std::function<std::vector<std::int64_t>()> voicePorts_;
  Duration negotiateTO_{0};
  Context serveCtx_;
  CancelFunc serveCancel_;
  const Clock* clock_ = nullptr;
  p2pSignalBusState* bus_ = nullptr;

  mutable std::mutex peersMu_;
  std::map<std::string, velkapi::P2PConnectRequestedEvent> connectBySession_;

  mutable std::mutex acceptMu_;
  std::map<std::string, std::shared_ptr<hostAcceptor>> acceptors_;
  std::map<std::uint64_t, std::string> friendSession_;

  // Acceptor tasks still running; Close waits for them, so nothing of the
  // room runs on after it.
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  int live_ = 0;
};

Result<std::shared_ptr<HostHandle>> StartHost(const Context& ctx, HostOptions opts);

void publishSessionConnect(const std::shared_ptr<P2PSession>& room);
std::string normalizeConnectMode(std::string_view mode);
Status checkMinecraftTCP(const Context& ctx, std::string_view addr);
// Time left as a duration text truncated to seconds ("4m59s", "-3s"),
// "none" without a deadline.
std::string deadlineString(const Context& ctx);
// The time limit of one negotiation for a request.
Duration negotiateTimeoutFor(const velkapi::P2PConnectRequestedEvent& ev, Duration fixed);


}  // namespace kx::p2p::session
