/*
 * Opens the chat, call and image viewer windows as child processes and passes messages between
 * them and the main window. Requests come in through the public methods or the main window's
 * events, spawn starts a process, and a watch task clears its record when it exits. Messages from
 * the children arrive in onIPC, which updates the records and relays them as main window events.
 * The records share mu_; focusChat and broadcastChatWindows lock it themselves, so they are called
 * with it free. The manager must be made by startWindowManager, because its event handlers need
 * shared ownership.
 */
#include "window_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "backend/velkapi/auth/microsoft/account_change.h"
#include "launcher_window.h"

namespace kx::launcher {

namespace {

using app::windows::ChildProcess;

// ---------------------------------------------------------------- payloads

struct windowEvent {
  std::string window;
  static constexpr auto json_fields() { return json::fields(json::field("window", &windowEvent::window)); }
};

// data is passed on as raw JSON, so the main window also gets fields this side does not know.
struct windowDataEvent {
  std::string window;
  json::Raw data;
  static constexpr auto json_fields() {
    return json::fields(json::field("window", &windowDataEvent::window), json::field("data", &windowDataEvent::data));
  }
};

// Decoded and encoded again on its way to the main window: unknown fields are dropped and absent
// ones arrive as 0 or false.
struct startCallPayload {
  std::uint64_t conversation_id = 0;
  std::uint64_t user_id = 0;
  bool video = false;
  static constexpr auto json_fields() {
    using P = startCallPayload;
    return json::fields(json::field("conversation_id", &P::conversation_id), json::field("user_id", &P::user_id),
                        json::field("video", &P::video));
  }
};

struct callClosedEvent {
  std::string call_id;
  static constexpr auto json_fields() { return json::fields(json::field("call_id", &callClosedEvent::call_id)); }
};

struct chatClosedEvent {
  std::string window;
  std::uint64_t conversation_id = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("window", &chatClosedEvent::window),
                        json::field("conversation_id", &chatClosedEvent::conversation_id));
  }
};

// One line of the window list; conversation_id is 0 for a window that has no conversation yet.
struct chatEntry {
  std::string window;
  std::uint64_t conversation_id = 0;
  bool connected = false;
  static constexpr auto json_fields() {
    return json::fields(json::field("window", &chatEntry::window),
                        json::field("conversation_id", &chatEntry::conversation_id),
                        json::field("connected", &chatEntry::connected));
  }
};

struct windowsEvent {
  std::vector<chatEntry> windows;
  static constexpr auto json_fields() { return json::fields(json::field("windows", &windowsEvent::windows)); }
};

struct deeplinkEvent {
  std::string url;
  static constexpr auto json_fields() { return json::fields(json::field("url", &deeplinkEvent::url)); }
};

struct conversationPayload {
  std::uint64_t conversation_id = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("conversation_id", &conversationPayload::conversation_id));
  }
};

// Used both ways: sent to the call window with "switch_call" and read from a window's
// "accept_call".
struct callPayload {
  std::string call_id;
  std::string mode;
  static constexpr auto json_fields() {
    return json::fields(json::field("call_id", &callPayload::call_id), json::field("mode", &callPayload::mode));
  }
};

struct showMainPayload {
  std::string deeplink;
  static constexpr auto json_fields() { return json::fields(json::field("deeplink", &showMainPayload::deeplink)); }
};

// The number of the account change; a window's answer counts only when it carries the current one.
struct accountPayload {
  std::uint64_t seq = 0;
  static constexpr auto json_fields() { return json::fields(json::field("seq", &accountPayload::seq)); }
};

// Decodes a message's data into T; what does not decode stays zero.
template <class T>
T readData(const ipc::Message& msg) {
  T v{};
  if (!msg.data.empty()) (void)json::Unmarshal(msg.data.bytes, v);
  return v;
}

// The message's data as a generic JSON value: null when absent or not JSON.
json::Raw genericData(const ipc::Message& msg) {
  // The raw text becomes part of a larger event, so text that is not JSON is replaced before it
  // can spoil the whole event.
  if (msg.data.empty() || !json::Valid(msg.data.bytes)) return json::Raw{"null"};
  return msg.data;
}

// Blank text counts as null too: "" and " null " are null, "{}" is not.
bool isNull(std::string_view raw) {
  std::string t = strings::TrimSpace(raw);
  return t.empty() || t == "null";
}

}  // namespace

// Fits the keys OpenChatWindow makes, "chat" and "chat-2", but not a name such as "chats".
bool isChatWindow(std::string_view window) { return window == "chat" || window.starts_with("chat-"); }

// Accepts the id as a number or as text and returns 0 for anything unusable, so callers treat 0 as
// "no conversation". For example, 42, "42", " 42 " and 42.9 give 42, while -5, "42x" and a missing
// field give 0. The parse runs without exceptions, so broken JSON also ends as 0.
std::uint64_t eventConversationID(std::string_view payloadJson) {
  auto v = json::Value::parse(payloadJson, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return 0;
  auto it = v.find("conversation_id");
  if (it == v.end()) return 0;
  const json::Value& id = *it;
  // Asked before the signed case, because an unsigned number also counts as an integer, and an id
  // above the signed 64-bit maximum would turn negative there.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) {
    auto n = id.get<std::int64_t>();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  if (id.is_number_float()) {
    double d = id.get<double>();
    // The limit is 2^64, the first value that no longer fits; converting it or anything larger
    // would be undefined. Writing !(d > 0) also turns away NaN.
    if (!(d > 0) || d >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(d);
  }
  if (id.is_string()) {
    std::string t = strings::TrimSpace(id.get<std::string>());
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars stops at the first character that is not a digit, so the whole text must have
    // been used: "42x" stops at "x" and is refused. A number too large for 64 bits sets ec.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
    return n;
  }
  return 0;
}

// Fills in the launcher's own functions for the hooks left empty. The other methods call these
// hooks without checking them, so they must all be set here.
windowManager::windowManager(WindowManagerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.executable) opts_.executable = app::windows::Executable;
  if (!opts_.mainEvents) {
    opts_.mainEvents = []() -> std::shared_ptr<webview::EventBus> {
      // There may be no main window yet; null tells bindMainEvents to try again and emitMain to
      // drop the event.
      auto w = getLauncherCtx();
      if (!w) return nullptr;
      // Keeps the window alive as long as its events are used.
      return std::shared_ptr<webview::EventBus>(w, &w->events());
    };
  }
  if (!opts_.showMain) opts_.showMain = showLauncherWindow;
  if (!opts_.startHub) opts_.startHub = [] { return ipc::Server::Start(); };
}

windowManager::~windowManager() { Stop(); }

void windowManager::Stop() {
  // The exchange leaves the member empty, so a second Stop, such as the destructor's after an
  // explicit one, does not unwatch twice.
  if (unwatchAccount_) std::exchange(unwatchAccount_, nullptr)();
  // Closing the gate waits for a hub message being handled; none starts
  // after it. Neither the hub's threads nor the tasks ever own the
  // manager, so its destructor never runs on one of them (it would free
  // the hub from inside its own serve loop, or join its own task).
  {
    std::unique_lock lk(hubGate_->mu);
    hubGate_->wm = nullptr;
  }
  // Tasks use the manager through a plain pointer, so they must have ended before its members are
  // destroyed.
  tasks_.Stop();
}

// A hub that does not start is logged and not fatal: windows can still be opened, but send returns
// false and no account change is passed on. ipc_ is set before the message handler is installed,
// since onIPC needs it to answer.
std::shared_ptr<windowManager> startWindowManager(WindowManagerOptions opts) {
  auto wm = std::make_shared<windowManager>(std::move(opts));
  if (auto hub = wm->opts_.startHub(); !hub) {
    log::Printf("ipc: не удалось поднять сервер: %v", hub.error());
  } else {
    wm->ipc_ = std::move(*hub);
    wm->hubGate_->wm = wm.get();
    // The handler owns the gate, not the manager, and a null wm means the manager has stopped. The
    // shared lock lets messages from several windows be handled at once, while Stop's exclusive
    // lock waits for all of them.
    wm->ipc_->OnMessage([gate = wm->hubGate_](const std::string& window, const ipc::Message& msg) {
      std::shared_lock lk(gate->mu);
      if (gate->wm) gate->wm->onIPC(window, msg);
    });
    // Every window keeps its own copy of the account's messenger store and
    // outbox: a sign-in or sign-out here is over only once they let go of
    // the account that left.
    wm->unwatchAccount_ = velkapi::auth::microsoft::WatchAccountChanges([gate = wm->hubGate_] {
      // Held through the whole wait for the windows' answers, so a Stop at that time can take up
      // to accountFollowWait.
      std::shared_lock lk(gate->mu);
      if (gate->wm) gate->wm->tellWindowsAccountChanged(velkapi::auth::microsoft::AccountChangeSource());
    });
  }
  if (wm->opts_.installInCalls) server::calls::SetWindowManager(wm);
  wm->tasks_.Go([self = wm.get()](const Context& ctx) { self->bindMainEvents(ctx); });
  return wm;
}

// Turns true only after every handler is registered; it stays false when the main window never
// appeared.
bool windowManager::mainEventsBound() const {
  std::lock_guard lk(mu_);
  return bound_;
}

void windowManager::bindMainEvents(const Context& ctx) {
  std::shared_ptr<webview::EventBus> bus;
  // Asks for the bus up to bindTries times and sleeps bindEvery after each miss. With bindTries 3
  // and bindEvery 1 s, it gives up after about 3 s.
  for (int i = 0; i < opts_.bindTries && !ctx.Done(); ++i) {
    if ((bus = opts_.mainEvents())) break;
    if (!ctx.Sleep(opts_.bindEvery)) return;
  }
  if (!bus) return;
  // The bus can outlive the manager, so its handlers hold a weak pointer and do nothing once the
  // manager is gone; lock() keeps it alive for the length of one call.
  std::weak_ptr<windowManager> weak = weak_from_this();
  auto on = [&](const char* name, std::function<void(windowManager&, const std::string&)> fn) {
    bus->On(name, [weak, fn = std::move(fn)](const std::string& payload) {
      if (auto self = weak.lock()) fn(*self, payload);
    });
  };
  on("messenger:windows_request", [](windowManager& wm, const std::string&) { wm.broadcastChatWindows(); });
  on("messenger:window_focus", [](windowManager& wm, const std::string& payload) {
    std::uint64_t conv = eventConversationID(payload);
    if (conv == 0) return;
    std::string key;
    {
      // Only the key is taken out of the lock: the chatWindow pointer is good only while mu_ is
      // held.
      std::lock_guard lk(wm.mu_);
      if (const chatWindow* c = wm.chatByConvLocked(conv)) key = c->key;
    }
    if (!key.empty()) wm.focusChat(key, 0);
  });
  on("messenger:window_return",
     [](windowManager& wm, const std::string& payload) { wm.CloseChatWindow(eventConversationID(payload)); });
  on("messenger:viewer_open", [](windowManager& wm, const std::string& payload) {
    if (isNull(payload)) return;
    if (auto st = wm.OpenImageViewer(json::Raw{payload}); !st) log::Printf("viewer: не открылось: %v", st.error());
  });
  on("messenger:viewer_prewarm", [](windowManager& wm, const std::string&) { wm.PrewarmImageViewer(); });
  std::lock_guard lk(mu_);
  bound_ = true;
}

// An event sent while there is no main window is lost, not queued.
void windowManager::emitMain(const std::string& event, std::string payload) {
  if (auto bus = opts_.mainEvents()) bus->Emit(event, std::move(payload));
}

// False when there is no hub or the message was not taken; the close methods then kill the process
// instead of asking it.
bool windowManager::send(const std::string& window, const ipc::Message& msg) {
  return ipc_ && ipc_->Send(window, msg);
}

// Only starts the process: the caller has to record it and start its watch task. The id goes to
// the child as its window id, the name under which onIPC later looks it up, so it must equal the
// recorded key.
Result<std::shared_ptr<ChildProcess>> windowManager::spawn(const std::string& kind, const std::string& id,
                                                           const std::vector<std::string>& args) {
  auto exe = opts_.executable();
  if (!exe) return Fail(exe.error());
  std::vector<std::string> env;
  if (ipc_) env.push_back(ipc_->Env());
  if (!strings::TrimSpace(id).empty()) env.push_back("KESTROVA_WINDOW_ID=" + id);
  auto cmd = ChildProcess::Start(*exe, args, env);
  if (!cmd) return Fail(cmd.error());
  log::Printf("window(%s/%s): запущен PID=%d", kind, id, static_cast<int>((*cmd)->Pid()));
  return cmd;
}

// Also finds a window that still has to be told about conv. The caller holds mu_ and passes a conv
// other than 0, because a window with nothing pending has 0 there and would match.
const windowManager::chatWindow* windowManager::chatByConvLocked(std::uint64_t conv) const {
  for (const auto& [key, c] : chats_)
    if (c.convID == conv || c.pending == conv) return &c;
  return nullptr;
}

// Compares seq because key order is not age order: as text, "chat-10" comes before "chat-2".
const windowManager::chatWindow* windowManager::oldestChatLocked() const {
  const chatWindow* oldest = nullptr;
  for (const auto& [key, c] : chats_)
    if (!oldest || c.seq < oldest->seq) oldest = &c;
  return oldest;
}

// A conversation already open, or waiting to be, is focused instead of opened twice. conv 0 asks
// for any chat: the oldest window is focused, or an empty one is started if there is none. mu_ is
// held from the search until the new window is recorded, so two calls at once cannot both open one
// or pass the limit.
Status windowManager::OpenChatWindow(std::uint64_t conv) {
  std::unique_lock lk(mu_);
  if (conv != 0) {
    if (const chatWindow* c = chatByConvLocked(conv)) {
      std::string key = c->key;
      lk.unlock();
      focusChat(key, 0);
      return Ok();
    }
  } else if (const chatWindow* c = oldestChatLocked()) {
    std::string key = c->key;
    lk.unlock();
    focusChat(key, 0);
    return Ok();
  }
  if (static_cast<int>(chats_.size()) < kMaxChatWindows) {
    ++chatSeq_;
    // The number only goes up, so a key is not used again: after "chat" and "chat-2", the next
    // window is "chat-3" even if "chat" has closed.
    std::string key = chatSeq_ == 1 ? "chat" : "chat-" + std::to_string(chatSeq_);
    std::vector<std::string> args{"--chat-window"};
    if (conv != 0) {
      args.push_back("-conversation-id");
      args.push_back(std::to_string(conv));
    }
    auto cmd = spawn("chat", key, args);
    if (!cmd) return Fail(cmd.error());
    // Recorded before mu_ is let go: the child may connect at once, and onIPC has to find its
    // entry.
    chats_[key] = chatWindow{key, chatSeq_, *cmd, conv, 0, false, conv};
    lk.unlock();
    watchChat(*cmd, key, conv);
    broadcastChatWindows();
    return Ok();
  }
  // Six are open: none of them is taken from the conversation it shows
  // (a link from anywhere would move the player's windows about); the
  // player closes one first.
  return Fail(Sprintf("открыто уже %d окон чата: закройте одно из них, чтобы открыть ещё", kMaxChatWindows));
}

// With conv 0 the window is only brought forward. Otherwise a connected window is told to open
// conv at once, and for one still starting conv is kept in pending until onIPC sees it connect; a
// newer request replaces an older one.
void windowManager::focusChat(const std::string& window, std::uint64_t conv) {
  if (!ipc_) return;
  if (conv != 0) {
    if (ipc_->Connected(window)) {
      send(window, ipc::NewMessage("open_conversation", window, conversationPayload{conv}));
      std::lock_guard lk(mu_);
      if (auto it = chats_.find(window); it != chats_.end()) it->second.convID = conv;
    } else {
      std::lock_guard lk(mu_);
      if (auto it = chats_.find(window); it != chats_.end()) it->second.pending = conv;
    }
    broadcastChatWindows();
  }
  send(window, ipc::NewMessage("focus", window));
}

// Waits for the process to end. If the wait is cut short by Stop, nothing is changed or reported.
// The closing event carries the conversation the process was started with, not the one it showed
// last.
void windowManager::watchChat(std::shared_ptr<ChildProcess> cmd, std::string key, std::uint64_t startConv) {
  tasks_.Go([self = this, cmd = std::move(cmd), key = std::move(key), startConv](const Context& ctx) {
    if (!cmd->Wait(ctx)) return;
    {
      std::lock_guard lk(self->mu_);
      // The window's own "window_closed" may have removed the entry already; comparing cmd makes
      // sure only this process's entry is erased.
      if (auto it = self->chats_.find(key); it != self->chats_.end() && it->second.cmd == cmd) self->chats_.erase(it);
    }
    self->emitMain("messenger:window_closed", json::Marshal(chatClosedEvent{key, startConv}));
    self->broadcastChatWindows();
  });
}

// stillRecorded is asked after the grace period, not before it, so it can return null when the
// process is no longer the one to end. A Stop during the sleep means no kill.
void windowManager::killLater(std::function<std::shared_ptr<ChildProcess>()> stillRecorded) {
  Duration grace = opts_.closeGrace;
  tasks_.Go([grace, stillRecorded = std::move(stillRecorded)](const Context& ctx) {
    if (!ctx.Sleep(grace)) return;
    if (auto cmd = stillRecorded(); cmd && cmd->Running()) (void)cmd->Kill();
  });
}

// Asks the window to close and kills it only if it still runs after closeGrace; a window that
// cannot be reached is killed at once. The entry stays in chats_ until the window reports its
// closing or watchChat sees the exit.
void windowManager::CloseChatWindow(std::uint64_t conv) {
  if (conv == 0) return;
  std::shared_ptr<ChildProcess> cmd;
  std::string key;
  {
    std::lock_guard lk(mu_);
    const chatWindow* c = chatByConvLocked(conv);
    if (!c) return;
    cmd = c->cmd;
    key = c->key;
  }
  if (send(key, ipc::NewMessage("close", key))) {
    killLater([cmd] { return cmd; });
  } else if (cmd->Running()) {
    (void)cmd->Kill();
  }
}

// Sends the whole list each time, oldest first, so the main window needs no earlier event to
// understand it. The entries are copied under mu_ and the event is sent after it is free.
void windowManager::broadcastChatWindows() {
  windowsEvent ev;
  {
    std::lock_guard lk(mu_);
    std::vector<const chatWindow*> list;
    for (const auto& [key, c] : chats_) list.push_back(&c);
    std::sort(list.begin(), list.end(), [](const chatWindow* a, const chatWindow* b) { return a->seq < b->seq; });
    for (const chatWindow* c : list)
      ev.windows.push_back({c->key, c->convID != 0 ? c->convID : c->pending, c->connected});
  }
  emitMain("messenger:windows", json::Marshal(ev));
}

void windowManager::CloseCallWindow() {
  std::shared_ptr<ChildProcess> cmd;
  {
    std::lock_guard lk(mu_);
    if (!call_ || !call_->Running()) return;
    cmd = call_;
  }
  if (send("call", ipc::NewMessage("close", "call"))) {
    // A call window opened during the grace period has replaced call_, so the compare fails and
    // the new one is left alone.
    killLater([this, cmd]() -> std::shared_ptr<ChildProcess> {
      std::lock_guard lk(mu_);
      return call_ == cmd ? cmd : nullptr;
    });
  } else {
    (void)cmd->Kill();
  }
}

void windowManager::FocusMain() { opts_.showMain(); }

// Goes by the process: a window that has reported its closing still counts as open until it exits.
bool windowManager::IsCallWindowOpen() {
  std::lock_guard lk(mu_);
  return call_ && call_->Running();
}

// There is one call window at most. The same call is focused, a connected window is switched to
// another call, and in every other case the old process is killed and a new one started. mu_ is
// held throughout, so two calls at once cannot both start a window.
Status windowManager::OpenCallWindow(const std::string& callID, const std::string& mode) {
  std::lock_guard lk(mu_);
  // A window that has reported its closing cannot take another call, even though its process may
  // still run for a moment.
  if (call_ && call_->Running() && !callClosed_) {
    if (callID == activeCallID_) {
      if (ipc_) send("call", ipc::NewMessage("focus", "call"));
      return Ok();
    }
    // A window that is not connected could not receive the switch, so it is replaced below.
    if (ipc_ && ipc_->Connected("call")) {
      send("call", ipc::NewMessage("switch_call", "call", callPayload{callID, mode}));
      activeCallID_ = callID;
      return Ok();
    }
  }
  if (call_ && call_->Running()) (void)call_->Kill();
  // Cleared before the start, so that a failed spawn leaves no dead window on record.
  call_.reset();
  auto cmd = spawn("call", "call", {"--call-window", "-call-id", callID, "-call-mode", mode});
  if (!cmd) return Fail(cmd.error());
  call_ = *cmd;
  callClosed_ = false;
  activeCallID_ = callID;
  watchCall(*cmd, callID);
  return Ok();
}

void windowManager::watchCall(std::shared_ptr<ChildProcess> cmd, std::string callID) {
  tasks_.Go([self = this, cmd = std::move(cmd), callID = std::move(callID)](const Context& ctx) {
    if (!cmd->Wait(ctx)) return;
    {
      std::lock_guard lk(self->mu_);
      // When OpenCallWindow has already put another process here, its record stays untouched; only
      // the event for the old call still goes out.
      if (self->call_ == cmd) {
        self->call_.reset();
        // After a "switch_call" the id belongs to a later call: a process started for "a" and
        // switched to "b" does not clear "b" here.
        if (self->activeCallID_ == callID) self->activeCallID_.clear();
      }
    }
    self->emitMain("calls:window_closed", json::Marshal(callClosedEvent{callID}));
  });
}

// Without a request the viewer is only started, ready for later. A running viewer gets the request
// at once if it is connected; otherwise the request waits in viewerPending_, where the newest
// replaces the one before.
Status windowManager::OpenImageViewer(std::optional<json::Raw> request) {
  std::unique_lock lk(mu_);
  if (viewer_ && viewer_->Running()) {
    if (!request) return Ok();
    if (viewerConnected_) {
      lk.unlock();
      send("viewer", ipc::Message{"show_media", "viewer", "", *request});
    } else {
      viewerPending_ = std::move(request);
    }
    return Ok();
  }
  // Stored before the start, because the viewer may connect right away and onIPC then hands it
  // this request.
  viewerPending_ = std::move(request);
  viewerConnected_ = false;
  lk.unlock();
  auto cmd = spawn("viewer", "viewer", {"--viewer-window"});
  if (!cmd) return Fail(cmd.error());
  lk.lock();
  viewer_ = *cmd;
  lk.unlock();
  watchViewer(*cmd);
  return Ok();
}

void windowManager::watchViewer(std::shared_ptr<ChildProcess> cmd) {
  tasks_.Go([self = this, cmd = std::move(cmd)](const Context& ctx) {
    if (!cmd->Wait(ctx)) return;
    std::lock_guard lk(self->mu_);
    // An exit of an earlier viewer must not clear the state of the one that followed it.
    if (self->viewer_ != cmd) return;
    self->viewer_.reset();
    self->viewerConnected_ = false;
    // A request the viewer never received ends with it and does not show up in the next one.
    self->viewerPending_.reset();
  });
}

// A failure is only logged, since nobody is waiting for a picture yet.
void windowManager::PrewarmImageViewer() {
  if (auto st = OpenImageViewer(std::nullopt); !st) log::Printf("viewer: прогрев не удался: %v", st.error());
}

// Blocks until every window told has answered or disconnected, or accountFollowWait has passed;
// running out of time is only logged. The source window is left out because the change came from
// it.
void windowManager::tellWindowsAccountChanged(const std::string& source) {
  if (!ipc_) return;
  std::vector<std::string> windows;
  std::unique_lock lk(mu_);
  for (const auto& [key, c] : chats_) windows.push_back(key);
  if (call_) windows.push_back("call");
  if (viewer_) windows.push_back("viewer");
  // A new number ends the round before: once 5 has begun, an answer carrying 4 no longer counts,
  // and a call still waiting on 4 stops when it next wakes.
  const std::uint64_t seq = ++accountSeq_;
  accountWaiting_.clear();
  for (const auto& w : windows)
    if (w != source && ipc_->Connected(w)) accountWaiting_.insert(w);
  // The sends go over a copy with mu_ free, because answers arriving meanwhile already take
  // windows out of accountWaiting_.
  const std::set<std::string> told = accountWaiting_;
  lk.unlock();
  for (const auto& w : told)
    if (!send(w, ipc::NewMessage(std::string(kAccountChanged), w, accountPayload{seq}))) {
      std::lock_guard g(mu_);
      // A window that did not get the message will not answer, so waiting for it would use up the
      // whole time.
      accountWaiting_.erase(w);
    }
  lk.lock();
  if (!accountCv_.wait_for(lk, opts_.accountFollowWait, [&] { return accountSeq_ != seq || accountWaiting_.empty(); }))
    log::Printf("ipc: окна не ответили на смену аккаунта: %d", static_cast<int>(accountWaiting_.size()));
}

// Runs on the hub's threads with the gate held shared. Each type is handled in its own branch; the
// few that the main window needs to hear share the relay at the end, and unknown types are
// dropped.
void windowManager::onIPC(const std::string& window, const ipc::Message& msg) {
  const std::string& type = msg.type;
  if (type == kAccountFollowed) {
    {
      std::lock_guard lk(mu_);
      if (readData<accountPayload>(msg).seq == accountSeq_) accountWaiting_.erase(window);
    }
    accountCv_.notify_all();
    return;
  }
  if (type == kAccountChanged) {
    // Not on the window's connection: the change is told back to the other
    // windows, and this one's answers must still be read meanwhile.
    if (opts_.accountChangedIn) tasks_.Go([fn = opts_.accountChangedIn, window](const Context&) { fn(window); });
    return;
  }
  if (type == ipc::kConnected) {
    if (window == "viewer") {
      std::optional<json::Raw> pending;
      {
        std::lock_guard lk(mu_);
        viewerConnected_ = true;
        // The swap empties viewerPending_, so the request is sent once, even if the viewer
        // connects again.
        pending.swap(viewerPending_);
      }
      if (pending) send("viewer", ipc::Message{"show_media", "viewer", "", *pending});
    } else if (isChatWindow(window)) {
      std::uint64_t deliver = 0;
      {
        std::lock_guard lk(mu_);
        if (auto it = chats_.find(window); it != chats_.end()) {
          it->second.connected = true;
          if (it->second.pending != 0) {
            // The pending conversation becomes the current one: a window started on 7 with 9
            // pending is sent 9 and listed with 9. The message itself goes out after mu_ is free.
            deliver = it->second.convID = it->second.pending;
            it->second.pending = 0;
          }
        }
      }
      if (deliver != 0 && ipc_) send(window, ipc::NewMessage("open_conversation", window, conversationPayload{deliver}));
      broadcastChatWindows();
    }
    emitMain("window:connected", json::Marshal(windowEvent{window}));
    return;
  }
  if (type == ipc::kDisconnected) {
    // The end of a connection that a newer one replaced: the window is
    // still connected through that one.
    if (ipc_ && ipc_->Connected(window)) return;
    {
      std::lock_guard lk(mu_);
      // A window that has gone cannot answer, so an account change must not go on waiting for it.
      accountWaiting_.erase(window);
    }
    accountCv_.notify_all();
    if (isChatWindow(window)) {
      {
        std::lock_guard lk(mu_);
        // The entry itself stays: the process may still run and connect again.
        if (auto it = chats_.find(window); it != chats_.end()) it->second.connected = false;
      }
      broadcastChatWindows();
    }
    emitMain("window:disconnected", json::Marshal(windowEvent{window}));
    return;
  }
  if (type == "show_main") {
    auto p = readData<showMainPayload>(msg);
    // The main window is asked to show first, so that it can be there when the link is sent to it.
    opts_.showMain();
    if (!strings::TrimSpace(p.deeplink).empty()) {
      log::Printf("show_main: релей диплинка из %q в главное окно: %q", window, p.deeplink);
      emitMain("deeplink:open", json::Marshal(deeplinkEvent{p.deeplink}));
    }
    return;
  }
  if (type == "start_call") {
    emitMain("calls:request_start", json::Marshal(readData<startCallPayload>(msg)));
    return;
  }
  if (type == "accept_call") {
    auto p = readData<callPayload>(msg);
    // Without a call id there is nothing to open; a blank mode becomes "incoming".
    if (p.call_id.empty()) return;
    (void)OpenCallWindow(p.call_id, strings::TrimSpace(p.mode).empty() ? "incoming" : p.mode);
    return;
  }
  if (type == "open_viewer") {
    if (isNull(msg.data.bytes)) return;
    if (auto st = OpenImageViewer(msg.data); !st) log::Printf("viewer: не открылось: %v", st.error());
    return;
  }
  if (type == "prewarm_viewer") {
    PrewarmImageViewer();
    return;
  }
  if (type != "unread" && type != "call_state" && type != "call_ended" && type != "open_conversation" &&
      type != "window_closed")
    return;

  // Before the main window hears it, so that a call it starts then goes
  // to a window of its own.
  if (type == "window_closed" && window == "call") {
    std::lock_guard lk(mu_);
    callClosed_ = true;
  }
  // The type gets a prefix and the sender is named: "unread" from "chat-2" becomes "window:unread"
  // with window "chat-2".
  emitMain("window:" + type, json::Marshal(windowDataEvent{window, genericData(msg)}));
  if (type == "call_ended") {
    std::lock_guard lk(mu_);
    // The window may stay open. With the id cleared, opening the same call again switches the
    // window to it instead of only focusing it.
    activeCallID_.clear();
  } else if (type == "open_conversation" && isChatWindow(window)) {
    auto p = readData<conversationPayload>(msg);
    {
      std::lock_guard lk(mu_);
      if (auto it = chats_.find(window); it != chats_.end()) {
        // A report of 0 is ignored while a conversation is pending, since the window has not been
        // told of it yet: with 9 pending, 0 changes nothing, while 5 makes 5 current and drops the
        // 9.
        if (p.conversation_id != 0 || it->second.pending == 0) {
          it->second.convID = p.conversation_id;
          it->second.pending = 0;
        }
      }
    }
    broadcastChatWindows();
  } else if (type == "window_closed") {
    if (window == "call") {
      std::lock_guard lk(mu_);
      activeCallID_.clear();
    } else if (isChatWindow(window)) {
      auto p = readData<conversationPayload>(msg);
      {
        std::lock_guard lk(mu_);
        // Erased now and not at the process's exit, so that the conversation can be opened again
        // and the place counts as free at once.
        chats_.erase(window);
      }
      emitMain("messenger:window_closed", json::Marshal(chatClosedEvent{window, p.conversation_id}));
      broadcastChatWindows();
    }
  }
}

}  // namespace kx::launcher
