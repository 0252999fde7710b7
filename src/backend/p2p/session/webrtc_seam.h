#pragma once
// Where the host room and the guest ladder meet the WebRTC negotiation:
// through replaceable references whose defaults are the negotiation's own
// two sides, so the rest of a join (direct, relay, the room's bookkeeping)
// can be driven with a scripted negotiation.
#include <functional>
#include <memory>

#include "backend/p2p/session/webrtc_answer.h"
#include "backend/p2p/session/webrtc_offer.h"

namespace kx::p2p::session {

// The offering side: an open tunnel or the negotiation's error.
using WebRTCOfferFunc = std::function<Result<std::shared_ptr<Tunnel>>(const Context&, const WebRTCParams&)>;
// The answering side for one offer that has arrived; further messages of
// the attempt come through inbox.
using WebRTCAnswerFunc = std::function<Result<std::shared_ptr<Tunnel>>(
    const Context&, const std::shared_ptr<SignalingClient>& client, const std::shared_ptr<SignalInbox>& inbox,
    const WebRTCParams&, const ReceivedSignal& offer)>;

// Install a negotiation side (nullptr: the real one); each returns the
// previous one.
WebRTCOfferFunc SetWebRTCOffer(WebRTCOfferFunc f);
WebRTCAnswerFunc SetWebRTCAnswer(WebRTCAnswerFunc f);
Result<std::shared_ptr<Tunnel>> dialWebRTC(const Context& ctx, const WebRTCParams& p);
Result<std::shared_ptr<Tunnel>> answerWebRTC(const Context& ctx, const std::shared_ptr<SignalingClient>& c,
                                             const std::shared_ptr<SignalInbox>& inbox, const WebRTCParams& p,
                                             const ReceivedSignal& offer);

}  // namespace kx::p2p::session
