#pragma once
// Calls as the page sees them. Each window process makes one Service and
// starts it with its window context; from then on the process's shared API
// WebSocket drives it: every connection starts the uplink warm-up and
// emits "calls:ws", call frames become "calls:" events, and the page's
// signalling goes out as "call_signal" frames. The page's calls to the
// maker's API each run under a limit of their own, from a fresh background
// context, and fail with the text of FriendlyError.
//
// The call and chat windows are opened, closed and checked only through
// the WindowManager, which the shell installs in the main window's process.
// There, accepting or joining a call only opens the call window; the call
// window's own Service (mode "call") makes the request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/velkapi/calls/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/task.h"

namespace kx::velkapi::friends {
class sharedWSManager;
struct WSMessage;
}  // namespace kx::velkapi::friends

namespace kx::server::calls {

namespace api = kx::velkapi::calls;

// Modes the calls subsystem opens the call window with.
inline constexpr std::string_view kModeOutgoing = "outgoing";
inline constexpr std::string_view kModeIncoming = "incoming";
inline constexpr std::string_view kModeJoin = "join";

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual void CloseCallWindow() = 0;
  virtual void FocusMain() = 0;
  virtual bool IsCallWindowOpen() = 0;
  virtual Status OpenCallWindow(const std::string& callID, const std::string& mode) = 0;
  virtual Status OpenChatWindow(std::uint64_t conversationID) = 0;
};

// Installs the process-wide window manager (nullptr removes it).
void SetWindowManager(std::shared_ptr<WindowManager> wm);
// A copy of the slot, taken under its lock; call it after the lock is gone.
std::shared_ptr<WindowManager> CurrentWindowManager();

// ---------------------------------------------------------------- uplink

struct UplinkTimings {
  // One measurement's limit.
  Duration measure = std::chrono::seconds(4);
  // The longest a caller waits for a measurement in flight.
  Duration wait = std::chrono::seconds(5);
  Duration validSuccess = std::chrono::minutes(10);
  Duration validFailure = std::chrono::seconds(15);
};

// The figure in kbps of one probe, or its error.
using UplinkProbeFn = std::function<Result<std::int64_t>(const Context&)>;

// One probe in flight at a time; its figure (0 for a failure) is kept
// until its validity time on clock's monotonic time, exclusive.
class UplinkCache {
 public:
  // probe nullptr: runUplinkProbe; clock nullptr: SystemClock().
  explicit UplinkCache(UplinkTimings t = {}, UplinkProbeFn probe = nullptr, const Clock* clock = nullptr);
  ~UplinkCache();
  UplinkCache(const UplinkCache&) = delete;
  UplinkCache& operator=(const UplinkCache&) = delete;

  // The cached figure, else the result of the measurement in flight (one
  // is started when none runs) within the wait; 0 for none.
  std::int64_t uplinkKbps();
  // uplinkKbps on a task of its own; returns at once.
  void warmUplinkProbe();
  // Waits for the warm-ups and measurements started so far (tests).
  void Wait();

 private:
  struct Signal;
  void measureUplink(const std::shared_ptr<Signal>& done);

  UplinkTimings timings_;
  UplinkProbeFn probe_;
  const Clock* clock_;
  std::mutex mu_;
  std::int64_t kbps_ = 0;
  SteadyClock::time_point validUntil_{};
  std::shared_ptr<Signal> inFlight_;
  TaskGroup tasks_;
};

// The process's cache.
UplinkCache& ProcessUplink();
// A probe of 1 MiB: its figure, or its error.
Result<std::int64_t> runUplinkProbe(const Context& ctx);

// ---------------------------------------------------------------- service

struct Timings {
  // Start, Accept, Join.
  Duration start = std::chrono::seconds(20);
  Duration standard = std::chrono::seconds(15);
  // Heartbeat, SetMedia, the watch state, a signal.
  Duration quick = std::chrono::seconds(10);
  // A watch-together search or related list.
  Duration search = std::chrono::seconds(15);
};

// The largest watch state the page may post.
inline constexpr size_t kMaxWatchBody = 8192;

// Delivers an event to the page of the window whose context is given.
using WindowEmitFn = std::function<void(const Context& window, const std::string& event, std::string payload)>;

struct ServiceOptions {
  WindowEmitFn emit;
  // nullptr: the process's shared API WebSocket and uplink cache.
  velkapi::friends::sharedWSManager* ws = nullptr;
  UplinkCache* uplink = nullptr;
  Timings timings;
  // Time of signal request ids; nullptr: SystemClock().
  const Clock* clock = nullptr;
};

class Service {
 public:
  // mode: "main" in the main window, the window kind ("chat", "call",
  // "viewer") in a child window.
  explicit Service(std::string mode, ServiceOptions opts = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where page events go (the window's emitter).
  void SetEmitter(EmitFn emit);

  // Keeps the window context on every call; the first call also registers
  // on the shared API WebSocket for the rest of the process (its connect
  // hook runs here already when it is connected).
  void Startup(const Context& ctx);
  Context WindowContext() const;
  const std::string& Mode() const { return mode_; }
  bool Started() const;

  // ---- page operations
  api::Capability Capability() const;
  std::string DeviceID() const;
  Result<api::CallResp> Start(std::uint64_t conversationID, std::uint64_t userID, bool video);
  Result<api::CallResp> Accept(std::string callID, bool video, bool endCurrent);
  Result<api::CallResp> Join(std::string callID, bool video, bool endCurrent);
  Status Decline(std::string callID);
  Status Leave(std::string callID, std::string reason);
  Result<api::StatusResp> Heartbeat(std::string callID, std::string transport, bool speaking, std::string quality,
                                    bool audio, bool video, bool screen, bool muted, bool deafened);
  Status SetMedia(std::string callID, bool audio, bool video, bool screen, bool muted, bool deafened);
  Result<api::CallResp> Get(std::string callID);
  Result<api::ICEResp> ICE(std::string callID);
  Result<api::ActiveResp> Active();
  Result<api::HistoryResp> History(std::uint64_t conversationID, std::int64_t before);
  Status Invite(std::string callID, api::List<std::uint64_t> userIDs);
  Status Kick(std::string callID, std::uint64_t userID);
  Status RequestTopology(std::string callID, std::string topology, std::string reason);
  Result<std::string> WatchGet(std::string callID);
  Result<std::string> WatchPost(std::string callID, std::string body);
  // The watch-together search's reply text; failures are inside it.
  std::string WatchSearch(std::string provider, std::string query, std::string cursor);
  std::string WatchRelated(std::string provider, std::string videoID);
  Status SendSignal(std::uint64_t targetUserID, std::string data);

  Status OpenCallWindow(std::string callID, std::string mode);
  void CloseCallWindow();
  Status OpenChatWindow(std::uint64_t conversationID);
  void FocusMain();
  bool IsCallWindowOpen();

 private:
  Result<api::CallResp> answer(std::string_view mode, const std::string& callID, bool video, bool endCurrent);

  const std::string mode_;
  // The hooks' state: the registration holds it for the rest of the
  // process, whatever becomes of the Service.
  struct Core;
  std::shared_ptr<Core> core_;
};

// What a failed watch request gives the page: a refusal in the reply's
// body is an ordinary reply {"code","message","status":false}; any other
// failure is the FriendlyError text.
Result<std::string> watchResult(Result<json::Raw> reply);

std::unique_ptr<Service> New(std::string mode, EmitFn emit = {});

}  // namespace kx::server::calls
