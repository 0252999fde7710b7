#include "backend/server/calls/service.h"

#include <shared_mutex>

namespace kx::server::calls {

namespace {
std::shared_mutex g_wmMu;
std::shared_ptr<WindowManager> g_wm;
}  // namespace

void SetWindowManager(std::shared_ptr<WindowManager> wm) {
  std::unique_lock lk(g_wmMu);
  g_wm = std::move(wm);
}

std::shared_ptr<WindowManager> CurrentWindowManager() {
  std::shared_lock lk(g_wmMu);
  return g_wm;
}

Service::Service(std::string mode) : mode_(std::move(mode)) {}

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  started_ = true;
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

bool Service::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::unique_ptr<Service> New(std::string mode) { return std::make_unique<Service>(std::move(mode)); }

}  // namespace kx::server::calls
