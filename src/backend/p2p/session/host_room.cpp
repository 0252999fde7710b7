/*
 * Runs the hosting side of a room. StartHost checks the game server and builds the handle; each
 * connect request then gets an acceptor thread, which reads signalling and starts a negotiate
 * thread for every WebRTC offer. A negotiated tunnel is served to the game server until it ends,
 * while relay requests are answered separately from the remembered connect request. Acceptors live
 * under acceptMu_, requests under peersMu_, and peers under the session's own mutex. Two counters,
 * live_ for acceptors and running for negotiations, let Close and run wait until the threads below
 * them are done.
 */
#include "backend/p2p/session/host_room.h"

#include <openssl/crypto.h>

#include <thread>

#include "backend/p2p/session/playwith_sync.h"
#include "backend/p2p/session/proxy.h"
#include "backend/p2p/session/refs.h"
#include "backend/p2p/session/trace.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi/relay/status.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/net/tcp.h"

namespace kx::p2p::session {

using namespace std::chrono_literals;

namespace {

// A thread that counts itself done (the count is what the room's end waits
// for) first lets go of what OpenSSL keeps for it: the random generators a
// new attempt's id takes are kept per thread and freed only as the thread
// exits, which may come after a process that waited on the count has ended
// (the leak check at its exit then found them lost).
void releaseThreadCrypto() { OPENSSL_thread_stop(); }

std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

// The peer key of a request: its friend peer id, else its host peer id,
// else "friend_<user>".
std::string peerKeyFor(const velkapi::P2PConnectRequestedEvent& ev) {
  std::string k = strings::TrimSpace(ev.friend_peer_id);
  if (k.empty()) k = strings::TrimSpace(ev.host_peer_id);
  if (k.empty()) k = Sprintf("friend_%d", ev.friend_user_id);
  return k;
}

}  // namespace

// An EnsureRelay provider returns this error to say that the stored relay session has ended;
// ensureRelayReady then clears the session's relay id as well as failing.
const Error& ErrRelaySessionClosed() {
  static const Error e = Sentinel("relay session is closed");
  return e;
}

// Case and outer blanks do not matter, so " Relay_Only " gives "relay_only". An empty or unknown
// mode becomes "direct_webrtc_relay" and is not an error.
std::string normalizeConnectMode(std::string_view mode) {
  std::string m = strings::ToLower(strings::TrimSpaceView(mode));
  if (m == "relay_only" || m == "direct_only" || m == "webrtc_first" || m == "direct_webrtc_relay") return m;
  return "direct_webrtc_relay";
}

// Opens a connection for at most 2 s and closes it again. Success shows that something accepts TCP
// at the address, not that it speaks the game's protocol.
Status checkMinecraftTCP(const Context& ctx, std::string_view addr) {
  ScopedContext dctx(ctx, 2s);
  auto c = net::Dial(dctx, "tcp", addr);
  if (!c) return Fail(Errorf("minecraft server is not reachable at %s: %w", addr, c.error()));
  (void)(*c)->Close();
  return Ok();
}

std::string deadlineString(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return "none";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left);
  return FormatDuration(secs);
}

// A fixed value above zero wins unchanged. Otherwise the request decides: 0 gives 20 s, 3000 is
// raised to 10 s and 45000 stays 45 s. There is no upper limit here, but negotiate derives its
// context from the acceptor's, whose deadline also applies.
Duration negotiateTimeoutFor(const velkapi::P2PConnectRequestedEvent& ev, Duration fixed) {
  if (fixed > Duration::zero()) return fixed;
  if (ev.timeout_ms <= 0) return 20s;
  Duration d = std::chrono::milliseconds(ev.timeout_ms);
  return d < 10s ? Duration(10s) : d;
}

// Copies the state under the shared lock and calls the status hooks after releasing it. The
// function locks room->mu itself, so callers must have let go of that mutex first.
void publishSessionConnect(const std::shared_ptr<P2PSession>& room) {
  if (!room) return;
  std::string status;
  velkapi::ConnectInfo info;
  {
    std::shared_lock lk(room->mu);
    status = room->Status;
    if (!strings::TrimSpaceView(room->RoomID).empty()) info.room_id = room->RoomID;
    if (!strings::TrimSpaceView(room->RelayID).empty()) info.relay_id = room->RelayID;
    info.max_peers = room->MaxPeers;
    info.current_peers = room->connectedLocked();
    info.expires_at = room->ExpiresAt;
  }
  if (status.empty() || status == "new") status = "waiting";
  auto refs = packageRefs();
  refs.setPlayInStatus(status);
  refs.setConnectInfo(info);
}

Result<std::shared_ptr<HostHandle>> StartHost(const Context& ctx, HostOptions o) {
  std::string addr = strings::TrimSpace(o.MinecraftAddr);
  if (addr.empty()) addr = "127.0.0.1:25565";
  // The check comes before anything is created or published, so an unreachable game server leaves
  // no room behind.
  KX_CHECK(checkMinecraftTCP(ctx, addr));

  auto room = NewP2PSession("host", o.RoomID, o.UserID, o.MaxPeers, o.clock);
  {
    std::unique_lock lk(room->mu);
    room->RelayID = strings::TrimSpace(o.RelayID);
    room->RelaySessionID = strings::TrimSpace(o.RelaySessionID);
    room->ExpiresAt = o.ExpiresAt;
    room->ConnectMode = normalizeConnectMode(o.ConnectMode);
    // A provider counts as relay support even though no session id exists yet. It has to be tested
    // here, since EnsureRelay is moved into the handle further down.
    room->SupportsRelay = !room->RelaySessionID.empty() || !room->RelayID.empty() || o.EnsureRelay != nullptr;
    room->HostProxy = std::make_shared<HostProxy>(HostProxy{addr});
  }
  publishSessionConnect(room);
  auto* bus = o.bus ? o.bus : &signalBus();
  bus->ensure();
  log::Printf("[p2p] room created room=%s minecraft=%s", room->RoomID, addr);

  auto h = std::make_shared<HostHandle>();
  h->Session = room;
  h->ensureRelay_ = std::move(o.EnsureRelay);
  h->voicePorts_ = std::move(o.VoicePorts);
  h->negotiateTO_ = o.NegotiateTimeout;
  h->clock_ = o.clock;
  h->bus_ = bus;
  // Served tunnels run under this context and not under an acceptor's, so they end with the
  // caller's ctx or with Close and are not cut by the deadline of the connect request.
  std::tie(h->serveCtx_, h->serveCancel_) = WithCancel(ctx);
  return h;
}

WallTime HostHandle::now() const { return clock_ ? clock_->Now() : SystemClock().Now(); }

std::shared_ptr<SignalingClient> HostHandle::newClient(const velkapi::P2PConnectRequestedEvent& ev) const {
  std::string roomID = nonEmpty(ev.room_id, Session ? Session->RoomID : "");
  auto c = NewTypedSignalingClient(ev.signaling_url, roomID, ev.token, ev.host_peer_id, ev.friend_user_id, "p2p");
  c->bus = bus_;
  return c;
}

// Records the peer and the request, then starts an acceptor unless the session already has one.
// Requests without a session id or past their expiry are dropped before they change anything.
void HostHandle::HandleConnectRequested(const Context& ctx, const velkapi::P2PConnectRequestedEvent& ev) {
  if (!Session) return;
  std::string sid = strings::TrimSpace(ev.session_id);
  if (sid.empty()) return;
  WallTime n = now();
  // expires_at counts seconds since the epoch. Without one the request gets five minutes from now;
  // one that equals the current time is already stale.
  WallTime deadline = ev.expires_at > 0 ? WallTime(std::chrono::seconds(ev.expires_at)) : n + 5min;
  if (deadline <= n) {
    p2pTracef("host_connect_requested_stale session=%s friend_user=%d expires_at=%d", sid, ev.friend_user_id,
              ev.expires_at);
    log::Printf("[p2p] stale connect request ignored session=%s friend=%d", sid, ev.friend_user_id);
    return;
  }
  std::string peer = peerKeyFor(ev);
  (void)UpsertPeer(Session.get(), peer, sid, ev.friend_user_id);
  {
    // Stored before the duplicate check, so a repeated request still refreshes the entry. The
    // entry is not removed with the acceptor, which lets HandleRelayRequest answer for a session
    // whose acceptor has ended.
    std::lock_guard lk(peersMu_);
    connectBySession_[sid] = ev;
  }
  publishSessionConnect(Session);

  std::shared_ptr<hostAcceptor> a;
  {
    std::lock_guard lk(acceptMu_);
    if (acceptors_.contains(sid)) {
      p2pTracef("host_connect_requested_duplicate session=%s friend_user=%d", sid, ev.friend_user_id);
      return;
    }
    // A friend has one current session, and a request with a new id cancels the acceptor of the
    // old one. That stops its signalling and open negotiations; a tunnel already being served
    // continues, because it hangs on serveCtx_.
    if (auto f = friendSession_.find(ev.friend_user_id); f != friendSession_.end() && f->second != sid) {
      if (auto old = acceptors_.find(f->second); old != acceptors_.end()) {
        old->second->cancel();
        acceptors_.erase(old);
      }
      p2pTracef("host_acceptor_replaced old_session=%s new_session=%s friend_user=%d", f->second, sid,
                ev.friend_user_id);
    }
    a = std::make_shared<hostAcceptor>();
    // The acceptor keeps the handle alive while its thread runs, and the handle's map keeps the
    // acceptor, which makes a cycle. The thread breaks it by moving this pointer out after run.
    // shared_from_this also requires that a shared_ptr owns the handle.
    a->h = shared_from_this();
    a->ev = ev;
    a->peerID = peer;
    a->sessionID = sid;
    std::tie(a->ctx, a->cancel) = WithTimeout(ctx, std::chrono::duration_cast<Duration>(deadline - n));
    acceptors_[sid] = a;
    friendSession_[ev.friend_user_id] = sid;
  }
  {
    // Counted before the thread starts; otherwise Close could see zero and return while the
    // acceptor was about to run.
    std::lock_guard lk(liveMu_);
    ++live_;
  }
  std::thread([a] {
    a->run();
    auto h = std::move(a->h);
    {
      std::lock_guard lk(h->acceptMu_);
      // The entry is erased only if it is still this acceptor. By now the session may have been
      // replaced or cleared, and a newer acceptor under the same id must stay. The friend's entry
      // is checked against the session id for the same reason.
      if (auto it = h->acceptors_.find(a->sessionID); it != h->acceptors_.end() && it->second == a)
        h->acceptors_.erase(it);
      if (auto f = h->friendSession_.find(a->ev.friend_user_id);
          f != h->friendSession_.end() && f->second == a->sessionID)
        h->friendSession_.erase(f);
    }
    releaseThreadCrypto();
    // The count goes down last, after the maps have been tidied, so Close wakes only when this
    // thread no longer needs them. The local h is destroyed after the lock and keeps liveMu_ alive
    // until it is released.
    std::lock_guard lk(h->liveMu_);
    if (--h->live_ == 0) h->liveCv_.notify_all();
  }).detach();
}

int HostHandle::AcceptorCount() const {
  std::lock_guard lk(acceptMu_);
  return static_cast<int>(acceptors_.size());
}

std::optional<velkapi::P2PConnectRequestedEvent> HostHandle::rememberedRequest(std::string_view sessionID) const {
  std::lock_guard lk(peersMu_);
  auto it = connectBySession_.find(strings::TrimSpace(sessionID));
  if (it == connectBySession_.end()) return std::nullopt;
  return it->second;
}

std::optional<Context> HostHandle::acceptorContext(std::string_view sessionID) const {
  std::lock_guard lk(acceptMu_);
  auto it = acceptors_.find(std::string(sessionID));
  if (it == acceptors_.end()) return std::nullopt;
  return it->second->ctx;
}

// ------------------------------------------------------------- acceptor

std::shared_ptr<SignalInbox> hostAcceptor::openAttempt(const std::string& id) {
  // Returns null when the attempt is already open, which is how run recognises a repeated offer.
  // The newest attempt also becomes the target for signals without an attempt tag.
  std::lock_guard lk(mu);
  if (attempts.contains(id)) return nullptr;
  auto q = std::make_shared<SignalInbox>(kHostInbox);
  attempts[id] = q;
  latest = id;
  return q;
}

void hostAcceptor::closeAttempt(const std::string& id) {
  std::lock_guard lk(mu);
  if (auto it = attempts.find(id); it != attempts.end()) it->second->Close();
  attempts.erase(id);
  // If the closed attempt was the newest, untagged signals go to whichever attempt now comes first
  // in the map, or to none when the map is empty.
  if (latest == id) latest = attempts.empty() ? "" : attempts.begin()->first;
}

std::shared_ptr<SignalInbox> hostAcceptor::inboxFor(const ReceivedSignal& m) {
  // A tagged signal goes only to its own attempt, an untagged one to the latest. With attempts "a"
  // and then "b" open, no tag leads to "b" and tag "c" gives null.
  std::string att = attemptFromPayload(m.payload);
  std::lock_guard lk(mu);
  auto it = attempts.find(att.empty() ? latest : att);
  return it == attempts.end() ? nullptr : it->second;
}

// Reads signalling for one session until the context ends or a fatal signal error arrives, then
// waits for all negotiations. The wait is required because the negotiate threads use this object
// through a plain pointer.
void hostAcceptor::run() {
  auto room = h->Session;
  peerName = resolveFriendName(ctx, ev.friend_user_id);
  // The friend may already play over a link of this room: a second game
  // connection asked again, or the relay answered before this task ran.
  // Marking that peer "connecting" would hide the live link from the page
  // and the play-with group.
  if (room) (void)room->MarkPeerConnecting(peerID);
  log::Printf("[p2p] peer requested room=%s session=%s friend=%d peer=%s", room->RoomID, sessionID,
              ev.friend_user_id, peerID);

  WebRTCParams params;
  params.RoomID = nonEmpty(ev.room_id, room->RoomID);
  params.SessionID = ev.session_id;
  params.PeerID = ev.host_peer_id;
  params.RemotePeerID = ev.friend_peer_id;
  params.RemoteUserID = ev.friend_user_id;
  params.SignalingURL = ev.signaling_url;
  params.Token = ev.token;
  params.TimeoutMS = ev.timeout_ms;
  params.ICEServers = ev.ice_servers;
  // The provider is copied into the lambda and asked when UDPPorts is called, so the ports are
  // those of that moment and not of the acceptor's start.
  if (auto ports = h->voicePorts_) {
    params.UDPPorts = [ports] {
      std::vector<int> out;
      for (auto p : ports()) out.push_back(static_cast<int>(p));
      return out;
    };
  }
  params.Bus = h->bus_;
  p2pTracef("host_acceptor_start room=%s session=%s peer=%s remote_peer=%s remote_user=%d deadline=%s ice=%s",
            params.RoomID, params.SessionID, params.PeerID, params.RemotePeerID, params.RemoteUserID,
            deadlineString(ctx), p2pTraceICEServers(params.ICEServers));

  auto client = h->newClient(ev);
  client->SessionID = ev.session_id;
  if (auto st = client->Open(ctx); !st) {
    log::Printf("[p2p] host signaling open failed session=%s err=%v", sessionID, st.error());
    p2pTracef("host_acceptor_signaling_fail session=%s err=%v", sessionID, st.error());
    cancel();
    return;
  }
  velkapi::SignalingMessage ready;
  // Sent after Open has succeeded, so the friend hears of the host only once this client is there
  // to receive the offer.
  ready.type = "host_ready";
  ready.session_id = ev.session_id;
  ready.to_peer_id = ev.friend_peer_id;
  (void)client->Send(ctx, ready);

  // Holds ICE candidates that arrive before an open attempt can take them. They are handed on when
  // an offer opens its attempt; past kHostEarlyCandidates the oldest are discarded, so the queue
  // stays bounded.
  std::deque<ReceivedSignal> early;
  for (;;) {
    auto got = client->Incoming.Receive(ctx);
    if (!got) {
      p2pTracef("host_acceptor_stop session=%s peer=%s err=%v", sessionID, peerID, errText(ctx.Err()));
      break;
    }
    ReceivedSignal m = std::move(*got);
    if (std::string code = signalErrorCode(m); !code.empty()) {
      p2pTracef("host_acceptor_signal_error session=%s peer=%s code=%s", sessionID, peerID, code);
      // The inboxes are copied under mu and filled after it is released. Every open attempt is
      // told of the error, since the code path does not tie it to one of them.
      // "target_not_connected" keeps the acceptor listening; any other code ends the loop.
      std::vector<std::shared_ptr<SignalInbox>> inboxes;
      {
        std::lock_guard lk(mu);
        for (auto& [id, q] : attempts) inboxes.push_back(q);
      }
      for (auto& q : inboxes) (void)q->TryPush(m);
      if (code != "target_not_connected") break;
      continue;
    }
    if (!sameSession(m.session_id, sessionID) || !isForPeer(ev.host_peer_id, m)) continue;
    std::string type = strings::TrimSpace(m.type);
    if (type == "offer") {
      std::string tag = attemptFromPayload(m.payload);
      // An offer without a tag gets a fresh id and so is not taken for a duplicate. The early
      // candidates are still matched against the original tag, since their sender does not know
      // the generated id.
      std::string id = tag.empty() ? "legacy-" + newAttemptID() : tag;
      auto inbox = openAttempt(id);
      if (!inbox) {
        p2pTracef("host_acceptor_offer_duplicate session=%s peer=%s attempt=%s", sessionID, peerID, id);
        continue;
      }
      for (auto& c : early) {
        if (attemptMatches(c.payload, tag)) (void)inbox->TryPush(c);
      }
      early.clear();
      WebRTCParams p = params;
      p.Attempt = id;
      {
        // Raised before the thread exists, so the wait at the end of run cannot miss a negotiation
        // that has not begun yet.
        std::lock_guard lk(wgMu);
        ++running;
      }
      std::thread([self = this, client, p, m] { self->negotiate(client, p, m); }).detach();
    } else if (type == "ice_candidate") {
      auto inbox = inboxFor(m);
      if (!inbox) {
        early.push_back(m);
        while (early.size() > kHostEarlyCandidates) early.pop_front();
      } else if (!inbox->TryPush(m)) {
        p2pTracef("host_acceptor_inbox_full session=%s peer=%s type=%s", sessionID, peerID, type);
      }
    } else if (type == "peer_left" || type == "direct_failed") {
      if (auto inbox = inboxFor(m)) (void)inbox->TryPush(m);
    }
  }
  {
    // Reading has stopped here, but negotiate returns only after its tunnel has been served. The
    // acceptor can therefore stay in the map well past its own deadline while the friend is still
    // playing.
    std::unique_lock lk(wgMu);
    wgCv.wait(lk, [this] { return running == 0; });
  }
  // Closed only after the wait, because running negotiations send their answers through the same
  // client.
  client->Close();
  cancel();
}

void hostAcceptor::negotiate(std::shared_ptr<SignalingClient> client, WebRTCParams params, ReceivedSignal offer) {
  auto room = h->Session;
  const std::string attempt = params.Attempt;
  auto inbox = [&] {
    std::lock_guard lk(mu);
    return attempts[attempt];
  }();
  Result<std::shared_ptr<Tunnel>> res = [&] {
    // The time limit covers the answer alone and ends with this block. Serving starts afterwards
    // on a context derived from serveCtx_.
    ScopedContext nctx(ctx, negotiateTimeoutFor(ev, h->negotiateTO_));
    return answerWebRTC(nctx, client, inbox, params, offer);
  }();
  if (!res) {
    std::string reason = classifyWebRTCError(res.error());
    (void)SetPeerTransport(room.get(), peerID, "failed", "none", nullptr, reason);
    syncHostRuntimeTransport(room, ev.session_id);
    publishSessionConnect(room);
    log::Printf("[p2p] webrtc failed host session=%s peer=%s attempt=%s reason=%s err=%v", sessionID, peerID,
                attempt, reason, res.error());
    p2pTracef("host_accept_peer_webrtc_failed session=%s peer=%s attempt=%s reason=%s err=%v", sessionID, peerID,
              attempt, reason, res.error());
  } else {
    auto tunnel = *res;
    (void)SetPeerTransport(room.get(), peerID, "direct_connected", "webrtc_direct", tunnel, "");
    velkapi::relay::RuntimeTransportStatus st;
    st.Active = true;
    st.Role = "host";
    st.SessionID = ev.session_id;
    st.Transport = "webrtc_direct";
    st.TransportLabel = transportLabel("webrtc_direct");
    st.PeerUserID = ev.friend_user_id;
    st.PeerName = peerName;
    st.Connected = CurrentPeers(room.get());
    velkapi::relay::SetRuntimeTransportStatus(st);
    // Derived from the handle's context, since the acceptor's ctx expires with the connect
    // request, by default after five minutes, and would end a running game.
    auto [serveCtx, serveCancel] = WithCancel(h->serveCtx_);
    beginTunnelStatusMonitor(serveCtx, ev.session_id, tunnel, [room] { return CurrentPeers(room.get()); },
                             [room, peer = peerID](const TunnelStats& st) { SetPeerStats(room.get(), peer, st); });
    syncHostPlayWith(serveCtx, room);
    publishSessionConnect(room);
    log::Printf("[p2p] webrtc connected host session=%s peer=%s attempt=%s", sessionID, peerID, attempt);
    std::shared_ptr<HostProxy> proxy;
    {
      std::unique_lock lk(room->mu);
      if (!room->HostProxy) room->HostProxy = std::make_shared<HostProxy>(HostProxy{"127.0.0.1:25565"});
      proxy = room->HostProxy;
    }
    // Blocks for as long as the peer is served, so everything below is the clean-up after the link
    // has ended.
    Status served = proxy->ServePeer(serveCtx, tunnel);
    if (!served) {
      log::Printf("[p2p] peer disconnected session=%s peer=%s attempt=%s err=%v", sessionID, peerID, attempt,
                  served.error());
      p2pTracef("host_serve_peer_end session=%s peer=%s attempt=%s err=%v", sessionID, peerID, attempt,
                served.error());
    } else {
      p2pTracef("host_serve_peer_end session=%s peer=%s attempt=%s", sessionID, peerID, attempt);
    }
    // Another attempt may have given this peer a newer tunnel while this one was ending. Marking
    // the peer disconnected then would hide a link that still works.
    if (!h->peerHasLiveTunnel(peerID, tunnel)) {
      (void)SetPeerTransport(room.get(), peerID, "disconnected", "none", nullptr, "");
    }
    syncHostRuntimeTransport(room, ev.session_id);
    // Uses the background context because serveCtx may already be cancelled, for instance by
    // Close, and the group should still learn that the peer is gone.
    syncHostPlayWith(Context::Background(), room);
    publishSessionConnect(room);
    serveCancel();
  }
  closeAttempt(attempt);
  releaseThreadCrypto();
  // Must stay the last use of this object: once running reaches zero, run may return and the
  // acceptor may be freed. Notifying under the lock keeps the waiter from going on before the
  // notify call is over.
  std::lock_guard lk(wgMu);
  if (--running == 0) wgCv.notify_all();
}

bool HostHandle::peerHasLiveTunnel(std::string_view peerID, const std::shared_ptr<Tunnel>& ended) const {
  if (!Session) return false;
  std::shared_lock lk(Session->mu);
  auto it = Session->Peers.find(strings::TrimSpace(peerID));
  // The tunnel that has just ended does not count, even if its state has not caught up yet. Only a
  // different one that is connected or still new makes the peer live.
  if (it == Session->Peers.end() || !it->second.WebRTC || it->second.WebRTC == ended) return false;
  std::string st = it->second.WebRTC->Stats().State;
  return st == "connected" || st == "new";
}

// ---------------------------------------------------------------- relay

Result<std::string> HostHandle::ensureRelayReady(const Context& ctx, std::string_view reason) {
  // Held across the provider call, so two friends asking at once are handled in turn and do not
  // prepare relays side by side. With a provider, each request asks it again; without one, the
  // stored id is reused, or the call fails if there is none.
  std::lock_guard lk(relayMu_);
  if (!Session) return Fail("host session is not available");
  if (ensureRelay_) {
    p2pTracef("host_relay_ensure_start reason=%s", reason);
    auto got = ensureRelay_(ctx);
    if (!got) {
      p2pTracef("host_relay_ensure_fail err=%v", got.error());
      if (Is(got.error(), ErrRelaySessionClosed())) {
        std::unique_lock rl(Session->mu);
        Session->RelaySessionID.clear();
      }
      return Fail(got.error());
    }
    std::string id = strings::TrimSpace(*got);
    if (id.empty()) return Fail("relay fallback returned empty session id");
    bool changed;
    std::string relayID;
    {
      std::unique_lock rl(Session->mu);
      changed = Session->RelaySessionID != id;
      Session->RelaySessionID = id;
      Session->SupportsRelay = true;
      relayID = Session->RelayID;
    }
    // Published only when the id differs, and after the session lock is released, because
    // publishSessionConnect locks the same mutex.
    if (changed) publishSessionConnect(Session);
    log::Printf("[p2p] relay prepared session=%s relay_id=%s reason=%s", id, relayID, reason);
    p2pTracef("host_relay_create_ok relay_session=%s relay_id=%s reason=%s", id, relayID, reason);
    return id;
  }
  std::string id, relayID;
  {
    std::shared_lock rl(Session->mu);
    id = Session->RelaySessionID;
    relayID = Session->RelayID;
  }
  if (!id.empty()) {
    log::Printf("[p2p] reuse relay session=%s relay_id=%s reason=%s", id, relayID, reason);
    p2pTracef("host_relay_reuse relay_session=%s relay_id=%s reason=%s", id, relayID, reason);
    return id;
  }
  p2pTracef("host_relay_unavailable reason=no_provider");
  return Fail("relay fallback is not configured");
}

void HostHandle::HandleRelayRequest(const Context& ctx, const ReceivedSignal& msg) {
  if (!Session) return;
  std::string sid = strings::TrimSpace(msg.session_id);
  // Only sessions recorded by HandleConnectRequested are served. An unknown one gets no answer, so
  // a guest waiting in requestRelayReady runs into its own time limit.
  auto req = sid.empty() ? std::nullopt : rememberedRequest(sid);
  if (!req) {
    log::Printf("[p2p] relay request ignored: unknown session=%s", sid);
    p2pTracef("host_relay_request_ignored session=%s reason=unknown_session from=%s", sid, msg.from_peer_id);
    return;
  }
  // Only the friend the request was made for may ask for its relay.
  if (msg.FromUserID != 0 && msg.FromUserID != req->friend_user_id) {
    p2pTracef("host_relay_request_ignored session=%s reason=foreign_sender from=%s from_user=%d friend_user=%d", sid,
              msg.from_peer_id, msg.FromUserID, req->friend_user_id);
    return;
  }
  std::string peer = strings::TrimSpace(req->friend_peer_id);
  if (peer.empty()) peer = strings::TrimSpace(msg.from_peer_id);
  if (peer.empty()) peer = Sprintf("friend_%d", req->friend_user_id);
  std::string reason;
  if (auto it = msg.payload.find("reason"); it != msg.payload.end() && it->second.is_string())
    reason = strings::TrimSpace(it->second.get<std::string>());
  p2pTracef("host_relay_request_recv session=%s peer=%s friend_user=%d reason=%s", sid, peer, req->friend_user_id,
            reason);
  // The relay is prepared before any answer is sent, so relay_ready always carries an id. The
  // guest's time limit is already running, and a slow provider uses it up.
  auto relay = ensureRelayReady(ctx, reason);

  auto client = newClient(*req);
  velkapi::SignalingMessage answer;
  answer.session_id = sid;
  answer.to_peer_id = nonEmpty(req->friend_peer_id, msg.from_peer_id);
  if (!relay) {
    log::Printf("[p2p] relay request failed session=%s peer=%s err=%v", sid, peer, relay.error());
    p2pTracef("host_relay_request_fail session=%s peer=%s err=%v", sid, peer, relay.error());
    answer.type = "relay_failed";
    // The guest reads this text in requestRelayReady and returns it as its own error.
    answer.payload = {{"error", relay.error().message()}};
    (void)client->Send(ctx, answer);
    return;
  }
  (void)SetPeerTransport(Session.get(), peer, "relay_connected", "relay", nullptr, reason);
  publishSessionConnect(Session);
  std::string relayID;
  {
    std::shared_lock rl(Session->mu);
    relayID = strings::TrimSpace(Session->RelayID);
  }
  log::Printf("[p2p] relay ready session=%s peer=%s relay=%s", sid, peer, *relay);
  p2pTracef("host_relay_ready_send session=%s peer=%s relay_session=%s relay_id=%s", sid, peer, *relay, relayID);
  answer.type = "relay_ready";
  answer.payload = {{"relay_session_id", strings::TrimSpace(*relay)}, {"relay_id", relayID}};
  (void)client->Send(ctx, answer);
}

// ----------------------------------------------------------- the room

bool HostHandle::KickUser(std::uint64_t userID) {
  // Zero is refused because it would match a peer stored without a user id. The result is false as
  // well when no peer has the given id.
  if (!Session || userID == 0) return false;
  std::string peer;
  std::shared_ptr<Tunnel> tunnel;
  {
    // The peer key and tunnel are copied under the lock and used after it, since the publishing
    // below takes the same mutex again. Only the first peer found for the user is handled.
    std::shared_lock lk(Session->mu);
    for (const auto& [id, p] : Session->Peers) {
      if (p.UserID == userID) {
        peer = id;
        tunnel = p.WebRTC;
        break;
      }
    }
  }
  if (peer.empty()) return false;
  if (tunnel) (void)tunnel->Close();
  (void)SetPeerTransport(Session.get(), peer, "disconnected", "none", nullptr, "kicked");
  syncHostPlayWith(Context::Background(), Session);
  publishSessionConnect(Session);
  return true;
}

void HostHandle::Close() {
  {
    // Cancels all acceptors in a scope of its own. Their threads take acceptMu_ when they finish,
    // so holding it through the wait below would be a deadlock. They then find the maps empty and
    // erase nothing.
    std::lock_guard lk(acceptMu_);
    for (auto& [sid, a] : acceptors_) a->cancel();
    acceptors_.clear();
    friendSession_.clear();
  }
  // Needed besides the acceptor cancels, which do not reach tunnels already being served. Without
  // it the wait for live_ would last until those games ended by themselves.
  serveCancel_();
  {
    std::unique_lock lk(liveMu_);
    liveCv_.wait(lk, [this] { return live_ == 0; });
  }
  if (!Session) return;
  // Collected under the lock and closed after it, so closing a tunnel does not happen while the
  // session is locked.
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::unique_lock lk(Session->mu);
    Session->Status = "closed";
    for (auto& [id, p] : Session->Peers)
      if (p.WebRTC) tunnels.push_back(p.WebRTC);
  }
  for (auto& t : tunnels) (void)t->Close();
  velkapi::relay::ClearRuntimeTransportStatus("");
  velkapi::playwith::DefaultStore().Reset();
  publishSessionConnect(Session);
  packageRefs().setPlayInStatus("closed");
}

}  // namespace kx::p2p::session
