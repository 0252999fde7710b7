#include "backend/p2p/session/webrtc_offer.h"

#include <openssl/rand.h>

#include <thread>

#include "backend/p2p/session/voice.h"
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

namespace {


std::string payloadText(const SignalPayload& p, std::string_view key) {
  auto it = p.find(std::string(key));
  if (it == p.end() || !it->second.is_string()) return "";
  return strings::TrimSpace(it->second.get_ref<const std::string&>());
}

}  // namespace

std::string newAttemptID() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch()).count();
    return "a" + std::to_string(nanos);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string classifyWebRTCError(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, ErrHostOffline())) return "host_offline";
  if (Is(*err, ErrSignalRejected())) return "signal_rejected";
  if (Is(*err, ErrPeerDeclined())) return "peer_declined";
  std::string text = strings::ToLower(err->message());
  if (strings::Contains(text, "deadline") || strings::Contains(text, "timeout")) return "webrtc_timeout";
  return "datachannel_failed";
}

bool sameSession(std::string_view a, std::string_view b) {
  auto x = strings::TrimSpaceView(a), y = strings::TrimSpaceView(b);
  return x.empty() || y.empty() || x == y;
}

bool isForPeer(std::string_view peerID, const velkapi::SignalingMessage& msg) {
  auto to = strings::TrimSpaceView(msg.to_peer_id);
  return to.empty() || to == strings::TrimSpaceView(peerID);
}

std::string reasonFromPayload(const SignalPayload& payload) { return payloadText(payload, "reason"); }

std::string relaySessionIDFromPayload(const SignalPayload& payload) {
  for (std::string_view key : {"relay_session_id", "relaySessionId", "relaySessionID", "session_id", "sessionId"}) {
    if (auto v = payloadText(payload, key); !v.empty()) return v;
  }
  return "";
}

std::string normalizeSDP(std::string_view sdp) {
  // CR LF, a lone CR and LF all end a line.
  std::string out;
  auto flush = [&](std::string_view l) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    if (l.empty()) return;
    out.append(l);
    out.append("\r\n");
  };
  size_t start = 0;
  for (size_t i = 0; i < sdp.size(); ++i) {
    if (sdp[i] != '\r' && sdp[i] != '\n') continue;
    flush(sdp.substr(start, i - start));
    if (sdp[i] == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
    start = i + 1;
  }
  flush(sdp.substr(start));
  return out;
}

std::optional<std::string> sdpFromPayload(const SignalPayload& payload) {
  auto it = payload.find("sdp");
  if (it == payload.end() || !it->second.is_string()) return std::nullopt;
  const auto& raw = it->second.get_ref<const std::string&>();
  if (strings::TrimSpaceView(raw).empty()) return std::nullopt;
  return normalizeSDP(raw);
}

std::optional<webrtc::ICECandidateInit> candidateFromPayload(const SignalPayload& payload) {
  auto c = json::Parse<webrtc::ICECandidateInit>(json::Marshal(json::Value(payload)));
  if (!c || strings::TrimSpaceView(c->candidate).empty()) return std::nullopt;
  return *c;
}

webrtc::Configuration toWebRTCConfig(const std::vector<velkapi::ICEServer>& servers) {
  webrtc::Configuration cfg;
  for (const auto& s : velkapi::NormalizeICEServers(servers)) {
    if (s.urls.empty()) continue;
    cfg.ICEServers.push_back({s.urls, s.username, s.credential});
  }
  return cfg;
}

Result<std::shared_ptr<webrtc::PeerConnection>> newPeerConnection(const webrtc::Configuration& config) {
  auto f = KX_TRY(webrtc::DefaultFactory());
  return f->NewPeerConnection(config);
}

void tracePeerConnection(std::string_view role, webrtc::PeerConnection& pc, const WebRTCParams& params) {
  auto line = [r = std::string(role), session = params.SessionID, peer = params.PeerID](std::string_view what) {
    return [r, session, peer, what = std::string(what)](const std::string& state) {
      p2pTracef("webrtc_%s_%s session=%s peer=%s state=%s", r, what, session, peer, state);
    };
  };
  pc.OnICEConnectionStateChange(line("ice_connection_state"));
  pc.OnConnectionStateChange(line("peer_connection_state"));
  pc.OnICEGatheringStateChange(line("ice_gathering_state"));
  pc.OnSignalingStateChange(line("signaling_state"));
}

std::string failureSignalOf(const WebRTCParams& p) {
  return nonEmpty(strings::TrimSpace(p.FailureSignal), kDefaultFailureSignal);
}
std::string connectedSignalOf(const WebRTCParams& p) {
  return nonEmpty(strings::TrimSpace(p.ConnectedSignal), kDefaultConnectedSignal);
}
std::string channelLabelOf(const WebRTCParams& p) {
  return nonEmpty(strings::TrimSpace(p.DataChannelLabel), kDefaultDataChannelLabel);
}

Error signalErrorFor(std::string_view code) {
  if (code == "target_not_connected") return Errorf("%w (%s)", ErrHostOffline(), code);
  return Errorf("%w: %s", ErrSignalRejected(), code);
}

Error peerDeclinedFor(std::string_view reason) {
  return Errorf("%w: %s", ErrPeerDeclined(), nonEmpty(strings::TrimSpace(reason), kDefaultFailureSignal));
}

std::shared_ptr<SignalingClient> newWebRTCSignalingClient(const WebRTCParams& p) {
  auto c = NewTypedSignalingClient(p.SignalingURL, p.RoomID, p.Token, p.PeerID, p.RemoteUserID,
                                   nonEmpty(strings::TrimSpace(p.SignalEnvelope), "p2p"));
  c->SessionID = p.SessionID;
  if (p.Bus) c->bus = p.Bus;
  return c;
}

velkapi::SignalingMessage webrtcMessage(const WebRTCParams& p, std::string_view type, SignalPayload payload) {
  velkapi::SignalingMessage m;
  m.type = std::string(type);
  m.session_id = p.SessionID;
  m.to_peer_id = p.RemotePeerID;
  m.payload = std::move(payload);
  return m;
}

SignalPayload candidatePayload(const webrtc::ICECandidateInit& c, std::string_view attempt) {
  return withAttempt(mustPayload(c), attempt);
}

void sendLocalCandidates(webrtc::PeerConnection& pc, std::string_view role, const WebRTCParams& p,
                         const std::string& attempt, const std::shared_ptr<signalSender>& sender) {
  std::weak_ptr<signalSender> weak = sender;
  WebRTCParams addr;  // what the handler needs of p, without the voice parts
  addr.SessionID = p.SessionID;
  addr.PeerID = p.PeerID;
  addr.RemotePeerID = p.RemotePeerID;
  pc.OnICECandidate([weak, addr, attempt, r = std::string(role)](const std::optional<webrtc::ICECandidateInit>& c) {
    if (!c) {
      p2pTracef("webrtc_%s_ice_candidate_complete session=%s peer=%s attempt=%s", r, addr.SessionID, addr.PeerID,
                attempt);
      return;
    }
    p2pTracef("webrtc_%s_ice_candidate_send session=%s peer=%s to=%s attempt=%s typ=%s len=%d", r, addr.SessionID,
              addr.PeerID, addr.RemotePeerID, attempt, p2pTraceCandidateType(c->candidate), c->candidate.size());
    if (auto s = weak.lock()) s->Post(webrtcMessage(addr, "ice_candidate", candidatePayload(*c, attempt)));
  });
}

signalSender::signalSender(std::shared_ptr<SignalingClient> client) : client_(std::move(client)) {
  worker_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopped_ || !q_.empty(); });
      if (stopped_) return;
      auto m = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      (void)client_->Send(Context::Background(), std::move(m));
      lk.lock();
    }
  });
}

signalSender::~signalSender() { Stop(); }

void signalSender::Post(velkapi::SignalingMessage msg) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  q_.push_back(std::move(msg));
  cv_.notify_all();
}

void signalSender::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  else if (worker_.joinable()) worker_.detach();
}

namespace {

// The one-slot hand-over of the open-waiting task: wakes the attempt's
// message wait by ending the context it waits with.
struct openWaiter {
  std::thread task;
  std::mutex mu;
  std::optional<Status> result;
  CancelFunc wake;

  void start(std::shared_ptr<WebRTCTunnel> t, Context ctx, CancelFunc wakeFn) {
    wake = std::move(wakeFn);
    task = std::thread([this, t = std::move(t), ctx = std::move(ctx)] {
      auto r = t->Open(ctx);
      {
        std::lock_guard lk(mu);
        result = std::move(r);
      }
      wake();
    });
  }
  std::optional<Status> take() {
    std::lock_guard lk(mu);
    return result;
  }
  ~openWaiter() {
    if (task.joinable()) task.join();
  }
};

}  // namespace

Result<std::shared_ptr<WebRTCTunnel>> TryWebRTCClient(const Context& parent, WebRTCParams p) {
  Duration limit = p.TimeoutMS > 0 ? Duration(std::chrono::milliseconds(p.TimeoutMS)) : Duration(kWebRTCClientTimeout);
  ScopedContext attempt(parent, limit);
  const Context& ctx = attempt.ctx();
  // Joined last, after the attempt's end has released its Open.
  openWaiter opener;
  std::string attemptID = strings::TrimSpace(p.Attempt);
  if (attemptID.empty()) attemptID = newAttemptID();
  p2pTracef("webrtc_client_start room=%s session=%s peer=%s remote_peer=%s remote_user=%d attempt=%s timeout=%s ice=%s",
            p.RoomID, p.SessionID, p.PeerID, p.RemotePeerID, p.RemoteUserID, attemptID, limit,
            p2pTraceICEServers(p.ICEServers));

  auto client = newWebRTCSignalingClient(p);
  if (auto o = client->Open(ctx); !o) return Fail(Errorf("signaling_error: %w", o.error()));
  struct closeClient {
    std::shared_ptr<SignalingClient> c;
    ~closeClient() { c->Close(); }
  } clientGuard{client};

  auto pc = KX_TRY(newPeerConnection(toWebRTCConfig(p.ICEServers)));
  tracePeerConnection("client", *pc, p);
  std::shared_ptr<WebRTCTunnel> tunnel;
  bool success = false;
  auto sender = std::make_shared<signalSender>(client);
  struct cleanup {
    std::shared_ptr<webrtc::PeerConnection>& pc;
    std::shared_ptr<WebRTCTunnel>& tunnel;
    std::shared_ptr<signalSender>& sender;
    bool& success;
    ~cleanup() {
      sender->Stop();
      if (success) return;
      // Also ends the open-waiting task's wait.
      if (tunnel) (void)tunnel->Close();
      pc->Close();
    }
  } guard{pc, tunnel, sender, success};

  std::string session = p.SessionID, peer = p.PeerID, to = p.RemotePeerID;
  sendLocalCandidates(*pc, "client", p, attemptID, sender);

  auto dc = pc->CreateDataChannel(channelLabelOf(p));
  if (!dc) return Fail(Errorf("datachannel_failed: %w", dc.error()));
  if (p.UDPGuest) createGuestUDPChannel(pc.get(), p.UDPGuest);
  tunnel = NewWebRTCTunnel(*dc);

  auto sendFailure = [&](std::string_view reason) {
    (void)client->Send(Context::Background(),
                       webrtcMessage(p, failureSignalOf(p), withAttempt({{"reason", std::string(reason)}}, attemptID)));
  };

  if (!strings::EqualFold(strings::TrimSpace(p.SignalEnvelope), "session")) {
    if (auto s = client->Send(ctx, webrtcMessage(p, "join", withAttempt({}, attemptID))); !s) {
      return Fail(Errorf("signaling_error: %w", s.error()));
    }
  }
  if (auto s = client->Send(ctx, webrtcMessage(p, "peer_ready", withAttempt({}, attemptID))); !s) {
    return Fail(Errorf("signaling_error: %w", s.error()));
  }
  p2pTracef("webrtc_client_join_ready_sent session=%s peer=%s to=%s attempt=%s", session, peer, to, attemptID);

  auto offer = KX_TRY(pc->CreateOffer());
  KX_CHECK(pc->SetLocalDescription(offer));
  p2pTracef("webrtc_client_offer_created session=%s peer=%s attempt=%s sdp_len=%d", session, peer, attemptID,
            offer.SDP.size());
  KX_CHECK(client->Send(ctx, webrtcMessage(p, "offer",
                                           withAttempt({{"type", "offer"}, {"sdp", offer.SDP}}, attemptID))));

  auto [waitCtx, wake] = WithCancel(ctx);
  opener.start(tunnel, ctx, wake);

  bool remoteSet = false;
  std::vector<webrtc::ICECandidateInit> pending;
  for (;;) {
    auto msg = client->Incoming.Receive(waitCtx);
    if (!msg) {
      // The channel opened or failed, or the attempt ended (then Open
      // reports that too).
      if (opener.task.joinable()) opener.task.join();
      Status r = *opener.take();
      if (!r) {
        p2pTracef("webrtc_client_datachannel_failed session=%s peer=%s attempt=%s err=%v", session, peer, attemptID,
                  r.error());
        sendFailure(classifyWebRTCError(r.error()));
        return Fail(r.error());
      }
      p2pTracef("webrtc_client_datachannel_open session=%s peer=%s attempt=%s", session, peer, attemptID);
      (void)client->Send(Context::Background(), webrtcMessage(p, connectedSignalOf(p), withAttempt({}, attemptID)));
      success = true;
      tunnel->AdoptPeerConnection(pc);
      return tunnel;
    }
    if (std::string code = signalErrorCode(*msg); !code.empty()) {
      p2pTracef("webrtc_client_signal_error session=%s peer=%s attempt=%s code=%s", session, peer, attemptID, code);
      return Fail(signalErrorFor(code));
    }
    if (!sameSession(msg->session_id, p.SessionID) || !isForPeer(p.PeerID, *msg) ||
        !attemptMatches(msg->payload, attemptID)) {
      continue;
    }
    std::string type = strings::TrimSpace(msg->type);
    if (type == "answer") {
      auto sdp = sdpFromPayload(msg->payload);
      if (!sdp) continue;
      if (remoteSet) {
        p2pTracef("webrtc_client_answer_duplicate_ignored session=%s peer=%s attempt=%s", session, peer, attemptID);
        continue;
      }
      p2pTracef("webrtc_client_answer_recv session=%s peer=%s from=%s attempt=%s sdp_len=%d", session, peer,
                msg->from_peer_id, attemptID, sdp->size());
      if (auto s = pc->SetRemoteDescription({"answer", *sdp}); !s) {
        sendFailure("datachannel_failed");
        return Fail(s.error());
      }
      for (const auto& c : pending) {
        if (auto s = pc->AddICECandidate(c); !s) {
          p2pTracef("webrtc_client_ice_candidate_pending_fail session=%s peer=%s attempt=%s err=%v", session, peer,
                    attemptID, s.error());
        }
      }
      pending.clear();
      remoteSet = true;
    } else if (type == "ice_candidate") {
      auto c = candidateFromPayload(msg->payload);
      if (!c) continue;
      p2pTracef("webrtc_client_ice_candidate_recv session=%s peer=%s from=%s attempt=%s typ=%s len=%d buffered=%v",
                session, peer, msg->from_peer_id, attemptID, p2pTraceCandidateType(c->candidate),
                c->candidate.size(), !remoteSet);
      if (!remoteSet) {
        pending.push_back(std::move(*c));
      } else if (auto s = pc->AddICECandidate(*c); !s) {
        p2pTracef("webrtc_client_ice_candidate_add_fail session=%s peer=%s attempt=%s err=%v", session, peer,
                  attemptID, s.error());
      }
    } else if (type == failureSignalOf(p) || type == "peer_left") {
      std::string reason = reasonFromPayload(msg->payload);
      p2pTracef("webrtc_client_peer_declined session=%s peer=%s attempt=%s reason=%s", session, peer, attemptID,
                reason);
      return Fail(peerDeclinedFor(reason));
    }
  }
}

}  // namespace kx::p2p::session
