#include "backend/server/filesync/service.h"

#include "backend/server/filesync/log.h"

namespace kx::server::filesync {

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  syncLogf("startup");
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::filesync
