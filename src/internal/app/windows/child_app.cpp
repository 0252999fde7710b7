#include "internal/app/windows/child_app.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "backend/velkapi/auth/microsoft/account_change.h"
#include "core/log.h"
#include "core/strings.h"
#include "internal/app/deeplink/deeplink.h"
#include "internal/app/windows/spawn.h"

namespace kx::app::windows {

namespace {

std::string windowIDFromEnv(const std::string& kind) {
  const char* v = std::getenv("KESTROVA_WINDOW_ID");
  std::string id = v ? strings::TrimSpace(v) : "";
  return id.empty() ? kind : id;
}

struct ipcEvent {
  std::string type;
  json::Raw data;
  static constexpr auto json_fields() {
    return json::fields(json::field("type", &ipcEvent::type), json::field("data", &ipcEvent::data));
  }
};

struct closedPayload {
  std::string call_id;
  std::uint64_t conversation_id = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("call_id", &closedPayload::call_id),
                        json::field("conversation_id", &closedPayload::conversation_id));
  }
};

struct showMainPayload {
  std::string deeplink;
  static constexpr auto json_fields() { return json::fields(json::field("deeplink", &showMainPayload::deeplink)); }
};

struct emptyPayload {
  static constexpr auto json_fields() { return std::tuple<>(); }
};

// The positive conversation id in an "open_conversation" payload: a whole
// or fractional positive number, or number text of a positive 64-bit
// integer.
std::optional<std::uint64_t> positiveConversationID(const json::Raw& data) {
  auto v = json::Value::parse(data.bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("conversation_id");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > 0) || d >= 18446744073709551616.0) return std::nullopt;
    auto n = static_cast<std::uint64_t>(d);
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

// Hub messages of a change of account (the main process's window manager
// names them the same); kFromHub is the source of a change the main
// window's process told of.
constexpr std::string_view kAccountChangedMsg = "account_changed";
constexpr std::string_view kAccountFollowedMsg = "account_followed";
constexpr std::string_view kFromHub = "hub";

// One sharing marker for the whole process.
std::mutex g_shareMu;
std::optional<CancelFunc> g_share;

TaskGroup& shareTasks() {
  static TaskGroup g;
  return g;
}

}  // namespace

std::string defaultChildTitle(std::string_view kind) {
  if (kind == "chat") return "Сообщения — Kestrova";
  if (kind == "call") return "Звонок — Kestrova";
  if (kind == "viewer") return "Просмотр — Kestrova";
  return "Kestrova";
}

std::vector<std::string> openMainArgs(const std::string& deeplink) {
  std::string link = strings::TrimSpace(deeplink);
  if (link.empty() || !deeplink::IsKestrovaURL(link)) return {};
  return {"--", link};
}

ChildWindowApp::ChildWindowApp(std::string kind, std::uint64_t conversationID, std::string callID,
                               std::string callMode, ChildWindowTimings t)
    : kind_(std::move(kind)),
      name_(windowIDFromEnv(kind_)),
      callID_(std::move(callID)),
      callMode_(std::move(callMode)),
      t_(t),
      conversationID_(conversationID) {}

ChildWindowApp::~ChildWindowApp() {
  if (unwatchAccount_) unwatchAccount_();
  tasks_.Stop();
  std::unique_ptr<ipc::Client> client;
  {
    std::lock_guard lk(mu_);
    client = std::move(client_);
  }
}

std::shared_ptr<webview::Window> ChildWindowApp::window() const {
  std::lock_guard lk(mu_);
  return win_.lock();
}

std::uint64_t ChildWindowApp::ConversationID() const {
  std::lock_guard lk(mu_);
  return conversationID_;
}

bool ChildWindowApp::HasHub() const {
  std::lock_guard lk(mu_);
  return client_ != nullptr;
}

bool ChildWindowApp::IdleTimerRunning() const {
  std::lock_guard lk(mu_);
  return idle_.has_value();
}

void ChildWindowApp::Startup(const std::shared_ptr<webview::Window>& win) {
  {
    std::lock_guard lk(mu_);
    win_ = win;
  }
  win->SetTitle(defaultChildTitle(kind_));
  std::weak_ptr<ChildWindowApp> weak = weak_from_this();
  auto client = ipc::Client::Dial(name_, [weak](const ipc::Message& msg) {
    if (auto self = weak.lock()) self->onMessage(msg);
  });
  if (!client) {
    log::Printf("window(%s): ipc недоступен: %v — автономный режим", name_, client.error());
    return;
  }
  {
    std::lock_guard lk(mu_);
    client_ = std::move(*client);
  }
  // A window the launcher started (it answered on the launcher's hub) ends
  // with the launcher: nothing else would close it, it would go on
  // redialling a hub no one serves. The launcher is its parent; when the
  // launcher ends the window gets another one.
  const pid_t launcher = ::getppid();
  tasks_.Go([weak, launcher, every = t_.launcherCheck, clock = t_.clock, name = name_](const Context& ctx) {
    while (clock->Sleep(ctx, every)) {
      if (::getppid() == launcher) continue;
      log::Printf("window(%s): the launcher (pid %d) has ended, the window closes", name, static_cast<int>(launcher));
      if (auto self = weak.lock()) self->Close();
      return;
    }
  });
  unwatchAccount_ = velkapi::auth::microsoft::WatchAccountChanges([weak] {
    if (auto self = weak.lock()) self->accountChangedHere();
  });
}

void ChildWindowApp::accountChangedHere() {
  // Told by the main window's process: it knows already.
  if (velkapi::auth::microsoft::AccountChangeSource() == kFromHub) return;
  {
    std::lock_guard lk(mu_);
    if (client_) client_->Send(ipc::NewMessage(std::string(kAccountChangedMsg), name_));
  }
  closeLater();
}

void ChildWindowApp::followAccountChange(const ipc::Message& msg) {
  // The window's messenger closes the store and stops the outbox of the
  // account that left before this returns.
  velkapi::auth::microsoft::NotifyAccountChangedFrom(std::string(kFromHub));
  {
    std::lock_guard lk(mu_);
    if (client_) client_->Send(ipc::Message{std::string(kAccountFollowedMsg), name_, "", msg.data});
  }
  closeLater();
}

// Not on the task that heard of the change: the close waits for the hub's
// queue, which that task may be the one to empty.
void ChildWindowApp::closeLater() {
  std::weak_ptr<ChildWindowApp> weak = weak_from_this();
  tasks_.Go([weak](const Context&) {
    if (auto self = weak.lock()) self->Close();
  });
}

void ChildWindowApp::onMessage(const ipc::Message& msg) {
  // Not held for the page: the change is followed before anything of the
  // page's can reach the account that left.
  if (msg.type == kAccountChangedMsg) {
    followAccountChange(msg);
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (!ready_) {
      pending_.push_back(msg);
      return;
    }
  }
  deliver(msg);
}

void ChildWindowApp::DomReady(const std::shared_ptr<webview::Window>& win) {
  std::weak_ptr<ChildWindowApp> weak = weak_from_this();
  Duration delay = t_.initDelay;
  tasks_.Go([weak, win, delay, clock = t_.clock](const Context& ctx) {
    if (!clock->Sleep(ctx, delay)) return;
    auto self = weak.lock();
    if (!self) return;
    win->Emit("window:init", json::Marshal(self->Init()));
    std::deque<ipc::Message> taken;
    {
      std::lock_guard lk(self->mu_);
      self->ready_ = true;
      taken.swap(self->pending_);
    }
    for (const auto& msg : taken) self->deliver(msg);
  });
}

void ChildWindowApp::deliver(const ipc::Message& msg) {
  auto win = window();
  if (!win) return;
  if (msg.type == "close") {
    Close();
    return;
  }
  if (msg.type == "focus") {
    // A window shown again is in use: it no longer closes itself.
    {
      std::lock_guard lk(mu_);
      stopIdleTimerLocked();
    }
    win->Show();
    win->Unminimise();
  } else if (msg.type == "show_media") {
    reveal();
  }
  json::Raw data{"null"};
  if (!msg.data.empty() && json::Valid(msg.data.bytes)) data = msg.data;
  win->Emit("window:ipc", json::Marshal(ipcEvent{msg.type, data}));
}

void ChildWindowApp::stopIdleTimerLocked() {
  if (idle_) {
    (*idle_)();
    idle_.reset();
  }
}

void ChildWindowApp::reveal() {
  auto win = window();
  {
    std::lock_guard lk(mu_);
    stopIdleTimerLocked();
  }
  if (auto fs = win->IsFullscreen(); fs && *fs) win->Unfullscreen();
  win->Fullscreen();
  win->Show();
  win->Unminimise();
  win->SetAlwaysOnTop(true);
  std::weak_ptr<ChildWindowApp> weak = weak_from_this();
  Duration onTop = t_.revealOnTop;
  tasks_.Go([weak, onTop, clock = t_.clock](const Context& ctx) {
    if (!clock->Sleep(ctx, onTop)) return;
    auto self = weak.lock();
    if (!self) return;
    if (auto w = self->window()) w->SetAlwaysOnTop(false);
  });
}

ChildWindowInit ChildWindowApp::Init() {
  std::lock_guard lk(mu_);
  return ChildWindowInit{kind_, name_, conversationID_, callID_, callMode_, client_ != nullptr};
}

void ChildWindowApp::Send(const std::string& type, const json::Raw& data) {
  if (type == "open_conversation") {
    if (auto id = positiveConversationID(data)) {
      std::lock_guard lk(mu_);
      conversationID_ = *id;
    }
  }
  std::lock_guard lk(mu_);
  if (!client_) {
    log::Printf("window(%s): Send(%s) отброшен — ipc недоступен (автономный режим)", name_, type);
    return;
  }
  json::Raw payload = data.empty() || !json::Valid(data.bytes) ? json::Raw{} : data;
  client_->Send(ipc::Message{type, name_, "", payload});
}

void ChildWindowApp::OpenMain(const std::string& deeplink) {
  {
    std::lock_guard lk(mu_);
    if (client_) {
      client_->Send(ipc::NewMessage("show_main", name_, showMainPayload{deeplink}));
      return;
    }
  }
  auto exe = Executable();
  if (!exe) return;
  // An empty window id makes the new process a main window, which hands
  // the link to a running one.
  auto p = ChildProcess::Start(*exe, openMainArgs(deeplink), {"KESTROVA_WINDOW_ID="});
  if (!p) return;
  tasks_.Go([p = *p](const Context& ctx) { p->Wait(ctx); });
}

void ChildWindowApp::Hide() {
  auto win = window();
  if (!win) return;
  win->SetAlwaysOnTop(false);
  win->Hide();
  {
    std::lock_guard lk(mu_);
    if (client_) client_->Send(ipc::NewMessage("window_hidden", name_, emptyPayload{}));
  }
  std::lock_guard lk(mu_);
  stopIdleTimerLocked();
  auto [ctx, cancel] = WithCancel(tasks_.ctx());
  idle_ = cancel;
  std::weak_ptr<ChildWindowApp> weak = weak_from_this();
  Duration idle = t_.idleClose;
  tasks_.Go([weak, ctx = ctx, idle, clock = t_.clock](const Context&) {
    if (!clock->Sleep(ctx, idle)) return;
    if (auto self = weak.lock()) self->Close();
  });
}

void ChildWindowApp::sendClosed() {
  ipc::Client* client;
  closedPayload closed;
  {
    std::lock_guard lk(mu_);
    // The client lives as long as this object; it is only closed here.
    client = client_.get();
    closed = {callID_, conversationID_};
  }
  if (!client) return;
  client->Send(ipc::NewMessage("window_closed", name_, closed));
  // Written before the connection goes, so the main process hears of the
  // close from the window itself.
  client->Flush(t_.closeFlush);
  client->Close();
}

void ChildWindowApp::Close() {
  auto win = window();
  if (!win) return;
  sendClosed();
  win->Quit();
}

bool ChildWindowApp::OnBeforeClose(const std::shared_ptr<webview::Window>&) {
  sendClosed();
  return false;
}

void ChildWindowApp::Minimise() {
  if (auto win = window()) win->Minimise();
}

void ChildWindowApp::ToggleFullscreen() {
  auto win = window();
  if (!win) return;
  if (auto fs = win->IsFullscreen(); fs && *fs) win->Unfullscreen();
  else win->Fullscreen();
}

void ChildWindowApp::SetAlwaysOnTop(bool on) {
  auto win = window();
  if (!win) return;
  win->SetAlwaysOnTop(on);
  if (on) {
    win->Show();
    win->Unminimise();
  }
}

void ChildWindowApp::SetSize(int width, int height) {
  if (width <= 200 || height <= 120) return;
  if (auto win = window()) win->SetSize(width, height);
}

void ChildWindowApp::SetTitle(const std::string& title) {
  auto win = window();
  if (!win) return;
  std::string t = strings::TrimSpace(title);
  win->SetTitle(t.empty() ? defaultChildTitle(kind_) : t + " — Kestrova");
}

void ChildWindowApp::SetScreenSharing(bool on) {
  std::lock_guard lk(g_shareMu);
  if (g_share) {
    (*g_share)();
    g_share.reset();
  }
  if (!on) return;
  auto [ctx, cancel] = WithCancel(shareTasks().ctx());
  g_share = cancel;
  shareTasks().Go([ctx = ctx](const Context&) { ctx.Wait(); });
}

}  // namespace kx::app::windows
