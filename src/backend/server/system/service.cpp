#include "backend/server/system/service.h"

namespace kx::server::system {

Service::~Service() {
  bool installed;
  {
    std::lock_guard lk(mu_);
    installed = observing_;
  }
  if (installed) mine::SetProcessObserver(nullptr);
}

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    observing_ = true;
  }
  mine::SetProcessObserver([this](const mine::ProcessStateEvent& ev) { observeMineProcess(ev); });
}

void Service::observeMineProcess(const mine::ProcessStateEvent& ev) {
  if (ev.Phase == "running") observeGameProcess(true);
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
