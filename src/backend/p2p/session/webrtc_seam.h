#pragma once
// Where the host room and the guest ladder meet the WebRTC negotiation.
// Both reach it through replaceable references, so the rest of a join
// (direct, relay, the room's bookkeeping) works and is tested on its own;
// the negotiation installs itself here. The error values and classes
// below are the ones both sides of a negotiation report.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/tunnel.h"
#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/p2p.h"
#include "core/context.h"

namespace kx::p2p::session {

// "host launcher is not connected to signaling"
const Error& ErrHostOffline();
// "signaling rejected by server"
const Error& ErrSignalRejected();
// "peer reported direct connection failure"
const Error& ErrPeerDeclined();

// "", "host_offline", "signal_rejected", "peer_declined", "webrtc_timeout"
// or "datachannel_failed".
std::string classifyWebRTCError(const std::optional<Error>& err);

// 12 lower-case hex digits.
std::string newAttemptID();
// Either id blank, or both equal (trimmed).
bool sameSession(std::string_view a, std::string_view b);
// The message names no recipient, or names ownPeerID.
bool isForPeer(std::string_view ownPeerID, const velkapi::SignalingMessage& m);
// The first text among relay_session_id, relaySessionId, relaySessionID,
// session_id, sessionId.
std::string relaySessionIDFromPayload(const std::map<std::string, json::Value>& payload);

// The inputs of one negotiation, as the room and the ladder fill them.
struct WebRTCDialParams {
  std::string RoomID;
  std::string SessionID;
  std::string PeerID;
  std::string RemotePeerID;
  std::uint64_t RemoteUserID = 0;
  std::string SignalingURL;
  std::string Token;
  std::int64_t TimeoutMS = 0;
  std::vector<velkapi::ICEServer> ICEServers;
  std::string Attempt;
  std::function<std::vector<std::int64_t>()> UDPPorts;  // answering side
  std::shared_ptr<udpbridge::Guest> UDPGuest;           // offering side
};

// The offering side: an open tunnel or the negotiation's error.
using WebRTCOfferFunc = std::function<Result<std::shared_ptr<Tunnel>>(const Context&, const WebRTCDialParams&)>;
// The answering side for one offer that has arrived; further messages of
// the attempt come through inbox.
using WebRTCAnswerFunc = std::function<Result<std::shared_ptr<Tunnel>>(
    const Context&, const std::shared_ptr<SignalingClient>& client, const std::shared_ptr<SignalQueue>& inbox,
    const WebRTCDialParams&, const ReceivedSignal& offer)>;

// Install the negotiation; each returns the previous one. Until one is
// installed the offering side fails with "webrtc is not available" and the
// answering side waits for its context and reports its end.
WebRTCOfferFunc SetWebRTCOffer(WebRTCOfferFunc f);
WebRTCAnswerFunc SetWebRTCAnswer(WebRTCAnswerFunc f);
Result<std::shared_ptr<Tunnel>> tryWebRTCClient(const Context& ctx, const WebRTCDialParams& p);
Result<std::shared_ptr<Tunnel>> negotiateHostAttempt(const Context& ctx, const std::shared_ptr<SignalingClient>& c,
                                                     const std::shared_ptr<SignalQueue>& inbox,
                                                     const WebRTCDialParams& p, const ReceivedSignal& offer);

}  // namespace kx::p2p::session
