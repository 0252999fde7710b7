#pragma once
// Calls as the page sees them, and the window manager through which the
// calls subsystem opens, closes and checks the call window and opens chat
// windows. The shell installs the manager; the calls subsystem reads it
// each time it needs it. Calls themselves come with their subsystem, which
// completes this service in place.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace kx::server::calls {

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
std::shared_ptr<WindowManager> CurrentWindowManager();

class Service {
 public:
  // mode: "main" in the main window, the window kind ("chat", "call",
  // "viewer") in a child window.
  explicit Service(std::string mode);

  // Keeps the window context; the rest of the start-up runs once per
  // service.
  void Startup(const Context& ctx);
  Context WindowContext() const;
  const std::string& Mode() const { return mode_; }
  bool Started() const;

 private:
  const std::string mode_;
  mutable std::mutex mu_;
  Context ctx_;
  bool started_ = false;
};

std::unique_ptr<Service> New(std::string mode);

}  // namespace kx::server::calls
