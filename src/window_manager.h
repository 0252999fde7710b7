#pragma once
// The main process's window manager: chat windows (at most six), the call
// window and the media viewer run as processes of this same executable,
// tied to the main process by the window hub. The manager keeps a record
// of each, turns their hub messages into events of the main page, answers
// the main page's requests about them, and is the calls subsystem's
// window manager.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/ipc/server.h"
#include "backend/server/calls/service.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "internal/app/windows/spawn.h"
#include "platform/webview/eventbus.h"

namespace kx::launcher {

inline constexpr int kMaxChatWindows = 6;

struct WindowManagerOptions {
  // The executable the windows run; nullptr: this process's own.
  std::function<Result<std::string>()> executable;
  // The main window's events once it exists (nullptr before); nullptr:
  // those of the stored main window context.
  std::function<std::shared_ptr<webview::EventBus>()> mainEvents;
  // Shows and un-minimises the main window; nullptr: showLauncherWindow.
  std::function<void()> showMain;
  // Starts the hub; nullptr: ipc::Server::Start. A failure leaves the
  // manager without a hub.
  std::function<Result<std::shared_ptr<ipc::Server>>()> startHub;
  // After "close" was queued, how long a window has to exit before it is
  // killed.
  Duration closeGrace = std::chrono::seconds(3);
  // How often, and how far apart, the main window's context is looked for
  // to subscribe its page events.
  int bindTries = 600;
  Duration bindEvery = std::chrono::milliseconds(100);
  // Installs the manager as the calls subsystem's window manager.
  bool installInCalls = true;
  // A window said the player signed in or out there (nullptr: nobody is
  // told). Runs on a task of its own, not on the window's connection.
  std::function<void(const std::string& window)> accountChangedIn;
  // How long a change of account made here waits for the windows to say
  // they have let go of the account that left.
  Duration accountFollowWait = std::chrono::seconds(3);
};

// Hub messages of a change of account: "account_changed" (main process to
// windows, with {"seq": n}, and window to main process, without data) and
// the windows' answer "account_followed" (with the same data).
inline constexpr std::string_view kAccountChanged = "account_changed";
inline constexpr std::string_view kAccountFollowed = "account_followed";

class windowManager : public server::calls::WindowManager,
                      public std::enable_shared_from_this<windowManager> {
 public:
  // Use startWindowManager.
  explicit windowManager(WindowManagerOptions opts);
  // Stops the watchers and timers; the windows keep running.
  ~windowManager() override;

  // The calls subsystem's operations.
  void CloseCallWindow() override;
  void FocusMain() override;
  bool IsCallWindowOpen() override;
  Status OpenCallWindow(const std::string& callID, const std::string& mode) override;
  Status OpenChatWindow(std::uint64_t conversationID) override;

  // request: the page's media request as JSON, or nullopt.
  Status OpenImageViewer(std::optional<json::Raw> request);
  void PrewarmImageViewer();
  void CloseChatWindow(std::uint64_t conversationID);
  void broadcastChatWindows();

  // The hub handler.
  void onIPC(const std::string& window, const ipc::Message& msg);

  // The hub, or nullptr when it failed to start.
  std::shared_ptr<ipc::Server> hub() const { return ipc_; }
  // Whether the page events of the main window are subscribed.
  bool mainEventsBound() const;

  // Ends the watchers and timers now (the windows keep running).
  void Stop();

  // Tells every connected window but source that the account changed and
  // waits (accountFollowWait at most) until each has closed what it kept
  // of the account that left.
  void tellWindowsAccountChanged(const std::string& source);

 private:
  friend std::shared_ptr<windowManager> startWindowManager(WindowManagerOptions opts);

  struct chatWindow {
    std::string key;
    int seq = 0;
    std::shared_ptr<app::windows::ChildProcess> cmd;
    std::uint64_t convID = 0;
    std::uint64_t pending = 0;
    bool connected = false;
    // The conversation it was started with.
    std::uint64_t startConv = 0;
  };

  void bindMainEvents(const Context& ctx);
  void emitMain(const std::string& event, std::string payload);
  Result<std::shared_ptr<app::windows::ChildProcess>> spawn(const std::string& kind, const std::string& id,
                                                            const std::vector<std::string>& args);
  // With mu_ held.
  const chatWindow* chatByConvLocked(std::uint64_t conv) const;
  const chatWindow* oldestChatLocked() const;
  void focusChat(const std::string& window, std::uint64_t conv);
  void watchChat(std::shared_ptr<app::windows::ChildProcess> cmd, std::string key, std::uint64_t startConv);
  void watchCall(std::shared_ptr<app::windows::ChildProcess> cmd, std::string callID);
  void watchViewer(std::shared_ptr<app::windows::ChildProcess> cmd);
  // Kills cmd after the grace time when check still holds then.
  void killLater(std::function<std::shared_ptr<app::windows::ChildProcess>()> stillRecorded);
  bool send(const std::string& window, const ipc::Message& msg);

  WindowManagerOptions opts_;
  // The hub outlives the manager when others hold it; its handler reaches
  // the manager only through this gate, which Stop closes.
  struct HubGate {
    std::shared_mutex mu;
    windowManager* wm = nullptr;
  };
  std::shared_ptr<HubGate> hubGate_ = std::make_shared<HubGate>();
  std::shared_ptr<ipc::Server> ipc_;

  mutable std::mutex mu_;
  std::map<std::string, chatWindow> chats_;
  int chatSeq_ = 0;
  std::shared_ptr<app::windows::ChildProcess> call_;
  std::string activeCallID_;
  // The call window said its window has closed: its process is on its way
  // out, and a call sent to it now would go with it.
  bool callClosed_ = false;
  std::shared_ptr<app::windows::ChildProcess> viewer_;
  bool viewerConnected_ = false;
  std::optional<json::Raw> viewerPending_;
  bool bound_ = false;
  // The change of account being told, and the windows yet to answer it.
  std::uint64_t accountSeq_ = 0;
  std::set<std::string> accountWaiting_;
  std::condition_variable accountCv_;
  std::function<void()> unwatchAccount_;

  TaskGroup tasks_;
};

// Starts the hub (a failure is logged and the manager runs without it),
// installs the manager in the calls subsystem and subscribes the main
// page's events once the main window's context is known.
std::shared_ptr<windowManager> startWindowManager(WindowManagerOptions opts = {});

// A window id of a chat window: "chat" or "chat-<n>".
bool isChatWindow(std::string_view window);
// The conversation id of a page event's payload: its "conversation_id"
// as a positive whole number, number or decimal text; 0 otherwise.
std::uint64_t eventConversationID(std::string_view payloadJson);

}  // namespace kx::launcher
