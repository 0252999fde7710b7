#include "backend/server/calls/service.h"

#include <sched.h>

#include <algorithm>
#include <shared_mutex>
#include <thread>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/watchsearch/watchsearch.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::calls {

namespace {

std::shared_mutex g_wmMu;
std::shared_ptr<WindowManager> g_wm;

const Error& errNoWindowManager() {
  static const Error e("window manager not available");
  return e;
}

// ---- frames of the shared API WebSocket

struct CallEventData {
  json::Raw payload;
  std::uint64_t actor_user_id = 0;
  std::string device_id;
  std::string event_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = CallEventData;
    return fields(field("payload", &D::payload), field("actor_user_id", &D::actor_user_id),
                  field("device_id", &D::device_id), field("event_id", &D::event_id));
  }
};
struct CallEventFrame {
  std::string type;
  std::optional<CallEventData> data;
  static constexpr auto json_fields() {
    return json::fields(json::field("type", &CallEventFrame::type), json::field("data", &CallEventFrame::data));
  }
};

struct SignalFrame {
  std::string type;
  std::uint64_t from_user_id = 0;
  std::string request_id;
  json::Raw data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = SignalFrame;
    return fields(field("type", &F::type), field("from_user_id", &F::from_user_id),
                  field("request_id", &F::request_id), field("data", &F::data));
  }
};

struct WSErrorData {
  std::string request_id;
  std::string code;
  static constexpr auto json_fields() {
    return json::fields(json::field("request_id", &WSErrorData::request_id), json::field("code", &WSErrorData::code));
  }
};
struct WSErrorFrame {
  std::optional<WSErrorData> data;
  static constexpr auto json_fields() { return json::fields(json::field("data", &WSErrorFrame::data)); }
};

// The frame this side sends.
struct OutSignal {
  std::string type = "call_signal";
  std::string request_id;
  std::uint64_t target_user_id = 0;
  json::Raw data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = OutSignal;
    return fields(field("type", &F::type), field("request_id", &F::request_id),
                  field("target_user_id", &F::target_user_id), field("data", &F::data));
  }
};

// ---- page events

struct WSEvent {
  bool connected = false;
  static constexpr auto json_fields() { return json::fields(json::field("connected", &WSEvent::connected)); }
};
struct SignalEvent {
  std::uint64_t from_user_id = 0;
  json::Raw data;
  static constexpr auto json_fields() {
    return json::fields(json::field("from_user_id", &SignalEvent::from_user_id),
                        json::field("data", &SignalEvent::data));
  }
};
struct SignalErrorEvent {
  std::string request_id;
  std::string code;
  static constexpr auto json_fields() {
    return json::fields(json::field("request_id", &SignalErrorEvent::request_id),
                        json::field("code", &SignalErrorEvent::code));
  }
};

struct WatchRefusal {
  std::string code;
  std::string message;
  bool status = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("code", &WatchRefusal::code), field("message", &WatchRefusal::message),
                  field("status", &WatchRefusal::status));
  }
};
struct WatchFailureBody {
  std::optional<bool> status;
  std::string code;
  std::string message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &WatchFailureBody::status), field("code", &WatchFailureBody::code),
                  field("message", &WatchFailureBody::message));
  }
};

// A payload passes through as a generic decoder sees it: every number a
// double.
void numbersAsDoubles(json::Value& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersAsDoubles(child);
  }
}

std::string callEvent(const CallEventData& d) {
  json::Value obj = json::Value::object();
  if (!d.payload.empty()) {
    json::Value p = json::Value::parse(d.payload.bytes, nullptr, false);
    if (p.is_object()) {
      numbersAsDoubles(p);
      obj = std::move(p);
    }
  }
  obj["actor_user_id"] = d.actor_user_id;
  obj["actor_device_id"] = d.device_id;
  obj["event_id"] = d.event_id;
  return json::Marshal(obj);
}

std::string_view pageEventOf(std::string_view frameType) {
  if (frameType == "call_incoming") return "calls:incoming";
  if (frameType == "call_state") return "calls:state";
  if (frameType == "call_ended") return "calls:ended";
  if (frameType == "call_watch") return "calls:watch";
  return {};
}

// One page operation: its own limit from a fresh background context (the
// window closing does not cancel it), a failure as the page's short text.
template <class F>
auto bounded(Duration limit, F&& call) -> decltype(call(Context())) {
  ScopedContext ctx(Context::Background(), limit);
  auto r = call(ctx.ctx());
  if (!r) return Fail(Error(velkapi::messenger::FriendlyError(r.error())));
  return r;
}

api::Flag flag(bool on) { return on; }

std::int64_t countCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
// Counted once, as the process starts.
const std::int64_t g_startCores = countCores();

}  // namespace

void SetWindowManager(std::shared_ptr<WindowManager> wm) {
  std::unique_lock lk(g_wmMu);
  g_wm = std::move(wm);
}

std::shared_ptr<WindowManager> CurrentWindowManager() {
  std::shared_lock lk(g_wmMu);
  return g_wm;
}

Result<std::string> watchResult(Result<json::Raw> reply) {
  if (reply) return std::move(reply->bytes);
  const std::string& text = reply.error().message();
  const size_t brace = text.find('{');
  if (brace != std::string::npos && brace > 0 && text.substr(0, brace).find(" http ") != std::string::npos) {
    WatchFailureBody body;
    if (json::Unmarshal(std::string_view(text).substr(brace), body) && body.status && !*body.status)
      return json::Marshal(WatchRefusal{body.code, body.message, false});
  }
  return Fail(Error(velkapi::messenger::FriendlyError(reply.error())));
}

// ---------------------------------------------------------------- service

struct Service::Core {
  explicit Core(ServiceOptions o) : opts(std::move(o)) {}

  ServiceOptions opts;
  velkapi::friends::sharedWSManager& ws() const {
    return opts.ws ? *opts.ws : velkapi::friends::sharedManager();
  }
  UplinkCache& uplink() const { return opts.uplink ? *opts.uplink : ProcessUplink(); }
  const Clock& clock() const { return opts.clock ? *opts.clock : SystemClock(); }

  mutable std::mutex mu;
  std::optional<Context> ctx;  // empty until Startup
  WindowEmitFn emitFn;
  bool started = false;
  // Kept, never called: the registration lasts as long as the process.
  std::function<void()> unsub;

  void emit(const std::string& event, std::string payload) {
    std::optional<Context> window;
    WindowEmitFn fn;
    {
      std::lock_guard lk(mu);
      window = ctx;
      fn = emitFn;
    }
    if (window && fn) fn(*window, event, std::move(payload));
  }

  void onConnect() {
    uplink().warmUplinkProbe();
    emit("calls:ws", json::Marshal(WSEvent{true}));
  }
  void onDisconnect() { emit("calls:ws", json::Marshal(WSEvent{false})); }

  void onEvent(const velkapi::friends::WSMessage& m) {
    if (m.Type == "ws_error") {
      WSErrorFrame f;
      if (!json::Unmarshal(m.Raw, f)) return;
      const WSErrorData d = f.data.value_or(WSErrorData{});
      if (d.request_id.size() >= 5 && d.request_id.starts_with("call_"))
        emit("calls:signal_error", json::Marshal(SignalErrorEvent{d.request_id, d.code}));
      return;
    }
    if (m.Type == "call_signal") {
      SignalFrame f;
      if (!json::Unmarshal(m.Raw, f)) return;
      emit("calls:signal", json::Marshal(SignalEvent{f.from_user_id, f.data}));
      return;
    }
    const std::string_view event = pageEventOf(m.Type);
    if (event.empty()) return;
    CallEventFrame f;
    if (!json::Unmarshal(m.Raw, f)) return;
    emit(std::string(event), callEvent(f.data.value_or(CallEventData{})));
  }
};

Service::Service(std::string mode, ServiceOptions opts) : mode_(std::move(mode)) {
  WindowEmitFn emit = opts.emit;
  core_ = std::make_shared<Core>(std::move(opts));
  core_->emitFn = std::move(emit);
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(core_->mu);
  if (!emit) {
    core_->emitFn = nullptr;
    return;
  }
  core_->emitFn = [emit = std::move(emit)](const Context&, const std::string& event, std::string payload) {
    emit(event, std::move(payload));
  };
}

void Service::Startup(const Context& ctx) {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    c.ctx = ctx;
    if (c.started) return;
    c.started = true;
  }
  velkapi::friends::WSCallbacks cb;
  cb.OnConnect = [core = core_] { core->onConnect(); };
  cb.OnDisconnect = [core = core_] { core->onDisconnect(); };
  cb.OnEvent = [core = core_](const velkapi::friends::WSMessage& m) { core->onEvent(m); };
  auto unsub = c.ws().RegisterSharedCallbacks({}, std::move(cb));
  std::lock_guard lk(c.mu);
  c.unsub = std::move(unsub);
}

Context Service::WindowContext() const {
  std::lock_guard lk(core_->mu);
  return core_->ctx.value_or(Context::Background());
}

bool Service::Started() const {
  std::lock_guard lk(core_->mu);
  return core_->started;
}

api::Capability Service::Capability() const { return api::Capability{0, g_startCores, "unknown", false, "linux"}; }

std::string Service::DeviceID() const { return deviceid::Get(); }

Result<api::CallResp> Service::Start(std::uint64_t conversationID, std::uint64_t userID, bool video) {
  api::CreateReq req{conversationID, userID, video, Capability(), ""};
  auto r = bounded(core_->opts.timings.start, [&](const Context& ctx) { return api::Create(ctx, req); });
  if (!r) return r;
  if (auto wm = CurrentWindowManager(); wm && mode_ == "main") {
    if (auto st = wm->OpenCallWindow(r->call.id, std::string(kModeOutgoing)); !st)
      return Fail(Errorf("окно звонка: %w", st.error()));
  }
  return r;
}

Result<api::CallResp> Service::answer(std::string_view windowMode, const std::string& callID, bool video,
                                      bool endCurrent) {
  if (auto wm = CurrentWindowManager(); wm && mode_ == "main") {
    KX_CHECK(wm->OpenCallWindow(callID, std::string(windowMode)));
    api::CallResp opened;
    opened.status = true;
    return opened;
  }
  api::AcceptReq req{endCurrent, Capability(), video};
  return bounded(core_->opts.timings.start, [&](const Context& ctx) {
    return windowMode == kModeJoin ? api::Join(ctx, callID, req) : api::Accept(ctx, callID, req);
  });
}

Result<api::CallResp> Service::Accept(std::string callID, bool video, bool endCurrent) {
  return answer(kModeIncoming, callID, video, endCurrent);
}

Result<api::CallResp> Service::Join(std::string callID, bool video, bool endCurrent) {
  return answer(kModeJoin, callID, video, endCurrent);
}

Status Service::Decline(std::string callID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Decline(ctx, callID); });
}

Status Service::Leave(std::string callID, std::string reason) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Leave(ctx, callID, reason); });
}

Result<api::StatusResp> Service::Heartbeat(std::string callID, std::string transport, bool speaking,
                                           std::string quality, bool audio, bool video, bool screen, bool muted,
                                           bool deafened) {
  api::HeartbeatReq req;
  req.transport = std::move(transport);
  req.speaking = speaking;
  if (!strings::TrimSpace(quality).empty() && json::Valid(quality)) req.quality.bytes = std::move(quality);
  req.audio = flag(audio);
  req.video = flag(video);
  req.screen = flag(screen);
  req.muted = flag(muted);
  req.deafened = flag(deafened);
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Heartbeat(ctx, callID, req); });
}

Status Service::SetMedia(std::string callID, bool audio, bool video, bool screen, bool muted, bool deafened) {
  const api::MediaReq req{flag(audio), flag(video), flag(screen), flag(muted), flag(deafened)};
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Media(ctx, callID, req); });
}

Result<api::CallResp> Service::Get(std::string callID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Get(ctx, callID); });
}

Result<api::ICEResp> Service::ICE(std::string callID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::ICE(ctx, callID); });
}

Result<api::ActiveResp> Service::Active() {
  return bounded(core_->opts.timings.standard, [](const Context& ctx) { return api::Active(ctx); });
}

Result<api::HistoryResp> Service::History(std::uint64_t conversationID, std::int64_t before) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::History(ctx, conversationID, before); });
}

Status Service::Invite(std::string callID, api::List<std::uint64_t> userIDs) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Invite(ctx, callID, userIDs); });
}

Status Service::Kick(std::string callID, std::uint64_t userID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Kick(ctx, callID, userID); });
}

Status Service::RequestTopology(std::string callID, std::string topology, std::string reason) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::RequestTopology(ctx, callID, topology, reason); });
}

Result<std::string> Service::WatchGet(std::string callID) {
  ScopedContext ctx(Context::Background(), core_->opts.timings.quick);
  return watchResult(api::WatchGet(ctx.ctx(), callID));
}

Result<std::string> Service::WatchPost(std::string callID, std::string body) {
  if (body.size() > kMaxWatchBody || !json::Valid(body)) return Fail(Error("bad watch request"));
  ScopedContext ctx(Context::Background(), core_->opts.timings.quick);
  return watchResult(api::WatchPost(ctx.ctx(), callID, json::Raw{std::move(body)}));
}

std::string Service::WatchSearch(std::string provider, std::string query, std::string cursor) {
  ScopedContext ctx(Context::Background(), core_->opts.timings.search);
  return watchsearch::Reply(watchsearch::Search(ctx.ctx(), std::move(provider), std::move(query), std::move(cursor)));
}

std::string Service::WatchRelated(std::string provider, std::string videoID) {
  ScopedContext ctx(Context::Background(), core_->opts.timings.search);
  return watchsearch::Reply(watchsearch::Related(ctx.ctx(), std::move(provider), std::move(videoID)));
}

Status Service::SendSignal(std::uint64_t targetUserID, std::string data) {
  if (targetUserID == 0 || !json::Valid(data)) return Fail(Error("bad signal"));
  OutSignal frame;
  const auto now = core_->clock().Now().time_since_epoch();
  frame.request_id = "call_" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  frame.target_user_id = targetUserID;
  frame.data = KX_TRY(api::compactRaw(json::Raw{std::move(data)}));
  ScopedContext ctx(Context::Background(), core_->opts.timings.quick);
  return core_->ws().SendFrame(ctx.ctx(), json::Marshal(frame));
}

Status Service::OpenCallWindow(std::string callID, std::string mode) {
  auto wm = CurrentWindowManager();
  if (!wm) return Fail(errNoWindowManager());
  return wm->OpenCallWindow(callID, mode);
}

void Service::CloseCallWindow() {
  if (auto wm = CurrentWindowManager()) wm->CloseCallWindow();
}

Status Service::OpenChatWindow(std::uint64_t conversationID) {
  auto wm = CurrentWindowManager();
  if (!wm) return Fail(errNoWindowManager());
  return wm->OpenChatWindow(conversationID);
}

void Service::FocusMain() {
  if (auto wm = CurrentWindowManager()) wm->FocusMain();
}

bool Service::IsCallWindowOpen() {
  auto wm = CurrentWindowManager();
  return wm && wm->IsCallWindowOpen();
}

std::unique_ptr<Service> New(std::string mode, EmitFn emit) {
  auto s = std::make_unique<Service>(std::move(mode));
  if (emit) s->SetEmitter(std::move(emit));
  return s;
}

}  // namespace kx::server::calls
