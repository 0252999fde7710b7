#pragma once
// Where the WebRTC negotiation plugs into the session code: both sides of
// one data channel as a pair of openers. Until the process installs them
// nothing can open a WebRTC tunnel, and callers pass over the mode.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/velkapi/p2p.h"
#include "core/context.h"
#include "platform/net/conn.h"

namespace kx::p2p::session {

// The inputs of one negotiation. Empty texts take the negotiation's
// defaults (envelope "p2p", label "minecraft-data", "direct_connected",
// "direct_failed"); TimeoutMS 0 its default limit.
struct WebRTCParams {
  std::string RoomID;
  std::string SessionID;
  std::string PeerID;
  std::string RemotePeerID;
  std::uint64_t RemoteUserID = 0;
  std::string SignalingURL;
  std::string Token;
  std::int64_t TimeoutMS = 0;
  std::vector<velkapi::ICEServer> ICEServers;
  std::string SignalEnvelope;
  std::string DataChannelLabel;
  std::string ConnectedSignal;
  std::string FailureSignal;
};

// Opens the tunnel: an ordered byte stream over the data channel, which
// takes no deadlines (its Set*Deadline refuse). The caller owns it.
using WebRTCOpener = std::function<Result<std::shared_ptr<net::Conn>>(const Context&, const WebRTCParams&)>;

struct WebRTCHooks {
  WebRTCOpener tryClient;   // the offering side
  WebRTCOpener acceptHost;  // the answering side
};

// Installs (or, with empty hooks, removes) the process's negotiation;
// answers what was installed before.
WebRTCHooks SetWebRTCHooks(WebRTCHooks hooks);
bool WebRTCClientAvailable();
bool WebRTCHostAvailable();

// Fail with "webrtc is not available" without an installed hook.
Result<std::shared_ptr<net::Conn>> TryWebRTCClient(const Context& ctx, const WebRTCParams& p);
Result<std::shared_ptr<net::Conn>> AcceptWebRTCHostPeer(const Context& ctx, const WebRTCParams& p);

}  // namespace kx::p2p::session
