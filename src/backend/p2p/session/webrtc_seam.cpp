#include "backend/p2p/session/webrtc_seam.h"

#include <sys/random.h>

#include <mutex>

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::p2p::session {

const Error& ErrHostOffline() {
  static const Error e = Sentinel("host launcher is not connected to signaling");
  return e;
}
const Error& ErrSignalRejected() {
  static const Error e = Sentinel("signaling rejected by server");
  return e;
}
const Error& ErrPeerDeclined() {
  static const Error e = Sentinel("peer reported direct connection failure");
  return e;
}

std::string classifyWebRTCError(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, ErrHostOffline())) return "host_offline";
  if (Is(*err, ErrSignalRejected())) return "signal_rejected";
  if (Is(*err, ErrPeerDeclined())) return "peer_declined";
  std::string low = strings::ToLower(err->message());
  if (strings::Contains(low, "deadline") || strings::Contains(low, "timeout")) return "webrtc_timeout";
  return "datachannel_failed";
}

std::string newAttemptID() {
  unsigned char b[6];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Now().time_since_epoch()).count();
    return Sprintf("a%d", ns);
  }
  std::string out;
  for (unsigned char c : b) out += Sprintf("%02x", static_cast<int>(c));
  return out;
}

bool sameSession(std::string_view a, std::string_view b) {
  auto x = strings::TrimSpaceView(a), y = strings::TrimSpaceView(b);
  return x.empty() || y.empty() || x == y;
}

bool isForPeer(std::string_view ownPeerID, const velkapi::SignalingMessage& m) {
  auto to = strings::TrimSpaceView(m.to_peer_id);
  return to.empty() || to == strings::TrimSpaceView(ownPeerID);
}

std::string relaySessionIDFromPayload(const std::map<std::string, json::Value>& payload) {
  for (const char* k : {"relay_session_id", "relaySessionId", "relaySessionID", "session_id", "sessionId"}) {
    auto it = payload.find(k);
    if (it == payload.end() || !it->second.is_string()) continue;
    std::string v = strings::TrimSpace(it->second.get<std::string>());
    if (!v.empty()) return v;
  }
  return "";
}

namespace {
std::mutex seamMu;
WebRTCOfferFunc offerFn;
WebRTCAnswerFunc answerFn;
}  // namespace

WebRTCOfferFunc SetWebRTCOffer(WebRTCOfferFunc f) {
  std::lock_guard lk(seamMu);
  std::swap(offerFn, f);
  return f;
}

WebRTCAnswerFunc SetWebRTCAnswer(WebRTCAnswerFunc f) {
  std::lock_guard lk(seamMu);
  std::swap(answerFn, f);
  return f;
}

Result<std::shared_ptr<Tunnel>> tryWebRTCClient(const Context& ctx, const WebRTCDialParams& p) {
  WebRTCOfferFunc f;
  {
    std::lock_guard lk(seamMu);
    f = offerFn;
  }
  if (!f) return Fail("webrtc is not available");
  return f(ctx, p);
}

Result<std::shared_ptr<Tunnel>> negotiateHostAttempt(const Context& ctx, const std::shared_ptr<SignalingClient>& c,
                                                     const std::shared_ptr<SignalQueue>& inbox,
                                                     const WebRTCDialParams& p, const ReceivedSignal& offer) {
  WebRTCAnswerFunc f;
  {
    std::lock_guard lk(seamMu);
    f = answerFn;
  }
  if (f) return f(ctx, c, inbox, p, offer);
  // No negotiation to answer with: the guest's own time-out moves it on to
  // the relay; this attempt ends with the room's limit.
  ctx.Wait();
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace kx::p2p::session
