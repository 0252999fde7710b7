#pragma once
// The joining side's transport ladder: every game connection to a
// friend's world gets its own tunnel, from fresh connect parameters, by
// the first rung that works: a direct TCP link, a WebRTC data channel, the
// relay. Recent failures of the first two are remembered, and a relay
// session that worked is reused for a while, so the next connection (a
// server-list refresh, a reconnect) does not repeat what is known to fail.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/p2p/session/refs.h"
#include "backend/p2p/session/room.h"
#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/tunnel.h"
#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/p2p.h"
#include "core/clock.h"
#include "core/context.h"

namespace kx::p2p::session {

// "relay session is gone": the relay no longer knows the session.
const Error& ErrRelaySessionGone();

struct ClientConnectOptions {
  std::uint64_t HostUserID = 0;
  std::uint64_t UserID = 0;
  std::string OnlineMod;
  int LocalPort = 0;
  std::function<void(const Error&)> OnProxyError;
  std::vector<std::string> AllowedTransports;
  std::shared_ptr<udpbridge::Guest> UDPGuest;  // set by the friend connect
  // The signal bus of the link's signalling (nullptr: the process's).
  p2pSignalBusState* Bus = nullptr;
};

struct guestDialResult {
  std::shared_ptr<Tunnel> tunnel;
  std::string transport;
  std::string sessionID;
  std::string serverName;
  std::string reason;
  double networkLimit = 0;
  std::string connectSessionID;
};

class guestConnector {
 public:
  guestConnector(ClientConnectOptions opt, std::shared_ptr<P2PSession> sess, std::string peerID,
                 std::string peerName)
      : opt(std::move(opt)), sess(std::move(sess)), peerID(std::move(peerID)), peerName(std::move(peerName)) {}

  ClientConnectOptions opt;
  std::shared_ptr<P2PSession> sess;
  std::string peerID, peerName;
  // Seams: the clock of the failure memory and the sticky relay, and the
  // bus relay-ready requests go through.
  const Clock* clock = nullptr;
  p2pSignalBusState* bus = nullptr;

  Result<guestDialResult> dial(const Context& ctx);
  Result<guestDialResult> openLadder(const Context& ctx, velkapi::ConnectParams params);
  Result<guestDialResult> openRelay(const Context& ctx, std::string_view reason, const velkapi::ConnectParams& params);
  Result<std::string> requestRelayReady(const Context& ctx, std::string_view reason,
                                        const velkapi::ConnectParams& params);
  std::string lastTransportKind() const;
  bool transportAllowed(std::string_view kind) const;

  struct Sticky {
    std::string session, reason;
    bool ok = false;
  };
  Sticky stickyRelay() const;
  void setStickyRelay(std::string_view session, std::string_view reason);
  void clearStickyRelay();
  bool directRecentlyFailed() const;
  bool webrtcRecentlyFailed() const;
  void markDirectFailed();
  void markWebRTCFailed();
  void markWebRTCOK();
  void setLast(std::string_view transport, std::string_view sessionID);

 private:
  WallTime now() const;
  mutable std::mutex mu;
  std::string stickyRelaySession, stickyRelayReason;
  WallTime stickyRelayUntil{};
  WallTime directFailedAt{}, webrtcFailedAt{};
  std::string lastTransport, lastSessionID;
};

// The relay session the parameters name; "" when none.
std::string resolveRelaySessionID(const velkapi::ConnectParams& p);
bool isP2PConnectSessionID(std::string_view id);
std::string classifyDialError(const std::optional<Error>& err);
bool isRetryableRelayError(const Error& err);
bool directWorthTrying(std::string_view addr);
bool localInterfaceContains(std::string_view ip);
std::vector<std::string> directDialTargets(const Context& ctx, std::string_view host);
struct DirectDial {
  std::shared_ptr<net::Conn> conn;
  std::string addr;
};
Result<DirectDial> dialDirectEndpointTimeout(const Context& ctx, std::string_view host, int port, Duration timeout);
// How long a relay request waits for the host: the block's time-out held
// within 5 to 15 s.
Duration relayReadyWait(std::int64_t timeoutMS);
// The account the relay join is made as, for the game's online mode.
Result<RelayIdentity> relayIdentityDefault(std::string_view onlineMode);

}  // namespace kx::p2p::session
