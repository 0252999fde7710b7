#include "backend/server/ads/service.h"

namespace kx::server::ads {

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::ads
