/*
 * Links the page with the messenger API: socket, connectivity and account hooks become page events
 * and background work, and page calls become API requests with a time limit. The constructor fills
 * absent options and steps, then builds a shared Core; Startup stores the window context and hands
 * that Core to the socket and the monitor. On a connection the cache opens first, then the page is
 * told, then the outbox is flushed. Live frames go to the page before the local store. Core::mu
 * guards the window context, the emitter and the connection flags, and is released before outside
 * code is called.
 */
#include "backend/server/messenger/service.h"

#include <algorithm>

#include "backend/addons/config/dirs.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/service_core.h"
#include "backend/velkapi/auth/microsoft/account_change.h"
#include "backend/velkapi/friends/ws.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/task.h"

namespace kx::server::messenger {

namespace {

// A live frame as the page gets it.
struct LiveFrame {
  std::string type;
  // Kept as raw JSON: onEvent reads only the envelope and hands this same value to the page and to
  // the absorb step.
  json::Raw data;
  std::int64_t ts = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("type", &LiveFrame::type), json::field("data", &LiveFrame::data),
                        json::field("ts", &LiveFrame::ts));
  }
};

// Payload of "messenger:ready": the connection time in whole seconds, taken from the Core's clock.
struct ReadyEvent {
  std::int64_t at = 0;
  static constexpr auto json_fields() { return json::fields(json::field("at", &ReadyEvent::at)); }
};

// Only these two totals of the API's unread answer reach the page as an event.
struct UnreadEvent {
  std::int64_t unread = 0;
  std::int64_t conversations = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("unread", &UnreadEvent::unread),
                        json::field("conversations", &UnreadEvent::conversations));
  }
};

// The shared socket also carries frames for others. "msg_" is a prefix test, "ws_kick" must match
// exactly.
bool isMessengerFrame(std::string_view type) { return type.starts_with("msg_") || type == "ws_kick"; }

// One page operation: its own limit from a fresh background context (the
// page going away does not cancel it), a failure as the page's short text.
template <class F>
auto bounded(Duration limit, F&& call) -> decltype(call(Context())) {
  // The call runs to its end inside this scope, so the page operations may capture their
  // parameters by reference. Storing the call or running it later would leave those references
  // dangling.
  ScopedContext ctx(Context::Background(), limit);
  auto r = call(ctx.ctx());
  // Only the text goes on. Code that has to tell kinds of errors apart must look at the API's own
  // error before it passes through here.
  if (!r) return Fail(Error(api::FriendlyError(r.error())));
  return r;
}

// For API calls that answer with a body where the page needs only success or failure; the error is
// moved through unchanged.
template <class T>
Status dropReply(Result<T> r) {
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

// "=" is left out on purpose: padding that decodeStd has not cut off then counts as an illegal
// character.
bool isStdBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Go's std base64 alphabet, with "=" padding or without. Line breaks are
// skipped, as Go's decoder does; the checks are Go's, the bits are the
// codec's.
Result<std::string> decodeStd(std::string_view in, bool padded) {
  // Byte positions in the errors below refer to this copy, so removed line breaks do not count.
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  size_t n = s.size();
  // The whole text must come in groups of four, and at most two "=" are cut. "QQ==" leaves n = 2.
  // "Q===" also leaves 2, but its remaining "=" at index 1 fails the alphabet check. A text of 6
  // characters is refused at byte 4, where the incomplete group starts.
  if (padded) {
    if (n % 4 != 0) return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int>(n - n % 4)));
    for (int pad = 0; pad < 2 && n > 0 && s[n - 1] == '='; ++pad) --n;
  }
  for (size_t i = 0; i < n; ++i)
    if (!isStdBase64Char(s[i])) return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int>(i)));
  // A lone sextet in the last group cannot end a byte.
  if (n % 4 == 1) return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int>(n)));
  json::Bytes out;
  // The codec gets the text without padding, already checked for alphabet and length, so a failure
  // here means that the checks above and the codec disagree, not that the input was bad.
  KX_CHECK(json::detail::decodeBase64(std::string_view(s).substr(0, n), out));
  return std::string(out.begin(), out.end());
}

}  // namespace

// Exact, case-sensitive comparison: "photos" matches, "Photos" does not.
bool isMediaCategory(std::string_view category) {
  return std::find(kMediaCategories.begin(), kMediaCategories.end(), category) != kMediaCategories.end();
}

Result<std::string> base64Decode(std::string_view text) {
  // The error of the first pass is discarded. "QQ" fails it on length and decodes to "A" in the
  // second; "Q=" fails both and reports byte 1 from the second.
  if (auto padded = decodeStd(text, true)) return padded;
  return decodeStd(text, false);
}

// Only builds the path and creates nothing; Startup makes the folder.
Result<std::string> defaultMediaDir() {
  auto data = config::DefaultLauncherDataDir();
  if (!data) return Fail(data.error());
  return JoinPath({*data, "cache", "msgmedia"});
}

// opts.ws is a plain pointer that the Core does not own, so whoever sets it must keep the manager
// alive for as long as the hooks can run. The same holds for opts.monitor below.
velkapi::friends::sharedWSManager& Service::Core::ws() const {
  return opts.ws ? *opts.ws : velkapi::friends::sharedManager();
}

kx::connectivity::Monitor& Service::Core::monitor() const {
  return opts.monitor ? *opts.monitor : kx::connectivity::DefaultMonitor();
}

// An override in opts.uid wins over the cache; with neither, the answer is 0, an unknown account.
std::uint64_t Service::Core::uid() const {
  if (opts.uid) return opts.uid();
  return opts.cache ? opts.cache->currentUID() : 0;
}

// Takes its sources in the same order as uid(). With an override both run the same function; they
// differ only in what they ask of the cache.
std::uint64_t Service::Core::knownUID() const {
  if (opts.uid) return opts.uid();
  return opts.cache ? opts.cache->knownUID() : 0;
}

// The count goes up first, so accountGen has already moved on when the cache starts to handle the
// change.
void Service::Core::accountChanged() {
  ++accountGen;
  if (auto* c = cache()) c->AccountChanged();
}

bool Service::Core::hasWindow() const {
  std::lock_guard lk(mu);
  return ctx.has_value();
}

// Context and emitter are copied under mu and called after it is released, because an emitter may
// come back through IsReady or SetEmitter, which take mu themselves. Before Startup, or without an
// emitter, the event is dropped and not kept for later. An emitter replaced in the meantime can
// still get this one event.
void Service::Core::emit(const std::string& event, std::string payload) {
  std::optional<Context> window;
  WindowEmitFn fn;
  {
    std::lock_guard lk(mu);
    window = ctx;
    fn = emitFn;
  }
  if (window && fn) fn(*window, event, std::move(payload));
}

// The task keeps its own copy of the step, and WaitBackground waits for it through tasks. The
// task's context is not passed on, so a step has to limit its own running time.
void Service::Core::background(const std::function<void()>& step) {
  if (step) tasks.Go([step](const Context&) { step(); });
}

// Before the connection's first frame is read, on the socket's task: the
// cache opens here so that no frame is applied before it.
void Service::Core::onConnect() {
  {
    // Set before "messenger:ready" goes out, so a page that reacts by asking IsReady gets true.
    std::lock_guard lk(mu);
    wsReady = true;
  }
  if (opts.steps.ensureCache) {
    // Runs in line and holds up the socket's task until the store is open. A non-empty answer is
    // the reason the cache is off: it is logged and eviction is skipped, but the ready event and
    // the flush still follow.
    const std::string off = opts.steps.ensureCache();
    if (!off.empty()) log::Printf("мессенджер: локальный кеш выключен (%s)", off);
    else background(opts.steps.evictMedia);
  }
  // The cast cuts fractions off: 1.9 seconds becomes 1.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch());
  emit("messenger:ready", json::Marshal(ReadyEvent{now.count()}));
  // On a task of its own, so sending queued messages does not delay the reading of frames.
  background(opts.steps.flushOutbox);
}

// Updates sent while the socket was down are only in the log: until the
// page's next catch-up has read them, a live frame must not move the
// cursor past them.
void Service::Core::onDisconnect() {
  // Both flags change under one lock, so no holder of mu sees the socket down while the cursor
  // still counts as live.
  std::lock_guard lk(mu);
  wsReady = false;
  cursorLive = false;
}

void Service::Core::onEvent(const velkapi::friends::WSMessage& m) {
  if (!isMessengerFrame(m.Type)) return;
  LiveFrame f;
  // A frame that does not parse is dropped for the page and the store alike.
  if (!json::Unmarshal(m.Raw, f)) return;
  // Written anew from the parsed fields, so the page sees type, data and ts and no other member of
  // the frame.
  emit("messenger:event", json::Marshal(f));
  // Called in line and not through background(), so that frames are absorbed in the order they
  // arrive; separate tasks could overtake one another.
  if (opts.steps.absorbLiveEvent) opts.steps.absorbLiveEvent(f.type, f.data);
}

// Every report of the API being reachable flushes; the outbox lets one
// flush run at a time.
void Service::Core::onConnectivity(const kx::connectivity::Status& st) {
  if (st.Online) background(opts.steps.flushOutbox);
}

Service::Service(ServiceOptions opts) {
  if (!opts.mediaDir) opts.mediaDir = defaultMediaDir;
  // Without a cache both steps stay empty and onConnect skips them. The lambdas share ownership of
  // the cache, and steps given by the caller are left alone.
  if (auto cache = opts.cache) {
    // The account watcher closes the store of an account that went, so a
    // connection only opens what is missing: no profile request while the
    // id is known, and a failed one closes nothing.
    if (!opts.steps.ensureCache) opts.steps.ensureCache = [cache] { return cache->EnsureCache(); };
    if (!opts.steps.evictMedia) opts.steps.evictMedia = [cache] { cache->evictMedia(cache->cacheLimits()); };
  }
  if (!opts.dataDir) opts.dataDir = config::DefaultLauncherDataDir;
  // Copied out before opts is moved into the Core. SetEmitter later replaces emitFn under mu,
  // while opts.emit stays as it was given.
  WindowEmitFn emit = opts.emit;
  core_ = std::make_shared<Core>(std::move(opts));
  core_->emitFn = std::move(emit);
  // The service's own steps; the hooks that call them hold the core.
  Core* c = core_.get();
  // The lambdas are stored inside the Core itself, so they hold a plain pointer: a shared_ptr here
  // would make the Core own itself and never be freed.
  if (!c->opts.steps.flushOutbox) c->opts.steps.flushOutbox = [c] { c->flushOutbox(); };
  if (!c->opts.steps.absorbLiveEvent)
    c->opts.steps.absorbLiveEvent = [c](const std::string& type, const json::Raw& data) {
      c->absorbLiveEvent(type, data);
    };
  c->unwatchAccount = velkapi::auth::microsoft::WatchAccountChanges(
      [weak = std::weak_ptr<Core>(core_)] {
        // The watcher holds the Core weakly, unlike the hooks made in Startup; lock() keeps it
        // alive for the length of one call, and a change reported after it is gone does nothing.
        if (auto core = weak.lock()) core->accountChanged();
      });
}

Service::~Service() {
  // Comes before the cache is closed, so that later account changes are not passed to a closed
  // store.
  if (core_->unwatchAccount) core_->unwatchAccount();
  if (auto* c = LocalCache()) c->Close();
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(core_->mu);
  // An empty function must not be wrapped: the wrapper would be non-empty, pass the test in
  // Core::emit and then call nothing.
  if (!emit) {
    core_->emitFn = nullptr;
    return;
  }
  // The window context is ignored by this wrapper, yet emit still requires one, so events start to
  // flow only after Startup.
  core_->emitFn = [emit = std::move(emit)](const Context&, const std::string& event, std::string payload) {
    emit(event, std::move(payload));
  };
}

void Service::Startup(const Context& ctx) {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    c.ctx = ctx;
    // Tested and set under the same lock as the context, so two calls at once subscribe only once.
    // A later call just swaps the context.
    if (c.started) return;
    c.started = true;
  }
  // The callback runs without mu. If it fails, mediaDir stays unset and the start goes on; the
  // folder's own creation may fail without stopping anything either.
  if (auto dir = c.opts.mediaDir()) {
    (void)MkdirAll(*dir, 0755);
    std::lock_guard lk(c.mu);
    c.mediaDir = *dir;
  }
  velkapi::friends::WSCallbacks cb;
  cb.OnConnect = [core = core_] { core->onConnect(); };
  cb.OnDisconnect = [core = core_] { core->onDisconnect(); };
  cb.OnEvent = [core = core_](const velkapi::friends::WSMessage& m) { core->onEvent(m); };
  // mu must be free here: on a socket that is already connected OnConnect runs inside this call
  // and takes it. The emitter has to be set by then too, or that first "messenger:ready" is lost.
  auto unsub = c.ws().RegisterSharedCallbacks({}, std::move(cb));
  {
    std::lock_guard lk(c.mu);
    c.unsubWS = std::move(unsub);
  }
  c.monitor().Subscribe([core = core_](const kx::connectivity::Status& st) { core->onConnectivity(st); });
}

Context Service::WindowContext() const {
  std::lock_guard lk(core_->mu);
  // Before Startup callers get the background context, which is never cancelled.
  return core_->ctx.value_or(Context::Background());
}

bool Service::IsReady() const {
  std::lock_guard lk(core_->mu);
  return core_->wsReady;
}

std::string Service::DeviceID() const { return deviceid::Get(); }

// The Core keeps ownership; callers must not delete the pointer.
Cache* Service::LocalCache() const { return core_->opts.cache.get(); }

void Service::WaitBackground() { core_->tasks.Wait(); }

// ---------------------------------------------------------------- page operations

Result<api::ConfigResp> Service::GetConfig() {
  return bounded(core_->opts.timings.standard, [](const Context& ctx) { return api::GetConfig(ctx); });
}

Result<api::ConversationsResp> Service::ListConversations(bool archived, std::string cursor, std::int64_t limit) {
  return bounded(core_->opts.timings.list,
                 [&](const Context& ctx) { return api::ListConversations(ctx, archived, cursor, limit); });
}

Result<api::ConversationResp> Service::GetConversation(std::uint64_t id) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::GetConversation(ctx, id); });
}

Result<api::ConversationResp> Service::CreateDirect(std::uint64_t userID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::CreateDirect(ctx, userID); });
}

Result<api::ConversationResp> Service::CreateGroup(std::string title, api::List<std::uint64_t> memberIDs) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::CreateGroup(ctx, title, memberIDs); });
}

Status Service::RenameConversation(std::uint64_t id, std::string title) {
  return dropReply(bounded(core_->opts.timings.standard,
                           [&](const Context& ctx) { return api::UpdateConversation(ctx, id, title); }));
}

Status Service::UpdateMy(std::uint64_t id, std::optional<api::Object> patch) {
  return dropReply(
      bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::UpdateMy(ctx, id, patch); }));
}

Status Service::AddMembers(std::uint64_t id, api::List<std::uint64_t> userIDs) {
  return dropReply(
      bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::AddMembers(ctx, id, userIDs); }));
}

Status Service::RemoveMember(std::uint64_t id, std::uint64_t userID) {
  return dropReply(
      bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::RemoveMember(ctx, id, userID); }));
}

Status Service::SetMemberRole(std::uint64_t id, std::uint64_t userID, std::int64_t role) {
  return dropReply(bounded(core_->opts.timings.standard,
                           [&](const Context& ctx) { return api::SetMemberRole(ctx, id, userID, role); }));
}

Status Service::Leave(std::uint64_t id) {
  return dropReply(bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Leave(ctx, id); }));
}

Result<api::JoinResp> Service::JoinByInvite(std::string code) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::JoinByInvite(ctx, code); });
}

Status Service::Typing(std::uint64_t id, bool typing) {
  // bounded answers with the type of the API call, so calls that already give a Status need no
  // dropReply.
  return bounded(core_->opts.timings.typing, [&](const Context& ctx) { return api::Typing(ctx, id, typing); });
}

Status Service::MarkRead(std::uint64_t id, std::int64_t seq) {
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Read(ctx, id, seq); });
}

Status Service::MarkDelivered(std::uint64_t id, std::int64_t seq) {
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Delivered(ctx, id, seq); });
}

Result<api::UnreadResp> Service::Unread() {
  auto r = bounded(core_->opts.timings.quick, [](const Context& ctx) { return api::Unread(ctx); });
  // Without a window or an emitter the event is dropped, but the caller still gets the totals.
  if (r) core_->emit("messenger:unread", json::Marshal(UnreadEvent{r->unread, r->conversations}));
  return r;
}

Result<api::SyncResp> Service::Sync(std::int64_t since, std::optional<std::map<std::string, std::int64_t>> known,
                                    std::int64_t limit) {
  // An absent known is passed on as absent and not turned into an empty map.
  return bounded(core_->opts.timings.sync, [&](const Context& ctx) { return api::Sync(ctx, since, known, limit); });
}

Result<api::MessagesResp> Service::ListMessages(std::uint64_t id, std::int64_t before, std::int64_t after,
                                                std::int64_t around, std::int64_t limit) {
  return bounded(core_->opts.timings.list,
                 [&](const Context& ctx) { return api::ListMessages(ctx, id, before, after, around, limit); });
}

Result<api::MessageResp> Service::EditMessage(std::uint64_t messageID, std::string body) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::EditMessage(ctx, messageID, body); });
}

Status Service::DeleteMessage(std::uint64_t messageID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::DeleteMessage(ctx, messageID); });
}

Result<api::ReactionsResp> Service::React(std::uint64_t messageID, std::string emoji, std::int64_t on) {
  std::optional<bool> flag;
  // One integer carries three states: -1 gives no value, 1 gives true, 0 and also 2 give false.
  if (on >= 0) flag = on == 1;
  return bounded(core_->opts.timings.quick,
                 [&](const Context& ctx) { return api::React(ctx, messageID, emoji, flag); });
}

Status Service::Pin(std::uint64_t messageID, bool pinned) {
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Pin(ctx, messageID, pinned); });
}

Result<api::ForwardResp> Service::Forward(std::uint64_t messageID, api::List<std::uint64_t> conversationIDs) {
  return bounded(core_->opts.timings.list,
                 [&](const Context& ctx) { return api::Forward(ctx, messageID, conversationIDs); });
}

Result<api::MessagesResp> Service::Pinned(std::uint64_t id) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::Pinned(ctx, id); });
}

Result<api::MessagesResp> Service::Media(std::uint64_t id, std::string kind, std::int64_t beforeID,
                                         std::int64_t limit) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::Media(ctx, id, kind, beforeID, limit); });
}

Result<api::MessagesResp> Service::Search(std::string text, std::uint64_t conversationID, std::int64_t beforeID,
                                          std::int64_t limit) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::Search(ctx, text, conversationID, beforeID, limit); });
}

Result<api::PreviewResp> Service::LinkPreview(std::string url) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::FetchLinkPreview(ctx, url); });
}

Result<api::StickerPacksResp> Service::StickerStore() {
  return bounded(core_->opts.timings.standard, [](const Context& ctx) { return api::StickerStore(ctx); });
}

Result<api::StickerPacksResp> Service::MyStickerPacks() {
  return bounded(core_->opts.timings.standard, [](const Context& ctx) { return api::MyStickerPacks(ctx); });
}

Result<api::StickerPackResp> Service::StickerPack(std::uint64_t packID) {
  return bounded(core_->opts.timings.standard, [&](const Context& ctx) { return api::StickerPackByID(ctx, packID); });
}

Status Service::InstallStickerPack(std::uint64_t packID, bool install) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::InstallStickerPack(ctx, packID, install); });
}

Status Service::ReorderStickerPacks(api::List<std::uint64_t> packIDs) {
  return bounded(core_->opts.timings.standard,
                 [&](const Context& ctx) { return api::ReorderStickerPacks(ctx, packIDs); });
}

Result<api::PrefsResp> Service::GetPrefs() {
  return bounded(core_->opts.timings.quick, [](const Context& ctx) { return api::GetPrefs(ctx); });
}

Result<api::PrefsResp> Service::PutPrefs(api::Prefs prefs) {
  // The caller gets the preferences from the server's reply, not the ones it passed in.
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::PutPrefs(ctx, prefs); });
}

Result<api::BlocksResp> Service::Blocks() {
  return bounded(core_->opts.timings.quick, [](const Context& ctx) { return api::Blocks(ctx); });
}

Status Service::Block(std::uint64_t userID, std::string reason) {
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Block(ctx, userID, reason); });
}

Status Service::Unblock(std::uint64_t userID) {
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) { return api::Unblock(ctx, userID); });
}

Status Service::Report(std::uint64_t userID, std::uint64_t conversationID, std::uint64_t messageID,
                       std::string reason, std::string text) {
  return bounded(core_->opts.timings.quick, [&](const Context& ctx) {
    // Ids go out as given; a 0 is neither refused nor left out here.
    return api::Report(ctx, userID, conversationID, messageID, reason, text);
  });
}

std::unique_ptr<Service> New(EmitFn emit, Dialogs dialogs) {
  ServiceOptions o;
  o.cache = std::make_shared<Cache>();
  o.dialogs = std::move(dialogs);
  // The Service is built but not started: no socket or connectivity hook is attached until the
  // caller runs Startup.
  auto s = std::make_unique<Service>(std::move(o));
  // Without an emitter emitFn stays empty, and one can still be set later, best before Startup.
  if (emit) s->SetEmitter(std::move(emit));
  return s;
}

}  // namespace kx::server::messenger
