#include "backend/server/system/service.h"

namespace kx::server::system {

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  observing_ = true;
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

MinecraftStatusResponse Service::MinecraftStatus() const { return {running_.load()}; }

void Service::observeGameProcess(bool running) {
  std::lock_guard lk(mu_);
  if (!observing_) return;
  running_.store(running);
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::system
