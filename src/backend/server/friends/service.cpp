/*
 * Runs one window's friend operations and its listener on the API WebSocket. Each operation is a
 * direct call made through within, on a short-lived context that has nothing to do with the
 * window's. A listener needs Startup first: WSStart waits for it, registers an id and a cancel
 * function, then runs listen as a task until WSStop, the destructor or the window context ends it.
 * The maps, flags and waiter count shared by those threads are guarded by mu_, while the emitter
 * has a lock of its own, so sending an event never needs mu_.
 */
#include "backend/server/friends/service.h"

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/downloads/service.h"
#include "backend/velkapi/friends/ws.h"
#include "core/strings.h"

namespace kx::server::friends {

namespace {

// A string member with text other than blanks.
bool hasText(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  // The type check has to come before get_ref, which throws when the value is not a string.
  return it != obj.end() && it->is_string() && !strings::TrimSpaceView(it->get_ref<const std::string&>()).empty();
}

// Returns a copy, with a missing key, null, array or scalar all becoming an empty object, so
// callers need just the one empty() test.
json::Value objectOr(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : json::Value::object();
}

// Runs one friend operation under its own limit.
template <class F>
auto within(const Timings& t, F&& op) {
  // Rooted in Background and not in ctx_, so operations work before Startup and outlive a closing
  // window context. The limit covers the whole of op, and the context ends as op returns, so op
  // must not hand out anything that still needs it.
  ScopedContext ctx(Context::Background(), t.call);
  return op(ctx.ctx());
}

Result<json::Value> anyReply(Result<std::string> raw) {
  if (!raw) return Fail(std::move(raw).error());
  return decodeJSONAny(*raw);
}

}  // namespace

// Parsing runs with exceptions off, so bad input comes back as a discarded value and falls through
// to plain text. For example, 12 becomes a number, while " busy " is not JSON and becomes the
// string "busy". Text of blanks alone gives an empty string, not null.
json::Value decodeJSONAny(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = json::Value::parse(raw, nullptr, false);
  if (!v.is_discarded()) return v;
  return strings::TrimSpace(raw);
}

json::Value normalizeWSData(std::string_view raw) {
  json::Value obj = decodeJSONAny(raw);
  // Plain text, arrays and null pass through untouched, since find by key below makes sense for
  // objects alone.
  if (!obj.is_object()) return obj;
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string() ||
      strings::TrimSpaceView(type->get_ref<const std::string&>()) != "friend_playin_updated")
    return obj;
  json::Value payload = objectOr(obj, "data");
  const json::Value event = objectOr(obj, "event");
  // Some servers put the friend's fields only under "event"; the page
  // reads "data".
  if (payload.empty() && !event.empty()) payload = event;
  // With nothing under "data" or "event" the frame goes on as it came, without gaining an empty
  // "data".
  if (payload.empty()) return obj;
  for (const char* key : {"login", "avatar"}) {
    // Fills gaps and never overwrites: with data {"login":"ann","avatar":" "} and event
    // {"login":"bob","avatar":"a.png"}, the login stays "ann" and the avatar becomes "a.png". The
    // hasText test on event also guards event[key], because indexing a const object by an absent
    // key is undefined.
    if (!hasText(payload, key) && hasText(event, key))
      payload[key] = strings::TrimSpace(event[key].get_ref<const std::string&>());
  }
  obj["data"] = std::move(payload);
  return obj;
}

std::string newID() { return downloads::newJobID("ws-"); }

Service::Service(ServiceOptions opts) : timings_(opts.timings), ws_(opts.ws), emit_(std::move(opts.emit)) {}

Service::~Service() {
  std::map<std::string, CancelFunc> jobs;
  {
    std::lock_guard lk(mu_);
    // Once the map is emptied here, a WSStop that comes later finds no job and returns false, so
    // each cancel function is taken by one side.
    jobs.swap(jobs_);
    activeID_.clear();
    closing_ = true;
  }
  startedCv_.notify_all();
  {
    // A start still waiting for the window must be out before the members go.
    std::unique_lock lk(mu_);
    startedCv_.wait(lk, [&] { return startWaiters_ == 0; });
  }
  // Runs without mu_, because every listener takes that lock on its way out and Stop has to see
  // them finish.
  for (auto& [id, cancel] : jobs) cancel();
  tasks_.Stop();
}

void Service::SetEmitter(EmitFn emit) {
  // An emit that has already copied the old emitter may still call it after this returns.
  std::lock_guard lk(emitMu_);
  emit_ = std::move(emit);
}

void Service::Startup(const Context& ctx) {
  {
    // The context and the flag change under one lock, so a start that wakes on started_ sees the
    // new ctx_. A second call affects later listeners; a running one keeps the context it was
    // derived from.
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    started_ = true;
  }
  startedCv_.notify_all();
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void Service::emit(const std::string& event, const json::Value& payload) {
  EmitFn fn;
  {
    std::lock_guard lk(emitMu_);
    // Copied so that the call happens outside emitMu_: a slow emitter does not block SetEmitter,
    // and one that calls SetEmitter does not deadlock. Without an emitter the event is dropped.
    fn = emit_;
  }
  if (fn) fn(event, json::Marshal(payload));
}

size_t Service::JobCount() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

// ------------------------------------------------------------ operations

Result<api::SearchResponse> Service::Search(std::string query, std::int64_t limit) {
  return within(timings_, [&](const Context& ctx) { return api::Search(ctx, query, limit); });
}

Result<api::SendRequestResponse> Service::SendRequest(std::int64_t publicID) {
  return within(timings_, [&](const Context& ctx) { return api::SendRequest(ctx, publicID); });
}

Result<json::Value> Service::GetRequests() {
  return within(timings_, [&](const Context& ctx) { return anyReply(api::GetRequestsRaw(ctx)); });
}

Result<api::StatusOnlyResponse> Service::AcceptRequest(std::int64_t requestID) {
  return within(timings_, [&](const Context& ctx) { return api::AcceptRequest(ctx, requestID); });
}

Result<api::StatusOnlyResponse> Service::DeclineRequest(std::int64_t requestID) {
  return within(timings_, [&](const Context& ctx) { return api::DeclineRequest(ctx, requestID); });
}

Result<api::StatusOnlyResponse> Service::CancelRequest(std::int64_t requestID) {
  return within(timings_, [&](const Context& ctx) { return api::CancelRequest(ctx, requestID); });
}

Result<api::InviteGameResponse> Service::InviteGame(std::int64_t friendUserID, std::string sessionID) {
  return within(timings_, [&](const Context& ctx) { return api::InviteGame(ctx, friendUserID, sessionID); });
}

Result<api::GameInviteActionResponse> Service::AcceptGameInvite(std::int64_t hostUserID, std::string sessionID) {
  return within(timings_, [&](const Context& ctx) { return api::AcceptGameInvite(ctx, hostUserID, sessionID); });
}

Result<api::GameInviteActionResponse> Service::DeclineGameInvite(std::int64_t hostUserID, std::string sessionID) {
  return within(timings_, [&](const Context& ctx) { return api::DeclineGameInvite(ctx, hostUserID, sessionID); });
}

Result<json::Value> Service::ListFriends() {
  return within(timings_, [&](const Context& ctx) { return anyReply(api::ListFriendsRaw(ctx)); });
}

void Service::StartAFKReporter(std::function<bool()>) {}

int Service::StartWaiters() const {
  std::lock_guard lk(mu_);
  return startWaiters_;
}

// ------------------------------------------------------------ listeners

Result<std::string> Service::WSStart() {
  std::string id;
  Context listenCtx;
  {
    std::unique_lock lk(mu_);
    // Counted before the wait, which releases mu_, so the destructor can tell that a thread is
    // still using the members.
    ++startWaiters_;
    startedCv_.wait_for(lk, timings_.start, [&] { return started_ || closing_; });
    if (--startWaiters_ == 0 && closing_) startedCv_.notify_all();
    // Tested before started_, since both may be set. Going on here would register a job after the
    // destructor had emptied jobs_, and nobody would cancel it.
    if (closing_) return Fail(Error("service stopped"));
    if (!started_) return Fail(Error("service not started (ctx is nil)"));
    // Repeated starts share one listener and get the same id, so a single WSStop ends it for all
    // of those callers.
    if (!activeID_.empty() && jobs_.contains(activeID_)) return activeID_;
    activeID_.clear();
    id = newID();
    auto [ctx, cancel] = WithCancel(ctx_);
    listenCtx = ctx;
    // Registered before the task starts: a listener that ended at once would otherwise do its
    // clean-up first and leave these entries behind for good.
    jobs_.emplace(id, cancel);
    live_.insert(id);
    activeID_ = id;
  }
  if (!tasks_.Go([this, listenCtx, id](const Context&) { listen(listenCtx, id); })) {
    // Only a service being destroyed refuses tasks.
    std::lock_guard lk(mu_);
    jobs_.erase(id);
    live_.erase(id);
    if (activeID_ == id) activeID_.clear();
    return Fail(Error("service stopped"));
  }
  return id;
}

bool Service::WSStop(std::string id) {
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      // The job leaves jobs_ here, but its id stays in live_ until listen returns. A second stop
      // of the same id therefore answers false at once, even while the first is still waiting.
      cancel = it->second;
      jobs_.erase(it);
    }
    if (activeID_ == id) activeID_.clear();
  }
  if (!cancel) return false;
  (*cancel)();
  // Stopped means silent: the page hears nothing more under this id once
  // the call has answered.
  std::unique_lock lk(mu_);
  // The wait is bounded, and the answer is true even if it runs out. It releases mu_, which listen
  // needs to remove the id.
  liveCv_.wait_for(lk, std::chrono::seconds(10), [&] { return !live_.contains(id); });
  return true;
}

void Service::listen(const Context& ctx, const std::string& id) {
  // The callbacks hold a bare this, which holds good because the destructor waits for the task.
  // They copy id so that each event names the listener it came from.
  api::WSCallbacks cb;
  cb.OnConnect = [this, id] {
    connectivity::ReportKestrovaSuccess();
    emit("velkapi:ws:connected", {{"id", id}});
  };
  cb.OnDisconnect = [this, id] { emit("velkapi:ws:disconnected", {{"id", id}}); };
  cb.OnHello = [this, id](std::int64_t ts) { emit("velkapi:ws:hello", {{"id", id}, {"ts", ts}}); };
  cb.OnEvent = [this, id](const api::WSMessage& m) {
    emit("velkapi:ws:event", {{"id", id}, {"data", normalizeWSData(m.Raw)}});
  };
  cb.OnError = [this, id](const Error& err) {
    connectivity::ReportKestrovaFailure(err);
    emit("velkapi:ws:error", {{"id", id}, {"error", err.message()}});
  };
  // Only the context's end returns here.
  (void)(ws_ ? ws_->ListenWithOptions(ctx, {}, std::move(cb)) : api::ListenWithOptions(ctx, {}, std::move(cb)));
  {
    std::lock_guard lk(mu_);
    jobs_.erase(id);
    live_.erase(id);
    // Compared first because WSStop clears activeID_ before this task ends, so a newer listener
    // may already own it.
    if (activeID_ == id) activeID_.clear();
  }
  liveCv_.notify_all();
}

std::unique_ptr<Service> New(EmitFn emit) { return std::make_unique<Service>(ServiceOptions{.emit = std::move(emit)}); }

}  // namespace kx::server::friends
