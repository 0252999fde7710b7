#include "backend/server/filesync/service.h"

#include "backend/addons/config/endpoint.h"
#include "backend/server/filesync/log.h"
#include "backend/server/system/service.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/profile.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::server::filesync {

using strings::ToLower;
using strings::TrimSpace;

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {}

Service::~Service() {
  {
    std::lock_guard lk(ctxMu_);
    ctx_.reset();
  }
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = wsConn_;
    if (wsCancel_.node) wsCancel_();
  }
  if (c) c->Close();
  tasks_.Stop();
}

std::unique_ptr<Service> New(EmitFn emit) {
  ServiceOptions o;
  o.emit = std::move(emit);
  return std::make_unique<Service>(std::move(o));
}

const Clock& Service::clock() const { return opts_.clock ? *opts_.clock : SystemClock(); }

std::optional<Context> Service::windowCtx() const {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

Context Service::WindowContext() const { return windowCtx().value_or(Context::Background()); }

void Service::emit(const std::string& event, std::string payload) {
  if (!windowCtx() || !opts_.emit) return;
  opts_.emit(event, std::move(payload));
}

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(ctxMu_);
    ctx_ = ctx;
  }
  syncLogf("startup");
  if (!ensureWS()) scheduleReconnect("startup dial failed");
}

bool Service::connected() const {
  std::lock_guard lk(mu_);
  return started_ && wsConn_;
}

void Service::dropConnectionForTest() {
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = wsConn_;
  }
  if (c) c->Close();
}

// ------------------------------------------------------------ account

Result<std::string> loadLauncherToken() {
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  std::string token = TrimSpace(s->LauncherToken);
  if (token.empty()) token = TrimSpace(s->AccessToken);
  if (token.empty()) return Fail(Error("empty launcher token"));
  return token;
}

Result<std::int64_t> currentVelkAPIUserID(const Context& ctx) {
  const std::string token = KX_TRY(loadLauncherToken());
  const velkapi::Client c = velkapi::NewClient(config::GetEndpoint());
  auto p = c.GetProfile(ctx, token);
  if (!p) return Fail(Errorf("cannot load current profile user_id: %w", p.error()));
  if (p->user_id == 0) return Fail(Error("current profile user_id is empty"));
  return static_cast<std::int64_t>(p->user_id);
}

std::string newID() { return system::newJobID(); }

std::string channelWaitKey(std::int64_t sender, std::int64_t receiver, std::string_view buildUUID) {
  return std::to_string(sender) + "|" + std::to_string(receiver) + "|" + TrimSpace(buildUUID);
}

// ------------------------------------------------------------ dial

Result<std::string> packSyncWSURL(std::string_view baseIn) {
  std::string base = TrimSpace(baseIn);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail(Error("empty VelkAPI base URL"));
  auto u = KX_TRY(http::ParseURL(base));
  u.scheme = ToLower(u.scheme) == "http" ? "ws" : "wss";
  std::string path = TrimSpace(u.path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.path = path + "/api/ws";
  u.raw_path.clear();
  return u.String();
}

namespace {

ws::DialOptions dialOptions(Duration handshake, std::string_view token) {
  ws::DialOptions o;
  o.handshakeTimeout = handshake;
  o.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return o;
}

int handshakeStatus(const Error& err) {
  const auto* h = As<ws::HandshakeError>(err);
  return h ? h->status : 0;
}

}  // namespace

Result<std::shared_ptr<ws::Conn>> Service::dialWS(const Context& ctx) {
  std::string base = TrimSpace(config::GetEndpoint());
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = KX_TRY(packSyncWSURL(base));
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  std::string token = TrimSpace(s->LauncherToken);
  if (token.empty()) token = TrimSpace(s->AccessToken);
  ++dials_;
  if (opts_.onDial) opts_.onDial();
  auto first = ws::Dial(ctx, url, dialOptions(opts_.timings.handshake, token));
  if (first) return first;
  const int status = handshakeStatus(first.error());
  if ((status != 401 && status != 403) || TrimSpace(s->RefreshToken).empty()) return first;
  auto fresh = velkapi::auth::microsoft::RenewLauncherToken(ctx, base, token);
  if (!fresh) return first;
  ++dials_;
  if (opts_.onDial) opts_.onDial();
  return ws::Dial(ctx, url, dialOptions(opts_.timings.handshake, *fresh));
}

Status Service::ensureWS() {
  std::lock_guard lk(mu_);
  if (started_ && wsConn_) return Ok();
  auto window = windowCtx();
  if (!window) return Fail(Error("service not started"));
  auto [connCtx, cancel] = WithCancel(*window);
  auto c = dialWS(connCtx);
  if (!c) {
    cancel();
    syncLogf("ensureWS dial failed: %v", c.error());
    return Fail(c.error());
  }
  wsConn_ = *c;
  wsCancel_ = cancel;
  started_ = true;
  tasks_.Go([this, connCtx, cancel, conn = *c](const Context&) { readLoop(connCtx, cancel, conn); });
  syncLogf("ensureWS connected");
  return Ok();
}

// ------------------------------------------------------------ read loop

void Service::readLoop(const Context& connCtx, const CancelFunc& cancel, std::shared_ptr<ws::Conn> conn) {
  const LinkTimings& t = opts_.timings;
  conn->SetReadLimit(t.readLimit);
  conn->SetReadDeadline(SteadyClock::now() + t.readWait);
  conn->SetPongHandler([conn = conn.get(), wait = t.readWait](std::string_view) {
    conn->SetReadDeadline(SteadyClock::now() + wait);
  });
  tasks_.Go([this, connCtx, conn](const Context&) {
    while (!connCtx.WaitFor(opts_.timings.pingEvery)) (void)writeWSControl(conn, "ping", opts_.timings.pingWrite);
  });
  for (;;) {
    auto m = conn->ReadMessage();
    if (m) {
      syncLogf("ws inbound: %s", summarizeWSInboundMessage(m->data));
      // A frame no handler foresaw ends this connection, never the
      // process: nothing above this task would catch it.
      try {
        handleWSMessage(m->data);
        continue;
      } catch (const std::exception& e) {
        m = Fail(Sprintf("handle ws message: %s", e.what()));
      }
    }
    syncLogf("readLoop error: %v", m.error());
    syncWSError(m.error());
    {
      std::lock_guard lk(mu_);
      if (wsConn_ == conn) wsConn_.reset();
      started_ = false;
    }
    cancel();
    conn->Close();
    scheduleReconnect("readLoop ended");
    return;
  }
}

void Service::syncWSError(const Error& err) {
  if (!windowCtx()) return;
  json::Value v = json::Value::object();
  v["error"] = err.message();
  emit("filesync:ws:error", json::Marshal(v));
}

// ------------------------------------------------------------ reconnect

void Service::scheduleReconnect(std::string_view reason) {
  std::unique_lock lk(mu_);
  auto window = windowCtx();
  if (!window || window->Done() || reconnecting_) return;
  reconnecting_ = true;
  lk.unlock();
  syncLogf("schedule reconnect: %s", TrimSpace(reason));
  ++reconnectLoops_;
  // The loop ends with the window, or with the service.
  if (!tasks_.Go([this, w = *window](const Context& group) {
        auto [both, cancel] = WithCancel(w);
        auto reg = group.OnDone([cancel] { cancel(); });
        reconnectLoop(both);
      }))
    finishReconnect();
}

void Service::reconnectLoop(const Context& window) {
  const auto& waits = opts_.timings.reconnect;
  for (size_t attempt = 0;; ++attempt) {
    const Duration d = waits.empty() ? Duration::zero() : waits[std::min(attempt, waits.size() - 1)];
    if (!clock().Sleep(window, d)) break;
    if (ensureWS()) {
      syncLogf("reconnect succeeded");
      break;
    }
  }
  finishReconnect();
}

void Service::finishReconnect() {
  std::lock_guard lk(mu_);
  reconnecting_ = false;
}

// ------------------------------------------------------------ writes

Status Service::writeWSMessage(const std::shared_ptr<ws::Conn>& c, std::string_view bytes) {
  if (!c) return Fail(Error("ws not connected"));
  std::lock_guard lk(wsWriteMu_);
  c->SetWriteDeadline(SteadyClock::now() + opts_.timings.write);
  Status st = c->WriteText(bytes);
  c->SetWriteDeadline(std::nullopt);
  return st;
}

Status Service::writeWSControl(const std::shared_ptr<ws::Conn>& c, std::string_view payload, Duration limit) {
  if (!c) return Fail(Error("ws not connected"));
  std::lock_guard lk(wsWriteMu_);
  c->SetWriteDeadline(SteadyClock::now() + limit);
  Status st = c->WritePing(payload);
  c->SetWriteDeadline(std::nullopt);
  return st;
}

Status Service::sendWS(std::string_view type, std::string_view requestID, std::int64_t target,
                       std::string dataJSON) {
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = wsConn_;
  }
  if (!c) return Fail(Error("ws not connected"));
  wsOutbound m{std::string(type), std::string(requestID), target, json::Raw{std::move(dataJSON)}};
  const std::string bytes = json::Marshal(m);
  syncLogf("ws outbound: %s", summarizeWSOutboundMessage(m, bytes.size()));
  if (auto st = writeWSMessage(c, bytes); !st) {
    syncWSError(st.error());
    // A write that timed out leaves a frame half sent: the link is no
    // longer usable, and its read loop is what replaces it.
    c->Close();
    scheduleReconnect("write failed");
    return st;
  }
  return Ok();
}

// ------------------------------------------------------------ waiters

void Service::registerMetaWait(const std::string& id, pendingReply<metaResponseResult> w) {
  std::lock_guard lk(mu_);
  metaWait[TrimSpace(id)] = std::move(w);
}

void Service::registerFilesWait(const std::string& id, pendingReply<filesResponseResult> w) {
  std::lock_guard lk(mu_);
  filesWait[TrimSpace(id)] = std::move(w);
}

void Service::registerChannelWait(const std::string& key, std::shared_ptr<Mailbox<channelCreatedEvent>> ch) {
  std::lock_guard lk(mu_);
  channelWait[TrimSpace(key)] = std::move(ch);
}

void Service::deleteMetaWait(std::string_view id) {
  std::lock_guard lk(mu_);
  metaWait.erase(TrimSpace(id));
  metaChunks.erase(TrimSpace(id));
}

void Service::deleteFilesWait(std::string_view id) {
  std::lock_guard lk(mu_);
  filesWait.erase(TrimSpace(id));
}

void Service::deleteChannelWait(std::string_view key) {
  std::lock_guard lk(mu_);
  channelWait.erase(TrimSpace(key));
}

void Service::deliverChannelCreated(const channelCreatedEvent& ev) {
  const std::string key = channelWaitKey(ev.sender_user_id, ev.receiver_user_id, ev.build_uuid);
  // Only the receive of that very build takes the channel: two syncs with
  // the same host may wait at once, and one must not take (and cancel)
  // the other's channel.
  std::lock_guard lk(mu_);
  if (auto it = channelWait.find(key); it != channelWait.end()) it->second->TryPut(ev);
}

// ------------------------------------------------------------ status

std::string normalizeUIStatus(std::string_view status) {
  const std::string s = ToLower(TrimSpace(status));
  // The stream reports "waiting" itself once the relay paired both sides:
  // no failure, and no terminal status that would clear the page's view.
  if (s == "ready" || s == "pending_sender" || s == "waiting_receiver" || s == "waiting") return "waiting";
  if (s == "connecting" || s == "transferring" || s == "completed") return s;
  return "failed";
}

std::string mapChannelStatus(std::string_view frameType) {
  const std::string t = TrimSpace(frameType);
  if (t == "channel_created" || t == "channel_joined") return "connecting";
  if (t == "channel_progress") return "transferring";
  if (t == "channel_completed") return "completed";
  if (t == "channel_failed" || t == "channel_cancelled" || t == "channel_disconnected") return "failed";
  return "waiting";
}

bool isTerminalChannelStatus(std::string_view status) {
  const std::string s = ToLower(TrimSpace(status));
  return s == "failed" || s == "disconnected" || s == "cancelled" || s == "completed";
}

void Service::emitStatus(std::string_view status, json::Value details) {
  if (!details.is_object()) details = json::Value::object();
  details["status"] = std::string(status);
  const std::uint64_t seq = ++statusSeq_;
  syncLogf("status: %s data=%v", status, json::Marshal(details));
  emit("filesync:status", json::Marshal(details));
  if (!isTerminalChannelStatus(status)) return;
  auto window = windowCtx();
  tasks_.Go([this, seq, window](const Context& group) {
    if (!clock().Sleep(group, opts_.timings.statusClear)) return;
    const bool clear = statusSeq_.load() == seq && windowCtx().has_value();
    if (clear) emit("filesync:status", "null");
    if (opts_.onStatusClearCheck) opts_.onStatusClearCheck(clear);
  });
}

json::Value decodeAny(std::string_view raw) {
  if (raw.empty()) return nullptr;
  // Our codec, not the library's parser: a peer's bytes that are not
  // UTF-8 become U+FFFD, as Go decodes them, rather than a refusal.
  json::Value v;
  if (json::Unmarshal(raw, v)) return v;
  return TrimSpace(raw);
}

// ------------------------------------------------------------ trace summaries

namespace {

template <class T>
T decodeQuiet(std::string_view raw) {
  T v{};
  if (!raw.empty()) (void)json::Unmarshal(raw, v);
  return v;
}

std::string dataSummary(std::string_view type, std::string_view data) {
  const std::string t = TrimSpace(type);
  if (t == "meta_request") {
    auto d = decodeQuiet<metaRequestData>(data);
    return Sprintf(" buildUuid=%q fingerprintLen=%d", TrimSpace(d.build_uuid), TrimSpace(d.fingerprint).size());
  }
  if (t == "files_request") {
    auto d = decodeQuiet<filesRequestData>(data);
    return Sprintf(" buildUuid=%q files=%d", TrimSpace(d.build_uuid), d.files.size());
  }
  if (t == "files_response") {
    auto d = decodeQuiet<filesResponseData>(data);
    return Sprintf(" allow=%v files=%d", d.allow, d.files.size());
  }
  if (t == "meta_response") {
    auto d = decodeQuiet<metaResponseData>(data);
    return Sprintf(" allow=%v compression=%q payloadLen=%d chunk=%d/%d", d.allow, TrimSpace(d.compression),
                   d.payload.size(), d.chunk_index + 1, std::max<std::int64_t>(d.chunk_count, 1));
  }
  return {};
}

}  // namespace

std::string summarizeWSOutboundMessage(const wsOutbound& m, size_t bytes) {
  return Sprintf("type=%q requestId=%q targetUserId=%d bytes=%d", TrimSpace(m.type), TrimSpace(m.request_id),
                 m.target_user_id, bytes) +
         dataSummary(m.type, m.data.bytes);
}

std::string summarizeWSInboundMessage(std::string_view raw) {
  genericWSMessage m;
  if (auto st = json::Unmarshal(raw, m); !st) return Sprintf("bytes=%d decodeErr=%v", raw.size(), st.error());
  return Sprintf("type=%q requestId=%q fromUserId=%d targetUserId=%d bytes=%d", TrimSpace(m.type),
                 TrimSpace(m.request_id), senderOf(m), m.target_user_id, raw.size()) +
         dataSummary(m.type, m.data.bytes);
}

std::string netJoinHostPort(std::string_view hostIn, std::int64_t port) {
  std::string host = TrimSpace(hostIn);
  // An IPv6 address must be bracketed, or its colons swallow the port.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace kx::server::filesync
