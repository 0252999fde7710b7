#pragma once
// A chat, call or viewer window's own part of the shell: it ties the
// window to the main process through the window hub, holds hub messages
// back until the page is ready and hands them to the page as events, and
// offers the page the operations on its own window. Without a hub the
// window works on its own: messages to the main process are dropped and
// opening the main window starts the program again.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/ipc/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/task.h"
#include "platform/webview/window.h"

namespace kx::app::windows {

struct ChildWindowTimings {
  // After the page's document is ready, before "window:init".
  Duration initDelay = std::chrono::milliseconds(200);
  // A hidden window closes itself after this long.
  Duration idleClose = std::chrono::minutes(30);
  // A revealed viewer stays on top this long.
  Duration revealOnTop = std::chrono::milliseconds(1500);
  // How long a closing window waits for its "window_closed" to be written.
  Duration closeFlush = std::chrono::seconds(1);
  // How often a window the launcher started looks whether it still runs.
  Duration launcherCheck = std::chrono::milliseconds(500);
  // Measures the waits above but the flush.
  const Clock* clock = &SystemClock();
};

// The identity record of Init and "window:init".
struct ChildWindowInit {
  std::string kind;
  std::string window_id;
  std::uint64_t conversation_id = 0;
  std::string call_id;
  std::string call_mode;
  bool ipc = false;
  static constexpr auto json_fields() {
    using namespace json;
    using I = ChildWindowInit;
    return fields(field("call_id", &I::call_id), field("call_mode", &I::call_mode),
                  field("conversation_id", &I::conversation_id), field("ipc", &I::ipc), field("kind", &I::kind),
                  field("window_id", &I::window_id));
  }
};

// "Сообщения — Kestrova", "Звонок — Kestrova", "Просмотр — Kestrova" or
// "Kestrova".
std::string defaultChildTitle(std::string_view kind);

class ChildWindowApp : public std::enable_shared_from_this<ChildWindowApp> {
 public:
  // The window id is KESTROVA_WINDOW_ID (trimmed), or the kind.
  ChildWindowApp(std::string kind, std::uint64_t conversationID, std::string callID, std::string callMode,
                 ChildWindowTimings t = {});
  // Stops the timers and the hub client.
  ~ChildWindowApp();

  // Hooks of the shell.
  void Startup(const std::shared_ptr<webview::Window>& win);
  void DomReady(const std::shared_ptr<webview::Window>& win);
  // Reports the close and lets it go ahead (false).
  bool OnBeforeClose(const std::shared_ptr<webview::Window>& win);

  // What the page calls.
  ChildWindowInit Init();
  std::string WindowID() const { return name_; }
  void Send(const std::string& type, const json::Raw& data);
  void OpenMain(const std::string& deeplink);
  void Hide();
  void Close();
  void Minimise();
  void ToggleFullscreen();
  void SetAlwaysOnTop(bool on);
  void SetSize(int width, int height);
  void SetTitle(const std::string& title);
  void SetScreenSharing(bool on);

  std::uint64_t ConversationID() const;
  bool HasHub() const;

  // The player signed in or out, in this window or in the main one: what
  // the window showed belongs to the account that left. Its messenger lets
  // go of that account's store and outbox before the main window's process
  // hears the change is followed, and the window closes.
  void followAccountChange(const ipc::Message& msg);
  bool IdleTimerRunning() const;

 private:
  std::shared_ptr<webview::Window> window() const;
  void onMessage(const ipc::Message& msg);
  void deliver(const ipc::Message& msg);
  void reveal();
  void stopIdleTimerLocked();
  void sendClosed();
  // A change of account made in this process: the main window's process
  // hears it, and the window closes.
  void accountChangedHere();
  void closeLater();

  const std::string kind_;
  const std::string name_;
  const std::string callID_;
  const std::string callMode_;
  const ChildWindowTimings t_;

  mutable std::mutex mu_;
  // The app owns the window, and the window's hooks often own this: a
  // strong pointer back would keep both alive for good.
  std::weak_ptr<webview::Window> win_;
  std::uint64_t conversationID_;
  std::unique_ptr<ipc::Client> client_;
  std::deque<ipc::Message> pending_;
  bool ready_ = false;
  std::optional<CancelFunc> idle_;
  std::function<void()> unwatchAccount_;

  TaskGroup tasks_;
};

// The links a stand-alone window hands to a new start of the program: "--"
// and the trimmed link when it is one of the scheme "kestrova", so that
// text from the page is never read as a flag; nothing otherwise.
std::vector<std::string> openMainArgs(const std::string& deeplink);

}  // namespace kx::app::windows
