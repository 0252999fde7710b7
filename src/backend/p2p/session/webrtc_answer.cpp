#include "backend/p2p/session/webrtc_answer.h"

#include <thread>

#include "backend/p2p/session/voice.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::p2p::session {

const Error& ErrInboxClosed() {
  static const Error e = Sentinel("negotiation inbox closed");
  return e;
}

bool SignalInbox::TryPush(ReceivedSignal m) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(m));
  cv_.notify_all();
  return true;
}

void SignalInbox::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<ReceivedSignal> SignalInbox::Receive(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  if (!q_.empty()) {
    auto m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  if (closed_) return Fail(ErrInboxClosed());
  return Fail(*ctx.Err());
}

namespace {


// What the stack's threads hand the negotiation: the tunnel of the
// accepted channel (one slot) and the outcome of waiting for it to open.
// Posting ends the context the negotiation's inbox wait runs with.
struct hostEvents {
  std::mutex mu;
  std::shared_ptr<WebRTCTunnel> slot;
  bool slotTaken = false;
  std::optional<Status> open;
  std::optional<CancelFunc> wake;

  void post() {
    if (wake) (*wake)();
  }
  bool pendingLocked() const { return (slot && !slotTaken) || open.has_value(); }
};

}  // namespace

Result<std::shared_ptr<WebRTCTunnel>> negotiateHostAttempt(const Context& ctx,
                                                           const std::shared_ptr<SignalingClient>& client,
                                                           SignalInbox& inbox, const WebRTCParams& p,
                                                           const velkapi::SignalingMessage& offer) {
  std::string attempt = attemptFromPayload(offer.payload);
  std::string session = p.SessionID, peer = p.PeerID;
  auto sdp = sdpFromPayload(offer.payload);
  if (!sdp) {
    p2pTracef("webrtc_host_offer_missing_sdp session=%s peer=%s from=%s", session, peer, offer.from_peer_id);
    return Fail(Error("offer without sdp"));
  }
  p2pTracef("webrtc_host_offer_recv session=%s peer=%s from=%s attempt=%s sdp_len=%d", session, peer,
            offer.from_peer_id, attempt, sdp->size());
  auto sendFailure = [&](std::string_view reason) {
    (void)client->Send(Context::Background(),
                       webrtcMessage(p, failureSignalOf(p), withAttempt({{"reason", std::string(reason)}}, attempt)));
  };

  auto made = newPeerConnection(toWebRTCConfig(p.ICEServers));
  if (!made) {
    sendFailure("datachannel_failed");
    return Fail(made.error());
  }
  std::shared_ptr<webrtc::PeerConnection> pc = *made;
  tracePeerConnection("host", *pc, p);

  auto ev = std::make_shared<hostEvents>();
  std::shared_ptr<WebRTCTunnel> tunnel;
  std::thread opener;
  bool success = false;
  auto sender = std::make_shared<signalSender>(client);
  struct cleanup {
    std::shared_ptr<webrtc::PeerConnection>& pc;
    std::shared_ptr<WebRTCTunnel>& tunnel;
    std::shared_ptr<signalSender>& sender;
    std::shared_ptr<hostEvents>& ev;
    std::thread& opener;
    bool& success;
    ~cleanup() {
      sender->Stop();
      if (!success) {
        std::shared_ptr<WebRTCTunnel> late;
        {
          std::lock_guard lk(ev->mu);
          if (!ev->slotTaken) late = ev->slot;
          ev->slotTaken = true;
        }
        if (late) (void)late->Close();
        if (tunnel) (void)tunnel->Close();
        pc->Close();
      }
      // Open returns once the tunnel closes or the attempt's context ends.
      if (opener.joinable()) opener.join();
    }
  } guard{pc, tunnel, sender, ev, opener, success};

  std::string label = channelLabelOf(p);
  auto udpPorts = p.UDPPorts;
  pc->OnDataChannel([ev, label, udpPorts, session, peer, attempt](std::shared_ptr<webrtc::DataChannel> dc) {
    std::string l = strings::TrimSpace(dc->Label());
    if (l == kVoiceChannelLabel && udpPorts) {
      p2pTracef("webrtc_host_udp_channel_recv session=%s peer=%s attempt=%s", session, peer, attempt);
      attachHostUDPChannel(dc, udpPorts);
      return;
    }
    if (l != label) {
      dc->Close();
      return;
    }
    p2pTracef("webrtc_host_datachannel_recv session=%s peer=%s attempt=%s label=%s", session, peer, attempt, l);
    auto t = NewWebRTCTunnel(dc);
    {
      std::lock_guard lk(ev->mu);
      // The first channel of the label wins; a second one is not used.
      if (!ev->slot && !ev->slotTaken) {
        ev->slot = t;
        ev->post();
        return;
      }
    }
    (void)t->Close();
  });
  sendLocalCandidates(*pc, "host", p, attempt, sender);

  if (auto s = pc->SetRemoteDescription({"offer", *sdp}); !s) {
    p2pTracef("webrtc_host_set_remote_description_fail session=%s peer=%s attempt=%s err=%v", session, peer, attempt,
              s.error());
    sendFailure("datachannel_failed");
    return Fail(Errorf("set remote description: %w", s.error()));
  }
  auto answer = pc->CreateAnswer();
  if (!answer) {
    p2pTracef("webrtc_host_create_answer_fail session=%s peer=%s attempt=%s err=%v", session, peer, attempt,
              answer.error());
    sendFailure("datachannel_failed");
    return Fail(answer.error());
  }
  if (auto s = pc->SetLocalDescription(*answer); !s) {
    p2pTracef("webrtc_host_set_local_description_fail session=%s peer=%s attempt=%s err=%v", session, peer, attempt,
              s.error());
    sendFailure("datachannel_failed");
    return Fail(Errorf("set local description: %w", s.error()));
  }
  p2pTracef("webrtc_host_answer_created session=%s peer=%s attempt=%s sdp_len=%d", session, peer, attempt,
            answer->SDP.size());
  if (auto s = client->Send(ctx, webrtcMessage(p, "answer",
                                               withAttempt({{"type", "answer"}, {"sdp", answer->SDP}}, attempt)));
      !s) {
    p2pTracef("webrtc_host_answer_send_fail session=%s peer=%s attempt=%s err=%v", session, peer, attempt, s.error());
    return Fail(s.error());
  }

  for (;;) {
    std::optional<Status> openResult;
    std::shared_ptr<WebRTCTunnel> arrived;
    auto [waitCtx, wake] = WithCancel(ctx);
    {
      std::lock_guard lk(ev->mu);
      ev->wake = wake;
      if (ev->open) openResult = std::move(ev->open);
      ev->open.reset();
      if (ev->slot && !ev->slotTaken) {
        arrived = ev->slot;
        ev->slotTaken = true;
      }
    }
    if (ctx.Done()) {
      auto err = *ctx.Err();
      p2pTracef("webrtc_host_negotiate_timeout session=%s peer=%s attempt=%s err=%v", session, peer, attempt, err);
      sendFailure("webrtc_timeout");
      return Fail(err);
    }
    if (arrived) {
      tunnel = arrived;
      opener = std::thread([ev, t = tunnel, ctx] {
        auto r = t->Open(ctx);
        std::lock_guard lk(ev->mu);
        ev->open = std::move(r);
        ev->post();
      });
      continue;
    }
    if (openResult) {
      if (!*openResult) {
        auto err = openResult->error();
        p2pTracef("webrtc_host_datachannel_failed session=%s peer=%s attempt=%s err=%v", session, peer, attempt, err);
        sendFailure(classifyWebRTCError(err));
        return Fail(err);
      }
      p2pTracef("webrtc_host_datachannel_open session=%s peer=%s attempt=%s", session, peer, attempt);
      (void)client->Send(Context::Background(), webrtcMessage(p, connectedSignalOf(p), withAttempt({}, attempt)));
      success = true;
      tunnel->AdoptPeerConnection(pc);
      return tunnel;
    }
    auto m = inbox.Receive(waitCtx);
    if (!m) {
      if (Is(m.error(), ErrInboxClosed())) return Fail(ErrInboxClosed());
      continue;  // an event, or the attempt's end: both are looked at above
    }
    if (std::string code = signalErrorCode(*m); !code.empty()) {
      p2pTracef("webrtc_host_signal_error session=%s peer=%s attempt=%s code=%s", session, peer, attempt, code);
      return Fail(signalErrorFor(code));
    }
    std::string type = strings::TrimSpace(m->type);
    if (type == "offer") {
      p2pTracef("webrtc_host_offer_duplicate_ignored session=%s peer=%s attempt=%s from=%s", session, peer, attempt,
                m->from_peer_id);
    } else if (type == "ice_candidate") {
      auto c = candidateFromPayload(m->payload);
      if (!c) continue;
      p2pTracef("webrtc_host_ice_candidate_recv session=%s peer=%s from=%s attempt=%s typ=%s len=%d", session, peer,
                m->from_peer_id, attempt, p2pTraceCandidateType(c->candidate), c->candidate.size());
      if (auto s = pc->AddICECandidate(*c); !s) {
        p2pTracef("webrtc_host_ice_candidate_add_fail session=%s peer=%s attempt=%s err=%v", session, peer, attempt,
                  s.error());
      }
    } else if (type == failureSignalOf(p) || type == "peer_left") {
      std::string reason = reasonFromPayload(m->payload);
      p2pTracef("webrtc_host_peer_declined session=%s peer=%s attempt=%s reason=%s", session, peer, attempt, reason);
      return Fail(peerDeclinedFor(reason));
    }
  }
}

Result<std::shared_ptr<WebRTCTunnel>> AcceptWebRTCHostPeer(const Context& parent, WebRTCParams p) {
  Duration limit = p.TimeoutMS > 0 ? Duration(std::chrono::milliseconds(p.TimeoutMS)) : Duration(kWebRTCHostTimeout);
  ScopedContext exchange(parent, limit);
  const Context& ctx = exchange.ctx();
  std::string session = p.SessionID, peer = p.PeerID;
  p2pTracef("webrtc_host_start room=%s session=%s peer=%s remote_peer=%s remote_user=%d timeout=%s ice=%s", p.RoomID,
            session, peer, p.RemotePeerID, p.RemoteUserID, limit, p2pTraceICEServers(p.ICEServers));
  auto client = newWebRTCSignalingClient(p);
  if (auto o = client->Open(ctx); !o) return Fail(Errorf("signaling_error: %w", o.error()));
  struct closeClient {
    std::shared_ptr<SignalingClient> c;
    ~closeClient() { c->Close(); }
  } clientGuard{client};
  (void)client->Send(ctx, webrtcMessage(p, "host_ready", {}));

  std::deque<ReceivedSignal> early;
  for (;;) {
    auto m = client->Incoming.Receive(ctx);
    if (!m) {
      auto err = ctx.Err() ? *ctx.Err() : m.error();
      p2pTracef("webrtc_host_timeout session=%s peer=%s err=%v", session, peer, err);
      (void)client->Send(Context::Background(), webrtcMessage(p, failureSignalOf(p), {{"reason", "webrtc_timeout"}}));
      return Fail(err);
    }
    if (std::string code = signalErrorCode(*m); !code.empty()) {
      p2pTracef("webrtc_host_signal_error session=%s peer=%s code=%s", session, peer, code);
      return Fail(signalErrorFor(code));
    }
    if (!sameSession(m->session_id, p.SessionID) || !isForPeer(p.PeerID, *m)) continue;
    std::string type = strings::TrimSpace(m->type);
    if (type == "ice_candidate") {
      early.push_back(std::move(*m));
      if (early.size() > kHostEarlyCandidates) early.pop_front();
    } else if (type == "relay_requested") {
      std::string reason = reasonFromPayload(m->payload);
      p2pTracef("webrtc_host_relay_requested_recv session=%s peer=%s from=%s reason=%s", session, peer,
                m->from_peer_id, reason);
      (void)client->Send(Context::Background(),
                         webrtcMessage(p, "relay_failed", {{"error", "relay fallback is not configured"}}));
      return Fail(Error("relay fallback is not configured"));
    } else if (type == "offer") {
      std::string attempt = attemptFromPayload(m->payload);
      SignalInbox inbox(kHostInbox);
      for (auto& c : early) {
        if (attemptMatches(c.payload, attempt)) (void)inbox.TryPush(std::move(c));
      }
      auto [fwdCtx, stopFwd] = WithCancel(ctx);
      std::thread forwarder([&, fwdCtx = fwdCtx] {
        for (;;) {
          auto f = client->Incoming.Receive(fwdCtx);
          if (!f) return;
          if (!signalErrorCode(*f).empty()) {
            (void)inbox.TryPush(std::move(*f));
            continue;
          }
          if (!sameSession(f->session_id, p.SessionID) || !isForPeer(p.PeerID, *f) ||
              !attemptMatches(f->payload, attempt)) {
            continue;
          }
          std::string ftype = strings::TrimSpace(f->type);
          if (!inbox.TryPush(std::move(*f))) {
            p2pTracef("webrtc_host_inbox_full session=%s peer=%s type=%s", session, peer, ftype);
          }
        }
      });
      auto r = negotiateHostAttempt(ctx, client, inbox, p, *m);
      stopFwd();
      forwarder.join();
      return r;
    }
  }
}

}  // namespace kx::p2p::session
