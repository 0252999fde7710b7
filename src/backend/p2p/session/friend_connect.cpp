#include "backend/p2p/session/friend_connect.h"

#include "backend/addons/config/endpoint.h"
#include "backend/p2p/session/playwith_sync.h"
#include "backend/p2p/session/trace.h"
#include "backend/p2p/session/webrtc_seam.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi/relay/lan.h"
#include "backend/velkapi/relay/status.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::p2p::session {

namespace {

// The first n bytes of s, backed off to the start of a character so that
// a cut never splits one.
std::string_view cutAtCharBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string friendlyConnectError(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, ErrHostOffline()))
    return "Лаунчер друга не в сети: нет связи с сервером Kestrova. Попросите друга проверить подключение и открыть "
           "мир заново.";
  if (Is(*err, ErrRelaySessionGone()))
    return "Друг закрыл мир или сессия устарела. Попросите друга открыть мир для сети ещё раз.";
  if (Is(*err, ErrSignalRejected())) return "Сессия подключения устарела. Попробуйте подключиться к другу ещё раз.";
  if (Is(*err, ErrPeerDeclined()))
    return "Друг не смог принять прямое подключение. Попробуйте ещё раз — лаунчер переключится на прокси.";
  const std::string& text = err->message();
  std::string low = strings::ToLower(text);
  if (strings::Contains(low, "identity mismatch"))
    return "Аккаунт в игре не совпадает с аккаунтом лаунчера. Перезайдите в лаунчер и попробуйте снова.";
  if (strings::Contains(low, "forbidden"))
    return "Хост не разрешил подключение (доступ только друзьям или по приглашению).";
  if (strings::Contains(low, "relay fallback unavailable") || strings::Contains(low, "relay_ready timeout"))
    return "Не удалось соединиться напрямую, а прокси-сервер недоступен. Попробуйте ещё раз через минуту.";
  if (strings::Contains(low, "deadline") || strings::Contains(low, "timeout"))
    return "Не удалось установить соединение с другом за отведённое время. Попробуйте ещё раз.";
  std::string out = "Не удалось подключиться к другу: ";
  if (text.size() > 160) {
    out += cutAtCharBoundary(text, 160);
    out += "…";
  } else {
    out += text;
  }
  return out;
}

std::string preferredJoinTransport(const velkapi::ConnectParams& p) {
  if (p.direct) return "direct_ip";
  if (p.p2p) return "webrtc_direct";
  if (p.relay || strings::EqualFold(strings::TrimSpaceView(p.type), "relay")) return "relay";
  return "none";
}

Result<std::string> launcherBearer() {
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  std::string tok = strings::TrimSpace(s->LauncherToken);
  if (tok.empty()) tok = strings::TrimSpace(s->AccessToken);
  if (tok.empty()) return Fail("empty launcher token");
  return tok;
}

Result<velkapi::ConnectParams> fetchLatestConnectParams(const Context& ctx, std::uint64_t hostUserID) {
  std::string tok = KX_TRY(launcherBearer());
  auto r = KX_TRY(velkapi::NewClient(config::GetEndpoint()).ConnectToFriendPlayIn(ctx, tok, hostUserID));
  return r.connect;
}

Result<std::shared_ptr<ClientHandle>> ConnectToFriend(const Context& ctx, ClientConnectOptions opt) {
  auto params = KX_TRY(packageRefs().fetchConnectParams(ctx, opt.HostUserID));
  return startFriendLauncherProxy(ctx, params, std::move(opt));
}

Result<std::shared_ptr<ClientHandle>> startFriendLauncherProxy(const Context& ctx, const velkapi::ConnectParams& params,
                                                               ClientConnectOptions opt) {
  auto sess = NewP2PSession("client", params.p2p ? params.p2p->room_id : "", opt.UserID, 1);
  std::string peer = params.p2p ? strings::TrimSpace(params.p2p->peer_id) : "";
  if (peer.empty()) peer = "friend";
  (void)UpsertPeer(sess.get(), peer, params.session_id, opt.HostUserID);
  std::string friendName = packageRefs().friendName(ctx, opt.HostUserID);
  std::string announce = strings::TrimSpace(friendName);
  if (announce.empty()) announce = "Kestrova Friend";
  auto [hctx, cancel] = WithCancel(ctx);
  bool lan = velkapi::relay::lanAnnounceEnabled();
  auto guest = udpbridge::NewGuest(lan ? "0.0.0.0" : "127.0.0.1", "p2p-join");
  opt.UDPGuest = guest;
  auto conn = std::make_shared<guestConnector>(opt, sess, peer, friendName);
  conn->bus = opt.Bus;
  if (std::string relay = resolveRelaySessionID(params); !relay.empty() && !params.p2p && !params.direct)
    conn->setStickyRelay(relay, "relay_only");

  const std::uint64_t host = opt.HostUserID;
  const std::string onlineMod = opt.OnlineMod;
  // The connector outlives neither the proxy nor the handle; the proxy's
  // hooks hold it weakly so the handle's Close ends everything.
  std::weak_ptr<guestConnector> weak = conn;
  TunnelDialer dialer = [weak, sess, peer, host, onlineMod, friendName](const Context& dctx)
      -> Result<std::shared_ptr<Tunnel>> {
    auto c = weak.lock();
    if (!c) return Fail("friend connection is closed");
    auto start = SteadyClock::now();
    auto res = c->dial(dctx);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    if (!res) {
      p2pTracef("guest_dial_fail host_user=%d elapsed=%s err=%v", host, FormatDuration(elapsed), res.error());
      log::Printf("[p2p] proxy connect failed host=%d err=%v", host, res.error());
      return Fail(res.error());
    }
    p2pTracef("guest_dial_ok host_user=%d transport=%s session=%s elapsed=%s reason=%s", host, res->transport,
              res->sessionID, FormatDuration(elapsed), res->reason);
    std::string status = res->transport == "relay" ? "relay_connected" : "direct_connected";
    (void)UpsertPeer(sess.get(), peer, res->connectSessionID, host);
    (void)SetPeerTransport(sess.get(), peer, status, res->transport, res->tunnel, res->reason);
    if (host != 0) velkapi::playwith::DefaultStore().SetRole("client", host);
    reportClientPlayWith(dctx, host, res->transport, "connected", onlineMod);
    velkapi::relay::RuntimeTransportStatus st;
    st.Active = true;
    st.Role = "join";
    st.SessionID = res->sessionID;
    st.WorldName = res->serverName;
    st.NetworkLimitMbps = res->networkLimit;
    st.Transport = res->transport;
    st.TransportLabel = transportLabel(res->transport);
    st.PeerUserID = host;
    st.PeerName = friendName;
    st.FallbackReason = res->reason;
    st.Connected = 1;
    velkapi::relay::SetRuntimeTransportStatus(st);
    beginTunnelStatusMonitor(dctx, res->sessionID, res->tunnel, [] { return 1; },
                             [sess, peer](const TunnelStats& st) { SetPeerStats(sess.get(), peer, st); });
    c->setLast(res->transport, res->sessionID);
    return res->tunnel;
  };

  auto proxy = StartLocalProxyWithDialer(hctx, opt.LocalPort, announce, dialer);
  if (!proxy) {
    cancel();
    guest->Close();
    return Fail(proxy.error());
  }
  auto px = *proxy;
  px->errorText = [](const Error& e) { return friendlyConnectError(e); };
  px->stopAnnounceOn = [](const Error& e) { return Is(e, ErrHostOffline()) || Is(e, ErrRelaySessionGone()); };
  auto lastKind = [weak] {
    auto c = weak.lock();
    return c ? c->lastTransportKind() : std::string();
  };
  px->onConnEnd = [sess, peer, host, lastKind, onProxyError = opt.OnProxyError](const std::optional<Error>& err,
                                                                                 int active) {
    if (active > 0) return;
    velkapi::relay::ClearRuntimeTransportStatus("");
    if (std::string kind = lastKind(); !kind.empty())
      reportClientPlayWith(Context::Background(), host, kind, "disconnected", "");
    velkapi::playwith::DefaultStore().Reset();
    if (!err || isSoftProxyClose(err)) {
      (void)SetPeerTransport(sess.get(), peer, "disconnected", "none", nullptr, "");
      return;
    }
    (void)SetPeerTransport(sess.get(), peer, "failed", "none", nullptr, classifyDialError(err));
    if (onProxyError) onProxyError(*err);
  };
  px->onClose = [guest, host, lastKind] {
    guest->Close();
    velkapi::relay::ClearRuntimeTransportStatus("");
    if (std::string kind = lastKind(); !kind.empty())
      reportClientPlayWith(Context::Background(), host, kind, "disconnected", "");
    velkapi::playwith::DefaultStore().Reset();
  };
  {
    std::unique_lock lk(sess->mu);
    sess->LocalProxy = px;
  }
  auto h = std::make_shared<ClientHandle>();
  h->Session = sess;
  h->LocalPort = px->Port();
  h->Transport = preferredJoinTransport(params);
  h->proxy = px;
  h->connector = conn;
  h->cancel = cancel;
  return h;
}

void ClientHandle::Close() {
  if (cancel.node) cancel();
  if (proxy) (void)proxy->Close();
  velkapi::relay::ClearRuntimeTransportStatus("");
  if (Session) {
    std::unique_lock lk(Session->mu);
    Session->Status = "closed";
    // The proxy's hooks hold the session: a closed session lets go of its
    // proxy, or the two would keep each other for good.
    Session->LocalProxy = nullptr;
  }
}

std::string ClientHandle::CurrentTransport() const { return connector ? connector->lastTransportKind() : ""; }

int ClientHandle::ActiveConnections() const { return proxy ? proxy->ActiveConnections() : 0; }

}  // namespace kx::p2p::session
