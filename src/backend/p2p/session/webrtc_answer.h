#pragma once
// The answering side of the data-channel negotiation. negotiateHostAttempt
// answers one offer that has arrived and reads the attempt's further
// messages from an inbox its caller fills (the host room's acceptor);
// AcceptWebRTCHostPeer is self-contained: its own subscription, waiting
// for the offer, then negotiateHostAttempt (pack file sync's sender).
#include <condition_variable>
#include <deque>
#include <mutex>

#include "backend/p2p/session/webrtc_offer.h"

namespace kx::p2p::session {

inline constexpr auto kWebRTCHostTimeout = std::chrono::seconds(15);
inline constexpr size_t kHostEarlyCandidates = 64;
inline constexpr size_t kHostInbox = 128;

// "negotiation inbox closed"
const Error& ErrInboxClosed();

// The messages of one attempt. Offers never wait; the owner may close it
// to end the attempt.
class SignalInbox {
 public:
  explicit SignalInbox(size_t capacity = kHostInbox) : cap_(capacity) {}
  bool TryPush(ReceivedSignal m);
  void Close();
  // The next message; ErrInboxClosed() once closed and empty, or the
  // context's error.
  Result<ReceivedSignal> Receive(const Context& ctx);

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReceivedSignal> q_;
  bool closed_ = false;
};

Result<std::shared_ptr<WebRTCTunnel>> AcceptWebRTCHostPeer(const Context& ctx, WebRTCParams params);

Result<std::shared_ptr<WebRTCTunnel>> negotiateHostAttempt(const Context& ctx,
                                                           const std::shared_ptr<SignalingClient>& client,
                                                           SignalInbox& inbox, const WebRTCParams& params,
                                                           const velkapi::SignalingMessage& offer);

}  // namespace kx::p2p::session
