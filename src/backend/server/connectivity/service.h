#pragma once
// The page's view of the connectivity monitor: the current status on
// request, and "connectivity:changed" with the new status after each
// change. Starting it starts the monitor for the life of the window.
#include <memory>
#include <mutex>
#include <optional>

#include "backend/addons/connectivity/monitor.h"
#include "core/context.h"
#include "core/events.h"

namespace kx::server::connectivity {

class Service {
 public:
  // monitor nullptr: the process's monitor. emit delivers events to the
  // page of the window whose context Startup keeps.
  explicit Service(EmitFn emit = {}, kx::connectivity::Monitor* monitor = nullptr);

  void Startup(const Context& ctx);
  kx::connectivity::Status Status();
  // Requests a check and answers at once; the check's outcome reaches the
  // page later through "connectivity:changed".
  kx::connectivity::Status CheckNow();

 private:
  // Shared with the subscription, which the monitor keeps for good and
  // may outlive this object.
  struct Window {
    std::mutex mu;
    std::optional<Context> ctx;
    EmitFn emit;
  };
  kx::connectivity::Monitor& monitor_;
  std::shared_ptr<Window> window_;
};

}  // namespace kx::server::connectivity
