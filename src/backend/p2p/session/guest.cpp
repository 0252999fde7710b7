/*
 * Turns one game connection into one tunnel to the host. dial first retries the remembered relay
 * session, then fetches fresh parameters and passes them to openLadder, which tries direct TCP,
 * then WebRTC, and ends in openRelay. A relay id that the parameters lack is asked of the host by
 * requestRelayReady over signalling. The outcomes feed the failure times and the sticky relay, all
 * guarded by mu, and these decide which rungs the next dial skips. The free functions above the
 * class methods judge addresses, ids, errors and the account used for the relay join.
 */
#include "backend/p2p/session/guest.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "backend/addons/config/endpoint.h"
#include "backend/p2p/session/trace.h"
#include "backend/p2p/session/webrtc_seam.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/profile.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/net/addr.h"
#include "platform/net/iface.h"
#include "platform/net/tcp.h"

namespace kx::p2p::session {

using namespace std::chrono_literals;

const Error& ErrRelaySessionGone() {
  static const Error e = Sentinel("relay session is gone");
  return e;
}

namespace {

std::string errText(const Error& e) { return e.message(); }

// An IP literal as 16 bytes (IPv4 mapped) and whether it was IPv4.
struct ipBytes {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};
std::optional<ipBytes> parseIP(std::string_view text) {
  std::string s(strings::TrimSpaceView(text));
  // inet_pton does not accept a zone suffix, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  ipBytes out;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.v4 = true;
    out.b[10] = out.b[11] = 0xff;
    std::memcpy(&out.b[12], &a4, 4);
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.b.data(), &a6, 16);
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && out.b[i] == 0;
    out.v4 = mapped && out.b[10] == 0xff && out.b[11] == 0xff;
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const ipBytes& ip) {
  if (ip.v4) return ip.b[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.b[i] != 0) return false;
  return ip.b[15] == 1;
}

bool isPrivate(const ipBytes& ip) {
  if (ip.v4) {
    auto a = ip.b[12], b = ip.b[13];
    // The mask keeps the upper four bits of the second octet, so 172.16 to 172.31 match: 20 & 0xf0
    // is 16, while 32 & 0xf0 is 32 and fails.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  return (ip.b[0] & 0xfe) == 0xfc;
}

bool isLinkLocalUnicast(const ipBytes& ip) {
  if (ip.v4) return ip.b[12] == 169 && ip.b[13] == 254;
  // Ten bits are fixed here, eight in the first byte and two in the second: fe80 and febf match,
  // fec0 does not, since 0xc0 & 0xc0 is 0xc0.
  return ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80;
}

// Compares only the leading network bits. IPv4 prefixes are shifted by the 96 bits of the mapped
// form: a /20 gives 116, so 14 whole bytes are compared, then the next one with mask 0xf0, and the
// last byte is not looked at. Addresses of different families never match.
bool prefixContains(const ipBytes& net, int bits, const ipBytes& ip) {
  if (net.v4 != ip.v4) return false;
  int total = net.v4 ? 96 + bits : bits;
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    unsigned char mask = total >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - total));
    if ((net.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

// dial puts "sticky_" before the remembered reason when it reuses a relay, and openRelay stores
// the reason again on success. Taking the prefix off here keeps it from growing with each reuse.
std::string stripSticky(std::string_view reason) {
  return strings::TrimSpace(strings::TrimPrefix(strings::TrimSpaceView(reason), "sticky_"));
}

}  // namespace

bool localInterfaceContains(std::string_view ip) {
  auto target = parseIP(ip);
  if (!target) return false;
  auto addrs = net::InterfaceAddrs();
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    auto n = parseIP(a.ip);
    if (n && prefixContains(*n, a.prefixLen, *target)) return true;
  }
  return false;
}

bool directWorthTrying(std::string_view addr) {
  std::string_view a = strings::TrimSpaceView(addr);
  if (a.empty()) return false;
  auto ip = parseIP(a);
  if (!ip || isLoopback(*ip)) return true;
  if (isPrivate(*ip) || isLinkLocalUnicast(*ip)) return localInterfaceContains(a);
  return true;
}

// A literal is returned without a lookup. When the lookup fails or finds nothing, the name itself
// is returned, so the dial that follows still runs and supplies the error. Duplicates are dropped
// while the resolver's order is kept, because the targets are dialled in that order.
std::vector<std::string> directDialTargets(const Context& ctx, std::string_view host) {
  std::string h = strings::TrimSpace(host);
  if (h.empty()) return {};
  if (parseIP(h)) return {h};
  auto found = net::LookupHost(ctx, h);
  if (!found || found->empty()) return {h};
  std::vector<std::string> out;
  for (auto& a : *found)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

Result<DirectDial> dialDirectEndpointTimeout(const Context& ctx, std::string_view host, int port, Duration timeout) {
  if (timeout <= Duration::zero()) timeout = 2s;
  auto targets = directDialTargets(ctx, host);
  if (targets.empty()) targets.push_back(strings::TrimSpace(host));
  std::optional<Error> last;
  for (const auto& t : targets) {
    std::string addr = net::JoinHostPort(t, std::to_string(port));
    // The limit is set anew for each target, so a name with three silent addresses can take 6 s at
    // the 2 s default. The caller's ctx still bounds the whole loop.
    ScopedContext dctx(ctx, timeout);
    auto c = net::Dial(dctx, "tcp", addr);
    if (c) return DirectDial{*c, addr};
    last = c.error();
  }
  return Fail(last.value_or(Error("no direct target")));
}

// The relay block wins. The top-level session_id is taken as a relay id only when the type is
// "relay" and there is neither a p2p nor a direct block, because beside those blocks it names the
// connect session and not a relay session.
std::string resolveRelaySessionID(const velkapi::ConnectParams& p) {
  if (p.relay) {
    std::string id = strings::TrimSpace(p.relay->session_id);
    if (!id.empty()) return id;
  }
  if (strings::EqualFold(strings::TrimSpaceView(p.type), "relay") && !p.p2p && !p.direct)
    return strings::TrimSpace(p.session_id);
  return "";
}

bool isP2PConnectSessionID(std::string_view id) { return strings::TrimSpaceView(id).starts_with("sess_"); }

// The result is a short code, empty when there is no error. Is looks through wrapping, so the "%w"
// in the errors built by openLadder, openRelay and requestRelayReady must stay for the specific
// codes to be found; otherwise everything ends as "connect_failed".
std::string classifyDialError(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, ErrHostOffline())) return "host_offline";
  if (Is(*err, ErrRelaySessionGone())) return "relay_session_gone";
  if (Is(*err, ErrSignalRejected())) return "signal_rejected";
  if (Is(*err, ErrDeadlineExceeded())) return "timeout";
  return "connect_failed";
}

// These statuses speak against the remembered session and not the network, so dial goes on to
// fetch fresh parameters after them. Other relay errors end the dial, except for
// ErrRelaySessionGone.
bool isRetryableRelayError(const Error& err) {
  int st = velkapi::relay::HTTPStatus(err);
  return st == 403 || st == 404 || st == 409 || st == 410;
}

Duration relayReadyWait(std::int64_t timeoutMS) {
  // A missing time-out of 0 becomes 5 s, 8000 stays 8 s and 60000 becomes 15 s.
  return std::clamp<Duration>(std::chrono::milliseconds(timeoutMS), 5s, 15s);
}

// Uses the saved session where it is enough: the selected profile in "velkapi" mode, the stored
// name and UUID in the other modes. The account service is asked only in "velkapi" mode without a
// selected profile, or when the stored name or UUID is blank. A failed lookup is an error only in
// the blank case; otherwise the stored identity is returned as "online".
Result<RelayIdentity> relayIdentityDefault(std::string_view onlineMode) {
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  std::string mode = strings::ToLower(strings::TrimSpaceView(onlineMode));
  if (mode.empty()) mode = "online";
  if (mode == "velkapi" && !strings::TrimSpaceView(s->YgSelectedProfileName).empty() &&
      !strings::TrimSpaceView(s->YgSelectedProfileID).empty())
    return RelayIdentity{s->YgSelectedProfileName, s->YgSelectedProfileID, "velkapi"};
  bool missing = strings::TrimSpaceView(s->Username).empty() || strings::TrimSpaceView(s->UUID).empty();
  if (mode == "velkapi" || missing) {
    std::string tok = strings::TrimSpace(s->LauncherToken);
    if (tok.empty()) tok = strings::TrimSpace(s->AccessToken);
    if (!tok.empty()) {
      ScopedContext ctx(Context::Background(), 10s);
      auto info = velkapi::NewClient(config::GetEndpoint()).GetUserInfo(ctx, tok);
      if (info) {
        auto usable = [](const std::optional<velkapi::YggdrasilProfile>& p) {
          return p && !strings::TrimSpaceView(p->username).empty() && !strings::TrimSpaceView(p->uuid).empty();
        };
        // The unofficial profile comes first only in "velkapi" mode. In other modes the official
        // one is preferred, and the unofficial one is the last resort. The returned mode follows
        // the profile chosen, not the mode asked for.
        if (mode == "velkapi" && usable(info->Unofficial))
          return RelayIdentity{info->Unofficial->username, info->Unofficial->uuid, "velkapi"};
        if (usable(info->Official)) return RelayIdentity{info->Official->username, info->Official->uuid, "online"};
        if (usable(info->Unofficial))
          return RelayIdentity{info->Unofficial->username, info->Unofficial->uuid, "velkapi"};
      }
    }
    if (missing) return Fail("empty minecraft identity");
  }
  return RelayIdentity{s->Username, s->UUID, "online"};
}

// ---------------------------------------------------------------- memory

WallTime guestConnector::now() const { return clock ? clock->Now() : SystemClock().Now(); }

std::string guestConnector::lastTransportKind() const {
  std::lock_guard lk(mu);
  return lastTransport;
}

// The option list takes precedence, and the environment variable is read only when that list is
// empty. Names are trimmed and compared without case. A list of nothing but blanks, such as ",",
// leaves any false and so restricts nothing.
bool guestConnector::transportAllowed(std::string_view kind) const {
  std::vector<std::string> allow = opt.AllowedTransports;
  if (allow.empty()) {
    const char* env = std::getenv("KESTROVA_P2P_TRANSPORTS");
    if (env && *env) allow = strings::Split(env, ",");
  }
  bool any = false;
  for (const auto& a : allow) {
    std::string_view t = strings::TrimSpaceView(a);
    if (t.empty()) continue;
    any = true;
    if (strings::EqualFold(t, strings::TrimSpaceView(kind))) return true;
  }
  return !any;
}

guestConnector::Sticky guestConnector::stickyRelay() const {
  std::lock_guard lk(mu);
  // now() takes no lock, so it can be called while mu is held; mu is not recursive. The caller
  // gets copies and can work on them after the lock is gone.
  return {stickyRelaySession, stickyRelayReason, !stickyRelaySession.empty() && now() <= stickyRelayUntil};
}
void guestConnector::setStickyRelay(std::string_view session, std::string_view reason) {
  std::lock_guard lk(mu);
  stickyRelaySession = strings::TrimSpace(session);
  stickyRelayReason = strings::TrimSpace(reason);
  stickyRelayUntil = now() + 10min;
}
void guestConnector::clearStickyRelay() {
  std::lock_guard lk(mu);
  stickyRelaySession.clear();
  stickyRelayReason.clear();
  stickyRelayUntil = {};
}
bool guestConnector::directRecentlyFailed() const {
  std::lock_guard lk(mu);
  // The zero time means no failure is recorded. After a failure at 12:00:00 the direct rung is
  // skipped until 12:00:59 and tried again from 12:01:00.
  return directFailedAt != WallTime{} && now() - directFailedAt < 60s;
}
bool guestConnector::webrtcRecentlyFailed() const {
  std::lock_guard lk(mu);
  return webrtcFailedAt != WallTime{} && now() - webrtcFailedAt < 45s;
}
void guestConnector::markDirectFailed() {
  std::lock_guard lk(mu);
  directFailedAt = now();
}
void guestConnector::markWebRTCFailed() {
  std::lock_guard lk(mu);
  webrtcFailedAt = now();
}
void guestConnector::markWebRTCOK() {
  std::lock_guard lk(mu);
  webrtcFailedAt = {};
}
void guestConnector::setLast(std::string_view transport, std::string_view sessionID) {
  std::lock_guard lk(mu);
  lastTransport = std::string(transport);
  lastSessionID = std::string(sessionID);
}

// ------------------------------------------------------------------ dial

Result<guestDialResult> guestConnector::dial(const Context& ctx) {
  const std::uint64_t host = opt.HostUserID;
  if (auto s = stickyRelay(); s.ok) {
    std::string reason = "sticky_" + (s.reason.empty() ? std::string("relay") : s.reason);
    p2pTracef("guest_dial_sticky_relay host_user=%d relay_session=%s reason=%s", host, s.session, reason);
    // These parameters carry just the relay id, so the connectSessionID of a reused relay comes
    // out empty.
    velkapi::ConnectParams p;
    p.type = "relay";
    p.relay = velkapi::RelayConnectParams{.session_id = s.session};
    auto r = openRelay(ctx, reason, p);
    if (r) return r;
    p2pTracef("guest_dial_sticky_relay_fail host_user=%d relay_session=%s err=%v", host, s.session, r.error());
    // The entry is dropped after any failure, so the next dial starts from fresh parameters. This
    // dial goes on to them only if the error says the session is gone or no longer usable;
    // otherwise it returns the error at once.
    clearStickyRelay();
    if (!Is(r.error(), ErrRelaySessionGone()) && !isRetryableRelayError(r.error())) return r;
  }
  auto params = packageRefs().fetchConnectParams(ctx, host);
  if (!params) return Fail(Errorf("connect params: %w", params.error()));
  return openLadder(ctx, std::move(*params));
}

// A direct link that is skipped or fails falls through to the next block. The p2p block always
// returns, with WebRTC or with a relay, so the check after it is reached only by parameters
// without p2p.
Result<guestDialResult> guestConnector::openLadder(const Context& ctx, velkapi::ConnectParams params) {
  const std::uint64_t host = opt.HostUserID;
  const std::string sid = strings::TrimSpace(params.session_id);
  if (params.direct) {
    std::string target = strings::TrimSpace(params.direct->ip);
    int port = static_cast<int>(params.direct->port);
    std::string skip;
    if (!transportAllowed("direct_ip")) {
      skip = "not_allowed";
    } else if (!directWorthTrying(target)) {
      skip = "foreign_private_ip";
    } else if (directRecentlyFailed()) {
      skip = "recent_failure";
    }
    if (!skip.empty()) {
      p2pTracef("connect_direct_skip session=%s host_user=%d target=%s reason=%s", sid, host, target, skip);
    } else {
      p2pTracef("connect_direct_try session=%s host_user=%d target=%s:%d", sid, host, target, port);
      auto d = dialDirectEndpointTimeout(ctx, target, port, 2s);
      if (d) {
        p2pTracef("connect_direct_ok session=%s host_user=%d", sid, host);
        // A sticky relay left in place would make the next dial go straight to the relay and pass
        // over the link that has just worked.
        clearStickyRelay();
        guestDialResult r;
        r.tunnel = NewRelayTunnelWithKind(d->conn, "direct_ip");
        r.transport = "direct_ip";
        r.sessionID = sid;
        r.connectSessionID = sid;
        return r;
      }
      // Only a real attempt sets the time. A skipped one does not renew it, so a steady stream of
      // connections cannot keep the direct rung shut beyond 60 s.
      markDirectFailed();
      p2pTracef("connect_direct_fail session=%s host_user=%d err=%v", sid, host, d.error());
      log::Printf("[p2p] direct_ip failed session=%s host=%d err=%v", sid, host, d.error());
    }
  }
  if (params.p2p) {
    const auto& b = *params.p2p;
    std::string hint = resolveRelaySessionID(params);
    auto viaRequestedRelay = [&](std::string_view reason) -> Result<guestDialResult> {
      auto id = requestRelayReady(ctx, reason, params);
      if (!id) return Fail(Errorf("relay fallback unavailable: %w", id.error()));
      p2pTracef("connect_relay_join_try session=%s host_user=%d relay_session=%s reason=%s", sid, host, *id, reason);
      velkapi::ConnectParams withRelay = params;
      withRelay.relay = velkapi::RelayConnectParams{.session_id = *id};
      return openRelay(ctx, reason, withRelay);
    };
    if (!transportAllowed("webrtc_direct")) {
      p2pTracef("connect_webrtc_skip session=%s host_user=%d reason=not_allowed relay_session=%s", sid, host, hint);
      if (!hint.empty()) return openRelay(ctx, "webrtc_not_allowed", params);
      return viaRequestedRelay("webrtc_not_allowed");
    }
    // The WebRTC attempt is skipped only if the relay id is already known. Without one the relay
    // has to be requested from the host first, so WebRTC gets another try even within the 45 s.
    if (webrtcRecentlyFailed() && !hint.empty()) {
      p2pTracef("connect_webrtc_skip session=%s host_user=%d reason=recent_failure relay_session=%s", sid, host,
                hint);
      return openRelay(ctx, "webrtc_recent_failure", params);
    }
    WebRTCParams w;
    w.RoomID = b.room_id;
    w.PeerID = b.peer_id;
    w.SignalingURL = b.signaling_url;
    w.Token = b.token;
    w.TimeoutMS = b.timeout_ms;
    w.ICEServers = b.ice_servers;
    w.SessionID = params.session_id;
    w.RemotePeerID = strings::TrimSpaceView(b.target_peer_id).empty() ? b.host_peer_id : b.target_peer_id;
    w.RemoteUserID = b.target_user_id != 0 ? b.target_user_id : host;
    w.UDPGuest = opt.UDPGuest;
    w.Bus = bus;
    p2pTracef("connect_webrtc_try session=%s host_user=%d room=%s peer=%s target_peer=%s target_user=%d relay_hint=%s",
              sid, host, w.RoomID, w.PeerID, w.RemotePeerID, w.RemoteUserID, hint);
    auto t = dialWebRTC(ctx, w);
    if (t && *t) {
      p2pTracef("connect_webrtc_ok session=%s host_user=%d", sid, host);
      markWebRTCOK();
      clearStickyRelay();
      guestDialResult r;
      r.tunnel = *t;
      r.transport = "webrtc_direct";
      r.sessionID = sid;
      r.connectSessionID = sid;
      return r;
    }
    Error werr = t ? Error("webrtc returned no tunnel") : t.error();
    std::string reason = classifyWebRTCError(werr);
    p2pTracef("connect_webrtc_fail session=%s host_user=%d reason=%s err=%v", sid, host, reason, werr);
    log::Printf("[p2p] webrtc failed session=%s host=%d reason=%s err=%v", sid, host, reason, werr);
    // Only these two outcomes start the 45 s pause. After any other reason the next connection
    // tries WebRTC again.
    if (reason == "webrtc_timeout" || reason == "datachannel_failed") markWebRTCFailed();
    if (!hint.empty()) return openRelay(ctx, reason, params);
    // requestRelayReady needs an answer from the host, so with the host offline it would only wait
    // out its time limit. The error keeps wrapping werr and is still classified as "host_offline".
    if (Is(werr, ErrHostOffline()))
      return Fail(Errorf("%w; relay fallback unavailable: host relay session unknown", werr));
    auto id = requestRelayReady(ctx, reason, params);
    if (!id) return Fail(Errorf("webrtc direct failed: %w; relay fallback unavailable: %v", werr, errText(id.error())));
    p2pTracef("connect_relay_join_try session=%s host_user=%d relay_session=%s reason=%s", sid, host, *id, reason);
    params.relay = velkapi::RelayConnectParams{.session_id = *id};
    return openRelay(ctx, reason, params);
  }
  if (!params.relay && !strings::EqualFold(strings::TrimSpaceView(params.type), "relay"))
    return Fail("no available transport");
  return openRelay(ctx, "relay_only", params);
}

Result<guestDialResult> guestConnector::openRelay(const Context& ctx, std::string_view reason,
                                                  const velkapi::ConnectParams& params) {
  if (!transportAllowed("relay")) return Fail("relay transport is not allowed");
  std::string id = resolveRelaySessionID(params);
  if (id.empty()) return Fail("relay fallback unavailable: empty relay session id");
  // Catches a connect session id in the relay's place before the identity lookup and the join.
  // With type "relay", no blocks and session_id "sess_ab", resolveRelaySessionID returns
  // "sess_ab", and it is refused here.
  if (isP2PConnectSessionID(id))
    return Fail(Errorf("relay fallback unavailable: got p2p connect session id %q instead of relay session id", id));
  auto refs = packageRefs();
  RelayIdentity who = KX_TRY(refs.relayIdentity(strings::TrimSpace(opt.OnlineMod)));
  velkapi::relay::JoinSession join{id, who.username, who.uuid, who.mode};
  auto stream = refs.connectRelayStream(ctx, join);
  if (!stream) {
    p2pTracef("connect_relay_join_fail relay_session=%s host_user=%d err=%v", id, opt.HostUserID, stream.error());
    // Translating "not found" into ErrRelaySessionGone is what lets dial move on from a dead
    // sticky session to fresh parameters. The original error stays only as text.
    if (velkapi::relay::IsNotFound(stream.error()))
      return Fail(Errorf("%w: %v", ErrRelaySessionGone(), errText(stream.error())));
    return Fail(stream.error());
  }
  std::string why = strings::TrimSpace(reason);
  p2pTracef("connect_relay_join_ok relay_session=%s host_user=%d server=%s limit=%.2f reason=%s", id, opt.HostUserID,
            stream->reply.ServerName, stream->reply.NetworkLimit, why);
  if (opt.UDPGuest) refs.startUDPCarrier(ctx, opt.UDPGuest, join);
  // Each successful join, a reuse included, renews the ten minutes. It comes after the join, so a
  // session that could not be joined is not remembered.
  setStickyRelay(id, stripSticky(why));
  guestDialResult r;
  r.tunnel = NewRelayTunnelWithKind(stream->conn, "relay");
  r.transport = "relay";
  r.sessionID = id;
  r.serverName = stream->reply.ServerName;
  r.networkLimit = stream->reply.NetworkLimit;
  r.reason = why;
  r.connectSessionID = strings::TrimSpace(params.session_id);
  return r;
}

Result<std::string> guestConnector::requestRelayReady(const Context& ctx, std::string_view reason,
                                                      const velkapi::ConnectParams& params) {
  if (!params.p2p) return Fail("relay fallback unavailable: missing p2p params");
  const auto& b = *params.p2p;
  const Duration wait = relayReadyWait(b.timeout_ms);
  // One deadline covers opening the client, sending the request and waiting for the answer, so the
  // steps share the 5 to 15 s and do not get that much each.
  ScopedContext wctx(ctx, wait);
  auto c = NewTypedSignalingClient(b.signaling_url, b.room_id, b.token, b.peer_id, opt.HostUserID, "p2p");
  if (bus) c->bus = bus;
  c->SessionID = params.session_id;
  if (auto st = c->Open(wctx); !st) return Fail(Errorf("relay signaling error: %w", st.error()));
  // Closes the signalling client on every way out below, including the early return hidden in
  // KX_CHECK.
  struct closer {
    std::shared_ptr<SignalingClient> c;
    ~closer() { c->Close(); }
  } closeAtEnd{c};
  velkapi::SignalingMessage req;
  req.type = "relay_requested";
  req.session_id = params.session_id;
  req.to_peer_id = strings::TrimSpaceView(b.target_peer_id).empty() ? b.host_peer_id : b.target_peer_id;
  req.payload = {{"reason", strings::TrimSpace(reason)}};
  KX_CHECK(c->Send(wctx, req));
  const std::string sid = strings::TrimSpace(params.session_id);
  for (;;) {
    auto got = c->Incoming.Receive(wctx);
    if (!got) {
      p2pTracef("connect_relay_ready_timeout session=%s host_user=%d wait=%v", sid, opt.HostUserID, wait);
      return Fail("relay_ready timeout");
    }
    const ReceivedSignal& m = *got;
    // Error codes are looked at before the session and peer filter, so an error that names neither
    // still ends the wait. "target_not_connected" becomes ErrHostOffline, the others
    // ErrSignalRejected, and classifyDialError tells the two apart.
    if (std::string code = signalErrorCode(m); !code.empty()) {
      p2pTracef("connect_relay_ready_signal_error session=%s host_user=%d code=%s", sid, opt.HostUserID, code);
      if (code == "target_not_connected") return Fail(Errorf("%w (%s)", ErrHostOffline(), code));
      return Fail(Errorf("%w: %s", ErrSignalRejected(), code));
    }
    // Messages for another session or peer are passed over without ending the wait, as are types
    // other than relay_failed and relay_ready further down. The deadline keeps running meanwhile.
    if (!sameSession(m.session_id, params.session_id) || !isForPeer(b.peer_id, m)) continue;
    std::string type = strings::TrimSpace(m.type);
    if (type == "relay_failed") {
      std::string e;
      if (auto it = m.payload.find("error"); it != m.payload.end() && it->second.is_string())
        e = strings::TrimSpace(it->second.get<std::string>());
      return Fail(e.empty() ? std::string("relay fallback failed") : e);
    }
    if (type != "relay_ready") continue;
    std::string id = relaySessionIDFromPayload(m.payload);
    if (id.empty()) return Fail("relay_ready without relay_session_id");
    if (isP2PConnectSessionID(id))
      return Fail(Errorf("relay_ready returned p2p connect session id %q instead of relay session id", id));
    return id;
  }
}

}  // namespace kx::p2p::session
