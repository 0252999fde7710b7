#include "backend/server/connectivity/service.h"

#include "core/json.h"

namespace kx::server::connectivity {

Service::Service(EmitFn emit, kx::connectivity::Monitor* monitor)
    : monitor_(monitor ? *monitor : kx::connectivity::DefaultMonitor()), window_(std::make_shared<Window>()) {
  window_->emit = std::move(emit);
}

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(window_->mu);
    window_->ctx = ctx;
  }
  monitor_.Subscribe([window = window_](const kx::connectivity::Status& st) {
    {
      std::lock_guard lk(window->mu);
      if (!window->ctx) return;
    }
    if (window->emit) window->emit("connectivity:changed", json::Marshal(st));
  });
  monitor_.Start(ctx);
}

kx::connectivity::Status Service::Status() { return monitor_.Status(); }

kx::connectivity::Status Service::CheckNow() {
  monitor_.CheckNow();
  return monitor_.Status();
}

}  // namespace kx::server::connectivity
