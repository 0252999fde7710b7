#pragma once
// WebRTC data-channel negotiation between two launchers through the
// signalling bus: what both sides share (parameters, filters, SDP and
// candidate handling, the peer connection, error classes) and the
// offering side, TryWebRTCClient. The answering side is webrtc_answer.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/trace.h"
#include "backend/p2p/session/webrtc_tunnel.h"
#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/p2p.h"
#include "core/context.h"
#include "platform/webrtc/webrtc.h"

namespace kx::p2p::session {

struct WebRTCParams {
  std::string RoomID;
  std::string SessionID;
  std::string PeerID;
  std::string RemotePeerID;
  std::uint64_t RemoteUserID = 0;
  std::string SignalingURL;
  std::string Token;
  // The whole attempt; 0 or less: the side's default.
  std::int64_t TimeoutMS = 0;
  std::vector<velkapi::ICEServer> ICEServers;
  std::string SignalEnvelope;    // "p2p" when empty
  std::string DataChannelLabel;  // "minecraft-data" when empty
  std::string ConnectedSignal;   // "direct_connected" when empty
  std::string FailureSignal;     // "direct_failed" when empty
  std::string Attempt;           // made when empty
  // Answering side: the game's voice ports; enables the voice channel.
  std::function<std::vector<int>()> UDPPorts;
  // Offering side: enables the voice channel.
  std::shared_ptr<udpbridge::Guest> UDPGuest;
  // The bus the signalling client rides (nullptr: the process's).
  p2pSignalBusState* Bus = nullptr;
};

inline constexpr auto kWebRTCClientTimeout = std::chrono::seconds(8);
inline constexpr std::string_view kDefaultDataChannelLabel = "minecraft-data";
inline constexpr std::string_view kDefaultConnectedSignal = "direct_connected";
inline constexpr std::string_view kDefaultFailureSignal = "direct_failed";

// "host launcher is not connected to signaling"
const Error& ErrHostOffline();
// "signaling rejected by server"
const Error& ErrSignalRejected();
// "peer reported direct connection failure"
const Error& ErrPeerDeclined();

// Negotiates as the offering side; the caller owns the returned tunnel
// (and through it the peer connection).
Result<std::shared_ptr<WebRTCTunnel>> TryWebRTCClient(const Context& ctx, WebRTCParams params);

// 12 lower-case hex digits.
std::string newAttemptID();
// "", "host_offline", "signal_rejected", "peer_declined", "webrtc_timeout"
// or "datachannel_failed".
std::string classifyWebRTCError(const std::optional<Error>& err);
bool sameSession(std::string_view a, std::string_view b);
bool isForPeer(std::string_view peerID, const velkapi::SignalingMessage& msg);
std::string relaySessionIDFromPayload(const SignalPayload& payload);
// The payload's "reason" text, trimmed.
std::string reasonFromPayload(const SignalPayload& payload);
std::optional<std::string> sdpFromPayload(const SignalPayload& payload);
std::string normalizeSDP(std::string_view sdp);
std::optional<webrtc::ICECandidateInit> candidateFromPayload(const SignalPayload& payload);
template <class T>
SignalPayload mustPayload(const T& record) {
  json::Value v = json::Value::parse(json::Marshal(record), nullptr, false);
  if (!v.is_object()) return {};
  return v.get<SignalPayload>();
}
webrtc::Configuration toWebRTCConfig(const std::vector<velkapi::ICEServer>& servers);
Result<std::shared_ptr<webrtc::PeerConnection>> newPeerConnection(const webrtc::Configuration& config);
void tracePeerConnection(std::string_view role, webrtc::PeerConnection& pc, const WebRTCParams& params);

// Shared by both sides.
std::string failureSignalOf(const WebRTCParams& p);
std::string connectedSignalOf(const WebRTCParams& p);
std::string channelLabelOf(const WebRTCParams& p);
// "%w (%s)" of host offline for "target_not_connected", else "%w: %s" of
// signal rejected.
Error signalErrorFor(std::string_view code);
// "%w: %s" of peer declined and the reason ("direct_failed" when blank).
Error peerDeclinedFor(std::string_view reason);
std::shared_ptr<SignalingClient> newWebRTCSignalingClient(const WebRTCParams& p);
velkapi::SignalingMessage webrtcMessage(const WebRTCParams& p, std::string_view type, SignalPayload payload);
SignalPayload candidatePayload(const webrtc::ICECandidateInit& c, std::string_view attempt);

class signalSender;
// Traces each local candidate (and the end of gathering) under the role
// and sends it through sender, tagged with the attempt.
void sendLocalCandidates(webrtc::PeerConnection& pc, std::string_view role, const WebRTCParams& p,
                         const std::string& attempt, const std::shared_ptr<signalSender>& sender);

// Messages sent from the stack's signalling thread go through this queue,
// so a slow socket never holds that thread. Dropped once stopped.
class signalSender {
 public:
  explicit signalSender(std::shared_ptr<SignalingClient> client);
  ~signalSender();
  void Post(velkapi::SignalingMessage msg);
  void Stop();

 private:
  std::shared_ptr<SignalingClient> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<velkapi::SignalingMessage> q_;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace kx::p2p::session
