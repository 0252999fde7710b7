/*
 * Sends each negotiation to the installed replacement or, when that slot is empty, to the real
 * offering or answering code. One mutex guards both slots.
 */
#include "backend/p2p/session/webrtc_seam.h"

#include <mutex>

namespace kx::p2p::session {

namespace {
std::mutex seamMu;
WebRTCOfferFunc offerFn;
WebRTCAnswerFunc answerFn;
}  // namespace

WebRTCOfferFunc SetWebRTCOffer(WebRTCOfferFunc f) {
  // After the swap f holds the previous function, so a caller can put it back later.
  std::lock_guard lk(seamMu);
  std::swap(offerFn, f);
  return f;
}

WebRTCAnswerFunc SetWebRTCAnswer(WebRTCAnswerFunc f) {
  std::lock_guard lk(seamMu);
  std::swap(answerFn, f);
  return f;
}

Result<std::shared_ptr<Tunnel>> dialWebRTC(const Context& ctx, const WebRTCParams& p) {
  WebRTCOfferFunc f;
  {
    // Copied under the lock but called after it, so a long negotiation never blocks a setter.
    std::lock_guard lk(seamMu);
    f = offerFn;
  }
  if (f) return f(ctx, p);
  return std::shared_ptr<Tunnel>(KX_TRY(TryWebRTCClient(ctx, p)));
}

Result<std::shared_ptr<Tunnel>> answerWebRTC(const Context& ctx, const std::shared_ptr<SignalingClient>& c,
                                             const std::shared_ptr<SignalInbox>& inbox, const WebRTCParams& p,
                                             const ReceivedSignal& offer) {
  WebRTCAnswerFunc f;
  {
    std::lock_guard lk(seamMu);
    f = answerFn;
  }
  if (f) return f(ctx, c, inbox, p, offer);
  return std::shared_ptr<Tunnel>(KX_TRY(negotiateHostAttempt(ctx, c, *inbox, p, offer)));
}

}  // namespace kx::p2p::session
