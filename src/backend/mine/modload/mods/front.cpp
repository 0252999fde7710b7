#include "backend/mine/modload/mods/front.h"

namespace kx::mine::modload::mods {

void Front::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

Context Front::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

std::unique_ptr<Front> New() { return std::make_unique<Front>(); }

}  // namespace kx::mine::modload::mods
