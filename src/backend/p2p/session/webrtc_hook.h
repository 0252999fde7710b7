#pragma once
// Where pack file sync opens a WebRTC byte stream: both sides of one data
// channel as a pair of openers returning a connection. They default to the
// negotiation of webrtc_offer.h (the receiver offers) and webrtc_answer.h
// (the sender answers); tests put other openers in their place.
#include <functional>
#include <memory>

#include "backend/p2p/session/webrtc_offer.h"
#include "core/context.h"
#include "platform/net/conn.h"

namespace kx::p2p::session {

// Opens the stream: an ordered byte stream over the data channel, which
// takes no deadlines (its Set*Deadline refuse). The caller owns it.
using WebRTCOpener = std::function<Result<std::shared_ptr<net::Conn>>(const Context&, const WebRTCParams&)>;

struct WebRTCHooks {
  WebRTCOpener tryClient;   // the offering side
  WebRTCOpener acceptHost;  // the answering side
};

// Replaces (or, with empty hooks, removes) the process's openers; answers
// what was installed before.
WebRTCHooks SetWebRTCHooks(WebRTCHooks hooks);
bool WebRTCClientAvailable();
bool WebRTCHostAvailable();

// Fail with "webrtc is not available" without an installed opener.
Result<std::shared_ptr<net::Conn>> OpenWebRTCClientConn(const Context& ctx, const WebRTCParams& p);
Result<std::shared_ptr<net::Conn>> OpenWebRTCHostConn(const Context& ctx, const WebRTCParams& p);

// A tunnel as a connection. Closing it lets the channel's send buffer
// drain before the peer connection goes.
std::shared_ptr<net::Conn> WebRTCTunnelConn(std::shared_ptr<WebRTCTunnel> tunnel);

}  // namespace kx::p2p::session
