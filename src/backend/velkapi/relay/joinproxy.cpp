#include "backend/velkapi/relay/joinproxy.h"

#include <charconv>

#include "backend/velkapi/relay/hosttunnel.h"
#include "backend/velkapi/relay/loopback.h"
#include "backend/velkapi/relay/streamproxy.h"
#include "backend/velkapi/relay/udpcarrier.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "platform/net/addr.h"

namespace kx::velkapi::relay {

namespace {

using strings::TrimSpace;

// Stopped at exit: its context ends every accept loop and every proxied
// game connection.
TaskGroup& joinTasks() {
  static TaskGroup g;
  return g;
}

// fn on a task of the package, under ctx and the process's end alike.
void goJoinTask(const Context& ctx, std::function<void(const Context&)> fn) {
  joinTasks().Go([ctx, fn = std::move(fn)](const Context& group) {
    auto [c, cancel] = WithCancel(ctx);
    auto stopAtExit = group.OnDone([cancel] { cancel(); });
    fn(c);
    cancel();
  });
}

std::mutex g_starterMu;
LanAnnouncerStarter g_starter;

LanAnnouncerStop startAnnouncer(const Context& ctx, std::string_view name, int port) {
  LanAnnouncerStarter s;
  {
    std::lock_guard lk(g_starterMu);
    s = g_starter;
  }
  return s ? s(ctx, name, port) : StartLanAnnouncer(ctx, name, port);
}

template <class... A>
void debugf(std::string_view format, const A&... args) {
  if (proxyDebugEnabled()) log::Printf(format, args...);
}

JoinSession trimmedIdentity(const JoinSession& in) {
  return {TrimSpace(in.session_id), TrimSpace(in.username), TrimSpace(in.uuid), TrimSpace(in.online_mod)};
}

// The port of a "host:port" text when the host is not empty and the port
// reads as a positive number; else 0.
int listeningPort(std::string_view addr) {
  auto hp = net::SplitHostPort(TrimSpace(addr));
  if (!hp || hp->host.empty()) return 0;
  auto n = parseInt(hp->port);
  return n && *n > 0 ? *n : 0;
}

}  // namespace

LanAnnouncerStarter SetLanAnnouncerStarter(LanAnnouncerStarter s) {
  std::lock_guard lk(g_starterMu);
  return std::exchange(g_starter, std::move(s));
}

Result<int> parseInt(std::string_view s) {
  if (s.empty()) return 0;
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '-' || s.front() == '+') return Fail("not int");
  return n;
}

bool isUserBusyError(const Error& err) {
  return HTTPStatus(err) == 409 && strings::ToLower(err.message()).find("busy") != std::string::npos;
}

std::string joinListenHostForSession(std::string_view sessionID) {
  return lanAnnounceEnabled() ? "0.0.0.0" : SessionLoopbackIP(sessionID);
}

Result<JoinSessionResponse> joinRelayWithBusyRetry(const Context& ctx, const JoinSession& req, const JoinTimings& t) {
  std::optional<Error> last;
  int busy = 0;
  for (int i = 0; i < t.busyTries; ++i) {
    if (i > 0 && !ctx.Sleep(t.busyPause)) return Fail(*last);
    auto r = ConnectRelayWithContext(ctx, req.session_id, req.username, req.uuid, req.online_mod);
    if (r) return r;
    if (!isUserBusyError(r.error())) return Fail(std::move(r).error());
    last = std::move(r).error();
    ++busy;
    log::Printf("[join] relay join busy session=%s retry=%d/%d", TrimSpace(req.session_id), busy, t.busyTries - 1);
  }
  return Fail(*last);
}

Result<RelayStream> ConnectRelayStream(const Context& ctx, std::string_view sessionID, std::string_view username,
                                       std::string_view uuid, std::string_view onlineMode, const JoinTimings& t) {
  JoinSession req{std::string(sessionID), std::string(username), std::string(uuid), std::string(onlineMode)};
  auto join = KX_TRY(joinRelayWithBusyRetry(ctx, req, t));
  auto conn = KX_TRY(dialRelay(ctx, TrimSpace(join.IP), join.Port, t.wire));
  if (auto st = writeJoinHello(*conn, join.SecretMessage, t.wire); !st) {
    (void)conn->Close();
    return Fail(st.error());
  }
  return RelayStream{std::move(conn), std::move(join)};
}

Result<std::shared_ptr<joinProxy>> startJoinProxy(const Context& ctx, int port, const JoinSession& identity,
                                                  const JoinTimings& t) {
  JoinSession id = trimmedIdentity(identity);
  if (id.session_id.empty()) return Fail("empty session_id");
  if (id.username.empty() || id.uuid.empty()) return Fail("empty join identity");
  const std::string host = joinListenHostForSession(id.session_id);
  std::shared_ptr<net::TCPListener> ln;
  std::optional<Error> lastErr;
  for (int i = 0; i < t.portSpan && !ln; ++i) {
    auto l = net::ListenTCP("tcp", net::JoinHostPort(host, std::to_string(port + i)));
    if (l)
      ln = *l;
    else
      lastErr = std::move(l).error();
  }
  if (!ln) {
    return Fail(Errorf("listen %s:%d..: %w", host, port, lastErr ? *lastErr : Error("no port to try")));
  }
  auto p = std::make_shared<joinProxy>(ctx, t);
  p->LocalAddr = ln->Addr();
  p->JoinReq = std::move(id);
  p->ln_ = std::move(ln);
  return p;
}

Result<ExposedJoin> JoinSessionAndExposeWithPort(const Context& ctx, int localPort, std::string_view sessionID,
                                                 std::string_view username, std::string_view uuid,
                                                 std::string_view onlineMode, const JoinTimings& t) {
  const std::string sid = TrimSpace(sessionID);
  std::optional<JoinSessionResponse> pre;
  for (int attempt = 1; !pre; ++attempt) {
    auto r = ConnectRelayWithContext(ctx, sessionID, username, uuid, onlineMode);
    if (r) {
      pre = std::move(*r);
      break;
    }
    if (attempt >= t.prejoinTries || ctx.Done() || IsNotFound(r.error())) return Fail(std::move(r).error());
    log::Printf("[join] prejoin retry %d session=%s err=%v", attempt, sid, r.error());
    if (auto st = ctx.Sleep(t.prejoinPause); !st) return Fail(st.error());
  }

  const int port = localPort > 0 ? localPort : pre->LocalPort > 0 ? pre->LocalPort : t.defaultPort;
  const JoinSession raw{std::string(sessionID), std::string(username), std::string(uuid), std::string(onlineMode)};
  auto p = KX_TRY(startJoinProxy(ctx, port, raw, t));
  {
    std::lock_guard lk(p->pendingMu_);
    p->pending_ = *pre;
  }
  {
    std::lock_guard lk(p->annMu_);
    p->serverName_ = TrimSpace(pre->ServerName);
  }
  if (auto hp = net::SplitHostPort(p->LocalAddr)) {
    p->udpGuest_ = udpbridge::NewGuest(hp->host, "relay-join");
    StartUDPCarrier(ctx, p->udpGuest_, raw, t.wire);
  }
  p->runtime_ = BeginRuntimeSession("join", p->JoinReq.session_id, "", "", 0, "");
  // Only now: a game connection reads these fields without a lock. One
  // that connects earlier waits in the listener's backlog.
  goJoinTask(ctx, [p](const Context& c) { p->serve(c); });

  JoinSessionResponse out = std::move(*pre);
  if (TrimSpace(out.SessionID).empty()) out.SessionID = sid;
  if (int lp = listeningPort(p->LocalAddr); lp > 0) out.LocalPort = lp;
  p->ensureAnnouncer(out.ServerName);
  return ExposedJoin{[p] {
                       p->Close();
                       return Ok();
                     },
                     std::move(out)};
}

void joinProxy::serve(const Context& ctx) {
  for (;;) {
    (void)ln_->SetDeadline(SteadyClock::now() + t_.acceptRound);
    auto c = ln_->Accept();
    if (!c) {
      if (isDone()) return;
      if (ctx.Done()) {
        Close();
        return;
      }
      continue;
    }
    if (isDone()) {
      (void)(*c)->Close();
      return;
    }
    // Proxied connections outlive the accept loop: they run under the
    // proxy's own context.
    goJoinTask(ctx_, [self = shared_from_this(), conn = *c](const Context& cc) { self->handleConn(cc, conn); });
  }
}

Result<JoinSessionResponse> joinProxy::takeJoinResponse() {
  {
    std::lock_guard lk(pendingMu_);
    if (pending_) {
      auto r = std::move(*pending_);
      pending_.reset();
      return r;
    }
  }
  return ConnectRelayWithContext(ctx_, JoinReq.session_id, JoinReq.username, JoinReq.uuid, JoinReq.online_mod);
}

void joinProxy::handleConn(const Context& ctx, std::shared_ptr<net::Conn> c) {
  struct closer {
    std::shared_ptr<net::Conn>& c;
    ~closer() { (void)c->Close(); }
  } closeGame{c};
  setTCPOptions(*c);

  std::string ahead;
  {
    char buf[64];
    (void)c->SetReadDeadline(SteadyClock::now() + t_.probe);
    if (auto n = c->Read(buf, sizeof buf)) ahead.assign(buf, *n);
    (void)c->SetReadDeadline(std::nullopt);
  }
  if (ahead == kProbePing) {
    (void)writeFull(*c, kProbePong.data(), kProbePong.size());
    return;
  }

  std::string name;
  {
    std::lock_guard lk(annMu_);
    name = serverName_;
  }
  notifyLanJoinIfExternal(c->RemoteAddr(), JoinReq.session_id, name);

  auto join = takeJoinResponse();
  if (!join) {
    debugf("[join] velkapi join failed session=%s err=%v", JoinReq.session_id, join.error());
    if (IsNotFound(join.error())) {
      debugf("[join] velkapi join 404 session=%s -> stop lan announce", JoinReq.session_id);
      stopAnnouncer("velkapi_404");
    }
    return;
  }
  if (TrimSpace(join->SecretMessage).empty()) {
    debugf("[join] velkapi join empty secret session=%s", JoinReq.session_id);
    return;
  }
  const std::string ip = TrimSpace(join->IP);
  debugf("[join] velkapi join ok session=%s relay=%s:%d serverName=%q", JoinReq.session_id, ip, join->Port,
         TrimSpace(join->ServerName));
  if (runtime_) {
    runtime_->SetNetworkLimit(join->NetworkLimit);
    runtime_->SetRelayAddress(relayAddress(ip, join->Port));
  }
  ensureAnnouncer(join->ServerName);
  // The carrier serves every game connection of this proxy: it lives with
  // the proxy's context, so voice survives the game reconnecting.
  if (udpGuest_) StartUDPCarrier(ctx_, udpGuest_, JoinReq, t_.wire);

  auto relayConn = dialRelay(ctx, ip, join->Port, t_.wire);
  if (!relayConn) {
    stopAnnouncer("relay_dial_fail");
    return;
  }
  std::shared_ptr<net::Conn> rc = *relayConn;
  closer closeRelay{rc};
  if (auto st = writeJoinHello(*rc, join->SecretMessage, t_.wire); !st) {
    stopAnnouncer("relay_write_hello_fail");
    return;
  }
  std::shared_ptr<net::Conn> game = c;
  if (!ahead.empty()) game = std::make_shared<connWithReader>(c, std::move(ahead));
  if (runtime_) runtime_->AddConnection(1);
  (void)proxyTCPWithMetrics(ctx, game, rc, "join", runtime_, "outbound", "inbound");
  if (runtime_) runtime_->AddConnection(-1);
}

void joinProxy::ensureAnnouncer(std::string_view name) {
  std::string n = TrimSpace(name);
  std::lock_guard lk(annMu_);
  // A connection that joins after Close must not leave an announcer
  // behind that nothing stops any more.
  if (stopAnn_ || isDone()) return;
  if (n.empty()) n = TrimSpace(serverName_);
  const int port = listeningPort(LocalAddr);
  if (port <= 0) return;
  serverName_ = n.empty() ? std::string(kDefaultLanWorldName) : n;
  stopAnn_ = startAnnouncer(Context::Background(), serverName_, port);
}

void joinProxy::stopAnnouncer(std::string_view reason) {
  std::lock_guard lk(annMu_);
  if (!stopAnn_) return;
  (*stopAnn_)();
  stopAnn_.reset();
  if (!reason.empty()) debugf("[join] stop lan announce reason=%s session=%s", reason, JoinReq.session_id);
}

void joinProxy::Close() {
  std::call_once(once_, [this] {
    done_ = true;
    if (udpGuest_) (void)udpGuest_->Close();
    ClearRuntimeSession(JoinReq.session_id);
    stopAnnouncer("");
    if (ln_) (void)ln_->Close();
  });
}

}  // namespace kx::velkapi::relay
