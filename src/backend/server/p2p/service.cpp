#include "backend/server/p2p/service.h"

#include <thread>

#include "backend/mine/lan_autohost.h"
#include "backend/p2p/session/playwith_sync.h"
#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/trace.h"
#include "backend/velkapi/playwith/frames.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::p2p {

std::string newServiceID(std::string_view prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Now().time_since_epoch()).count();
  // Two starts within one clock tick still get ids of their own.
  static std::atomic<std::int64_t> last{0};
  std::int64_t prev = last.load();
  while (true) {
    std::int64_t next = ns > prev ? ns : prev + 1;
    if (last.compare_exchange_weak(prev, next)) {
      ns = next;
      break;
    }
  }
  return Sprintf("%s%d", prefix, ns);
}

std::optional<velkapi::P2PConnectRequestedEvent> parseP2PConnectRequested(std::string_view event,
                                                                          std::string_view raw) {
  // The launch's own host rooms read the frame by the same rule.
  velkapi::friends::WSMessage m;
  m.Event.bytes = std::string(event);
  m.Raw = std::string(raw);
  return mine::decodeP2PConnectRequested(m);
}

Service::Service(EmitFn emit, WSLink ws) : ws_(std::move(ws)), emit_(std::move(emit)) {
  if (!ws_.registerShared) ws_.registerShared = velkapi::friends::RegisterSharedCallbacks;
  if (!ws_.listen) ws_.listen = velkapi::friends::ListenWithOptions;
}

Service::~Service() {
  {
    std::lock_guard lk(mu_);
    ctx_.reset();  // no events from a service going away
  }
  (void)StopAll();
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

std::optional<Context> Service::context() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void Service::emit(std::string_view event, const json::Value& payload) {
  EmitFn fn;
  {
    std::lock_guard lk(mu_);
    if (!ctx_) return;
    fn = emit_;
  }
  if (fn) fn(std::string(event), json::Marshal(payload));
}

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  velkapi::friends::WSCallbacks cb;
  cb.OnEvent = [this](const velkapi::friends::WSMessage& m) {
    velkapi::playwith::HandleWSMessage(m.Raw);
    emit("playwith:updated", json::Value{{"active", true}});
  };
  (void)ws_.registerShared({}, std::move(cb));
}

Result<HostStartResponse> Service::HostStart(HostStartRequest req) {
  auto ctx = context();
  if (!ctx) return Fail("service not started (ctx is nil)");
  std::string addr = strings::TrimSpace(req.minecraftAddr);
  if (addr.empty()) addr = Sprintf("127.0.0.1:%d", req.minecraftPort > 0 ? req.minecraftPort : 25565);
  std::string room = strings::TrimSpace(req.roomId);
  if (room.empty() && req.userId != 0) room = Sprintf("room_%d", req.userId);
  ps::HostOptions o;
  o.RoomID = room;
  o.UserID = req.userId;
  o.MaxPeers = req.maxPeers;
  o.MinecraftAddr = addr;
  o.RelayID = req.relayId;
  o.ExpiresAt = req.expiresAt;
  if (hostOptionsHook) hostOptionsHook(o);
  auto h = KX_TRY(ps::StartHost(*ctx, o));
  std::string id = newServiceID("p2ph-");
  auto [hostCtx, cancel] = WithCancel(*ctx);
  {
    std::lock_guard lk(mu_);
    hosts_[id] = h;
  }
  emit("p2p:session:status", ps::Snapshot(h->Session.get()));
  auto task = startHostWS(id, h, hostCtx);
  {
    std::lock_guard lk(mu_);
    wsStop_[id] = hostListener{cancel, task};
  }
  if (h->Session) ps::beginHostPlayWithMonitor(hostCtx, h->Session);
  return HostStartResponse{id, h->Session ? h->Session->RoomID : room, ps::Snapshot(h->Session.get())};
}

std::shared_ptr<std::thread> Service::startHostWS(const std::string& id, const std::shared_ptr<ps::HostHandle>& h,
                                                  const Context& hostCtx) {
  velkapi::friends::WSCallbacks cb;
  cb.OnEvent = [this, id, h, hostCtx](const velkapi::friends::WSMessage& m) {
    std::string type = strings::TrimSpace(m.Type);
    if (type == "p2p_signal") {
      (void)ps::IngestP2PWSMessage(m.Raw);
    } else if (type == "p2p_relay_request") {
      ps::p2pTracef("service_host_ws_p2p_relay_request_ingest host_id=%s raw_len=%d", id, m.Raw.size());
      (void)ps::IngestP2PWSMessage(m.Raw);
      if (auto msg = ps::DecodeP2PWSMessage(m.Raw)) {
        h->HandleRelayRequest(hostCtx, *msg);
        emit("p2p:peer:status", json::Value{{"hostId", id}, {"event", json::Value::parse(json::Marshal(
                                                                           static_cast<velkapi::SignalingMessage>(*msg)))}});
      }
    } else if (type == "p2p_connect_requested") {
      if (auto ev = parseP2PConnectRequested(m.Event.bytes, m.Raw)) {
        h->HandleConnectRequested(hostCtx, *ev);
        emit("p2p:peer:status", json::Value{{"hostId", id}, {"event", json::Value::parse(json::Marshal(*ev))}});
      }
    }
  };
  cb.OnError = [this, id](const Error& err) {
    if (!err.message().empty()) emit("p2p:session:error", json::Value{{"hostId", id}, {"error", err.message()}});
  };
  return std::make_shared<std::thread>([listen = ws_.listen, hostCtx, cb] { (void)listen(hostCtx, {}, cb); });
}

void Service::stopListener(const hostListener& l) {
  l.cancel();
  if (l.task && l.task->joinable() && l.task->get_id() != std::this_thread::get_id()) l.task->join();
}

bool Service::HostStop(std::string id) {
  std::shared_ptr<ps::HostHandle> h;
  std::optional<hostListener> listener;
  {
    std::lock_guard lk(mu_);
    if (auto it = hosts_.find(id); it != hosts_.end()) {
      h = it->second;
      hosts_.erase(it);
    }
    if (auto it = wsStop_.find(id); it != wsStop_.end()) {
      listener = it->second;
      wsStop_.erase(it);
    }
  }
  if (listener) stopListener(*listener);
  if (!h) return false;
  h->Close();
  emit("p2p:session:status", ps::Snapshot(h->Session.get()));
  return true;
}

Result<FriendConnectResponse> Service::ConnectFriend(FriendConnectRequest req) {
  auto ctx = context();
  if (!ctx) return Fail("service not started (ctx is nil)");
  ps::ClientConnectOptions o;
  o.HostUserID = req.hostUserId;
  o.UserID = req.userId;
  o.OnlineMod = req.onlineMod;
  o.LocalPort = req.localPort;
  o.AllowedTransports = req.transports;
  const std::uint64_t host = req.hostUserId;
  o.OnProxyError = [this, host](const Error& err) {
    emit("p2p:session:error", json::Value{{"source", "proxy"}, {"error", err.message()}, {"hostUserId", host}});
  };
  auto h = ps::ConnectToFriend(*ctx, std::move(o));
  if (!h) {
    emit("p2p:session:error", json::Value{{"error", h.error().message()}, {"hostUserId", host}});
    return Fail(h.error());
  }
  std::string id = newServiceID("p2pc-");
  {
    std::lock_guard lk(mu_);
    clients_[id] = *h;
  }
  emit("p2p:session:status", ps::Snapshot((*h)->Session.get()));
  FriendConnectResponse r;
  r.id = id;
  r.localPort = (*h)->LocalPort;
  r.transport = (*h)->Transport;
  r.status = ps::Snapshot((*h)->Session.get());
  return r;
}

bool Service::ClientStop(std::string id) {
  std::shared_ptr<ps::ClientHandle> c;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    c = it->second;
    clients_.erase(it);
  }
  c->Close();
  emit("p2p:session:status", ps::Snapshot(c->Session.get()));
  return true;
}

Status Service::KickPeerUser(std::uint64_t userID) {
  if (userID == 0) return Fail("empty user id");
  std::lock_guard lk(mu_);
  for (auto& [id, h] : hosts_) {
    if (h->KickUser(userID)) return Ok();
  }
  return Fail("connected player not found");
}

json::Value Service::GetStatus() {
  std::lock_guard lk(mu_);
  json::Value hosts = json::Value::object(), clients = json::Value::object();
  for (auto& [id, h] : hosts_)
    if (h && h->Session) hosts[id] = ps::Snapshot(h->Session.get());
  for (auto& [id, c] : clients_) {
    if (!c || !c->Session) continue;
    json::Value s = ps::Snapshot(c->Session.get());
    s["localPort"] = c->LocalPort;
    s["currentTransport"] = c->CurrentTransport();
    s["activeConnections"] = c->ActiveConnections();
    clients[id] = std::move(s);
  }
  return json::Value{{"hosts", std::move(hosts)}, {"clients", std::move(clients)}};
}

int Service::StopAll() {
  std::map<std::string, std::shared_ptr<ps::HostHandle>> hosts;
  std::map<std::string, std::shared_ptr<ps::ClientHandle>> clients;
  std::map<std::string, hostListener> stops;
  {
    std::lock_guard lk(mu_);
    hosts.swap(hosts_);
    clients.swap(clients_);
    stops.swap(wsStop_);
  }
  for (auto& [id, l] : stops) stopListener(l);
  for (auto& [id, h] : hosts) h->Close();
  for (auto& [id, c] : clients) c->Close();
  return static_cast<int>(hosts.size() + clients.size());
}

bool Service::HandleConnectRequested(std::string hostID, velkapi::P2PConnectRequestedEvent ev) {
  std::shared_ptr<ps::HostHandle> h;
  std::optional<Context> ctx;
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(hostID);
    if (it == hosts_.end()) return false;
    h = it->second;
    ctx = ctx_;
  }
  h->HandleConnectRequested(ctx.value_or(Context::Background()), ev);
  emit("p2p:peer:status", json::Value{{"hostId", hostID}, {"event", json::Value::parse(json::Marshal(ev))}});
  return true;
}

std::unique_ptr<Service> New(EmitFn emit) { return std::make_unique<Service>(std::move(emit)); }

}  // namespace kx::server::p2p
