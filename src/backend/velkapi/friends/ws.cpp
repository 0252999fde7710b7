#include "backend/velkapi/friends/ws.h"

#include <algorithm>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::velkapi::friends {

using namespace std::chrono_literals;

WSOptions applyDefaults(WSOptions o) {
  if (o.ReconnectMin <= Duration::zero()) o.ReconnectMin = 500ms;
  if (o.ReconnectMax <= Duration::zero()) o.ReconnectMax = 10s;
  if (o.PingInterval <= Duration::zero()) o.PingInterval = 25s;
  if (o.PongWait <= Duration::zero()) o.PongWait = 60s;
  if (o.ReadLimit <= 0) o.ReadLimit = 1 << 20;
  return o;
}

namespace {

Duration growBackoff(Duration d, Duration max) {
  if (d <= Duration::zero()) return max;
  return std::min(d * 2, max);
}

// A key whose value is a secret, in whatever letter case a sender wrote
// it: every kind of token (token, access_token, refreshToken, ...),
// passwords, credentials and HTTP authorisation.
bool secretKey(std::string_view key) {
  const std::string k = strings::ToLower(key);
  return k.ends_with("token") || k == "secret_message" || k == "password" || k == "credential" ||
         k == "authorization" || k == "cookie" || k == "set-cookie";
}

// A bearer credential inside a text (a server echoing the request's
// headers, say) loses its value. The word is matched on the text's own
// bytes: a lower-cased copy may be longer or shorter than the text (İ, ẞ
// and a broken byte change length), and its offsets would mask the wrong
// bytes here.
void redactBearer(std::string& text) {
  constexpr std::string_view kWord = "bearer ";
  if (text.size() < kWord.size()) return;
  for (size_t at = text.size() - kWord.size() + 1; at-- > 0;) {
    if (!strings::ASCIIEqualFold(std::string_view(text).substr(at, kWord.size()), kWord)) continue;
    size_t from = at + kWord.size();
    while (from < text.size() && text[from] == ' ') ++from;
    size_t to = from;
    while (to < text.size() && text[to] != ' ' && text[to] != '"' && text[to] != ',') ++to;
    if (to > from) text.replace(from, to - from, "<redacted>");
  }
}

// Secrets never reach the trace, at whatever depth a sender or the server
// put them.
void redact(json::Value& v) {
  if (v.is_string()) {
    redactBearer(v.get_ref<std::string&>());
    return;
  }
  if (v.is_array()) {
    for (auto& e : v) redact(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (secretKey(k)) it.value() = "<redacted>";
    else if (strings::EqualFold(k, "sdp")) it.value() = "<sdp>";
    else if (strings::EqualFold(k, "candidate")) it.value() = "<candidate>";
    else redact(it.value());
  }
}

std::string traceValueString(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return strings::TrimSpace(v->get<std::string>());
  return strings::TrimSpace(json::Marshal(*v));
}

}  // namespace

std::string summarizeSharedWSPayload(std::string_view frame) {
  json::Value v;
  try {
    v = json::Value::parse(frame);
  } catch (const std::exception&) {
    return Sprintf("raw_len=%d", frame.size());
  }
  if (!v.is_object()) return Sprintf("raw_len=%d", frame.size());
  redact(v);
  auto it = v.find("type");
  return Sprintf("type=%s json=%s", traceValueString(it == v.end() ? nullptr : &*it), json::Marshal(v));
}

// ------------------------------------------------------------ endpoint and bearer

Result<std::string> velkAPIBaseURL() {
  std::string base = strings::TrimSpace(config::GetEndpoint());
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail(Error("velkapi base url is empty"));
  return base;
}

Result<BearerSession> loadBearerSession() {
  auto s = auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  BearerSession bs{std::move(*s), {}};
  bs.bearer = strings::TrimSpace(bs.session.LauncherToken);
  if (bs.bearer.empty()) bs.bearer = strings::TrimSpace(bs.session.AccessToken);
  if (bs.bearer.empty()) return Fail(Error("empty launcher bearer token (not authorized)"));
  return bs;
}

Result<std::string> refreshLauncherToken(auth::Session* session, std::string_view base) {
  if (!session) return Fail(Error("nil session"));
  std::string rejected = strings::TrimSpace(session->LauncherToken);
  if (rejected.empty()) rejected = strings::TrimSpace(session->AccessToken);
  std::string token = KX_TRY(auth::microsoft::RenewLauncherToken(Context::Background(), base, rejected));
  session->LauncherToken = token;
  session->LauncherAccessToken = token;
  return token;
}

Result<std::string> makeWSURL(std::string_view base, std::string_view path) {
  const std::string b = strings::TrimSpace(base);
  auto u = http::ParseURL(b);
  if (!u) {
    auto again = http::ParseURL("https://" + b);
    if (!again) return Fail(Errorf("parse base url: %w", u.error()));
    u = std::move(again);
  }
  u->scheme = strings::ToLower(strings::TrimSpace(u->scheme)) == "http" ? "ws" : "wss";
  std::string p = strings::TrimSpace(u->path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  u->path = p + std::string(path);
  u->raw_path.clear();
  u->raw_query.clear();
  u->fragment.clear();
  return u->String();
}

// ------------------------------------------------------------ manager

sharedWSManager::sharedWSManager(SharedWSTimings t, DayTrace* trace)
    : timings_(t), trace_(trace ? trace : &SharedDayTrace("p2p-trace-")) {}

sharedWSManager::~sharedWSManager() { Stop(); }

void sharedWSManager::Stop() { tasks_.Stop(); }

void sharedWSManager::trace(std::string_view message) {
  std::string line(message);
  {
    std::lock_guard lk(traceSecretsMu_);
    for (const auto& s : traceSecrets_)
      for (size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + 10)) line.replace(at, s.size(), "<redacted>");
  }
  trace_->Write("ws_shared_" + line);
}

std::string sharedWSManager::subscribe(WSCallbacks cb) {
  std::string id = Sprintf("sub-%d", ++subSeq_);
  bool up;
  {
    std::lock_guard lk(mu_);
    up = connected_;
    subs_[id] = cb;
  }
  if (up && cb.OnConnect) cb.OnConnect();
  return id;
}

namespace {
// Whether this thread is running subscriber callbacks: one that
// unsubscribes from inside a callback cannot wait for itself.
thread_local int tlDispatching = 0;

struct Dispatching {
  std::shared_lock<std::shared_mutex> lk;
  explicit Dispatching(std::shared_mutex& mu) : lk(mu) { ++tlDispatching; }
  ~Dispatching() { --tlDispatching; }
};
}  // namespace

void sharedWSManager::unsubscribe(const std::string& id) {
  if (strings::TrimSpaceView(id).empty()) return;
  {
    std::lock_guard lk(mu_);
    subs_.erase(id);
  }
  if (tlDispatching == 0) std::unique_lock wait(dispatchMu_);
}

std::function<void()> sharedWSManager::RegisterSharedCallbacks(WSOptions opts, WSCallbacks cb) {
  std::string id = subscribe(std::move(cb));
  ensure(opts);
  return [this, id] { unsubscribe(id); };
}

Status sharedWSManager::ListenWithOptions(const Context& ctx, WSOptions opts, WSCallbacks cb) {
  std::string id = subscribe(std::move(cb));
  ensure(opts);
  ctx.Wait();
  unsubscribe(id);
  return Ok();
}

void sharedWSManager::ensure(WSOptions opts) {
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
  }
  if (this == &sharedManager()) {
    std::call_once(connWatch_, [this] {
      connectivity::Subscribe([this](const connectivity::Status& s) { connectivityChanged(s.Online); });
    });
  }
  tasks_.Go([this, o = applyDefaults(opts)](const Context& ctx) { loop(ctx, o); });
}

void sharedWSManager::connectivityChanged(bool online) {
  bool kick;
  {
    std::lock_guard lk(mu_);
    kick = online && !lastOnline_;
    lastOnline_ = online;
  }
  if (kick) kickReconnect();
}

Status sharedWSManager::SendFrame(const Context& ctx, std::string frame) {
  ensure({});
  trace("send_enqueue " + summarizeSharedWSPayload(frame));
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  });
  std::unique_lock lk(qmu_);
  const bool room = qcv_.wait_for(lk, timings_.sendTimeout,
                                  [&] { return sendCh_.size() < timings_.queueCapacity || ctx.Done(); });
  if (sendCh_.size() < timings_.queueCapacity) {
    sendCh_.push_back(std::move(frame));
    qcv_.notify_all();
    return Ok();
  }
  if (room && ctx.Done()) return Fail(*ctx.Err());
  return Fail(Error("velkapi ws send timeout"));
}

void sharedWSManager::ReconnectShared() { kickReconnect(); }

void sharedWSManager::kickReconnect() {
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  if (!c) return;
  trace("kick_reconnect");
  c->Close();
}

std::vector<WSCallbacks> sharedWSManager::callbacks() {
  std::lock_guard lk(mu_);
  std::vector<WSCallbacks> out;
  out.reserve(subs_.size());
  for (auto& [id, cb] : subs_) out.push_back(cb);
  return out;
}

void sharedWSManager::emitConnect() {
  {
    std::lock_guard lk(mu_);
    connected_ = true;
  }
  {
    Dispatching d(dispatchMu_);
    for (auto& cb : callbacks())
      if (cb.OnConnect) cb.OnConnect();
  }
  trace("connected");
}

void sharedWSManager::emitDisconnect() {
  {
    std::lock_guard lk(mu_);
    connected_ = false;
  }
  {
    Dispatching d(dispatchMu_);
    for (auto& cb : callbacks())
      if (cb.OnDisconnect) cb.OnDisconnect();
  }
  trace("disconnected");
}

void sharedWSManager::emitError(const Error& err) {
  {
    Dispatching d(dispatchMu_);
    for (auto& cb : callbacks())
      if (cb.OnError) cb.OnError(err);
  }
  trace("error " + err.message());
}

void sharedWSManager::emitMessage(const std::string& frame) {
  trace("recv " + summarizeSharedWSPayload(frame));
  Dispatching d(dispatchMu_);
  for (auto& cb : callbacks()) {
    // Each subscriber gets its own decoding.
    WSMessage m;
    if (auto st = json::Unmarshal(frame, m); !st) {
      if (cb.OnError) cb.OnError(Errorf("ws decode json: %w", st.error()));
      continue;
    }
    m.Raw = frame;
    m.Type = strings::TrimSpace(m.Type);
    if (cb.OnHello && strings::EqualFold(m.Type, "hello")) cb.OnHello(m.TS);
    if (cb.OnEvent) cb.OnEvent(m);
  }
}

Result<std::shared_ptr<ws::Conn>> sharedWSManager::dialVelkAPIWS(const Context& ctx) {
  const std::string base = KX_TRY(velkAPIBaseURL());
  BearerSession bs = KX_TRY(loadBearerSession());
  std::string bearer = bs.bearer;
  if (strings::TrimSpaceView(bs.session.LauncherToken).empty() &&
      !strings::TrimSpaceView(bs.session.RefreshToken).empty()) {
    if (auto t = refreshLauncherToken(&bs.session, base); t && !t->empty()) bearer = *t;
  }
  {
    std::vector<std::string> secrets;
    for (const std::string* t : {&bearer, &bs.session.AccessToken, &bs.session.LauncherToken, &bs.session.RefreshToken,
                                 &bs.session.LauncherAccessToken, &bs.session.LauncherRefreshToken})
      if (std::string v = strings::TrimSpace(*t); v.size() >= 8 && std::ranges::find(secrets, v) == secrets.end())
        secrets.push_back(std::move(v));
    std::lock_guard lk(traceSecretsMu_);
    traceSecrets_ = std::move(secrets);
  }
  const std::string url = KX_TRY(makeWSURL(base, "/api/ws"));
  auto dial = [&](const std::string& token) {
    ws::DialOptions o;
    o.handshakeTimeout = timings_.handshakeTimeout;
    o.headers = {{"Authorization", "Bearer " + strings::TrimSpace(token)},
                 {"X-Device-Id", deviceid::Get()},
                 {"X-Client-Kind", "launcher"}};
    return ws::Dial(ctx, url, o);
  };
  auto conn = dial(bearer);
  if (conn) return conn;
  const auto* hs = As<ws::HandshakeError>(conn.error());
  if (hs && (hs->status == 401 || hs->status == 403) && !strings::TrimSpaceView(bs.session.RefreshToken).empty()) {
    if (auto t = refreshLauncherToken(&bs.session, base)) return dial(*t);
  }
  return conn;
}

Status sharedWSManager::runConn(const Context& ctx, const std::shared_ptr<ws::Conn>& conn, const WSOptions& opts) {
  if (!conn) return Fail(Error("nil ws conn"));
  conn->SetReadLimit(static_cast<std::uint64_t>(opts.ReadLimit));
  conn->SetReadDeadline(SteadyClock::now() + opts.PongWait);
  conn->SetPongHandler([conn = conn.get(), wait = opts.PongWait](std::string_view) {
    conn->SetReadDeadline(SteadyClock::now() + wait);
  });

  ScopedContext run(ctx);
  // The pinger and the writer share the connection's one writer slot.
  auto writeMu = std::make_shared<std::mutex>();
  TaskGroup helpers(run.ctx());
  helpers.Go([this, conn, writeMu, opts](const Context& c) {
    while (!c.WaitFor(opts.PingInterval)) {
      std::lock_guard lk(*writeMu);
      conn->SetWriteDeadline(SteadyClock::now() + timings_.pingWriteTimeout);
      (void)conn->WritePing("ping");
    }
  });
  helpers.Go([this, conn, writeMu](const Context& c) {
    auto reg = c.OnDone([this] {
      std::lock_guard lk(qmu_);
      qcv_.notify_all();
    });
    for (;;) {
      std::string frame;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return !sendCh_.empty() || c.Done(); });
        if (sendCh_.empty()) return;
        frame = std::move(sendCh_.front());
        sendCh_.pop_front();
        qcv_.notify_all();
      }
      std::lock_guard lk(*writeMu);
      conn->SetWriteDeadline(SteadyClock::now() + timings_.writeTimeout);
      trace("send_write " + summarizeSharedWSPayload(frame));
      if (auto st = conn->WriteText(frame); !st) {
        emitError(st.error());
        conn->Close();
        return;
      }
    }
  });

  Status result = Ok();
  for (;;) {
    auto m = conn->ReadMessage();
    if (!m) {
      result = Fail(m.error());
      break;
    }
    emitMessage(m->data);
  }
  run.Cancel();
  helpers.Stop();
  return result;
}

void sharedWSManager::loop(const Context& ctx, WSOptions opts) {
  Duration delay = opts.ReconnectMin;
  while (!ctx.Done()) {
    auto conn = dialVelkAPIWS(ctx);
    if (!conn) {
      if (ctx.Done()) return;
      emitError(conn.error());
      if (!ctx.Sleep(delay)) return;
      delay = growBackoff(delay, opts.ReconnectMax);
      continue;
    }
    delay = opts.ReconnectMin;
    {
      std::lock_guard lk(mu_);
      conn_ = *conn;
    }
    // A loop being torn down ends its connection too.
    auto reg = ctx.OnDone([c = *conn] { c->Close(); });
    emitConnect();
    Status st = runConn(ctx, *conn, opts);
    (*conn)->Close();
    {
      std::lock_guard lk(mu_);
      conn_.reset();
    }
    emitDisconnect();
    if (!st) emitError(st.error());
    if (!ctx.Sleep(delay)) return;
    delay = growBackoff(delay, opts.ReconnectMax);
  }
}

sharedWSManager& sharedManager() {
  static sharedWSManager& m = *new sharedWSManager();  // lives for the process, as its loop does
  return m;
}

void StopShared() { sharedManager().Stop(); }

std::function<void()> RegisterSharedCallbacks(WSOptions opts, WSCallbacks cb) {
  return sharedManager().RegisterSharedCallbacks(opts, std::move(cb));
}
Status ListenWithOptions(const Context& ctx, WSOptions opts, WSCallbacks cb) {
  return sharedManager().ListenWithOptions(ctx, opts, std::move(cb));
}
void ReconnectShared() { sharedManager().ReconnectShared(); }

}  // namespace kx::velkapi::friends
