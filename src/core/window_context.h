#pragma once
// What most page services keep of their window: the context Startup hands
// them, under which their page events go out. Background until Startup.
#include <mutex>

#include "core/context.h"

namespace kx {

class WindowContextHolder {
 public:
  void Startup(const Context& ctx) {
    std::lock_guard lk(ctxMu_);
    ctx_ = ctx;
  }
  Context WindowContext() const {
    std::lock_guard lk(ctxMu_);
    return ctx_;
  }

 private:
  mutable std::mutex ctxMu_;
  Context ctx_;
};

}  // namespace kx
