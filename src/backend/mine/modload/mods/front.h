#pragma once
// The mod catalogs as the page sees them (Modrinth and CurseForge search
// and installs into a pack). The shell binds it and starts it with the
// window context; the catalog operations come with their subsystem.
#include <memory>
#include <mutex>

#include "core/context.h"

namespace kx::mine::modload::mods {

class Front {
 public:
  // Keeps the window context.
  void Startup(const Context& ctx);
  Context WindowContext() const;

 private:
  mutable std::mutex mu_;
  Context ctx_;
};

std::unique_ptr<Front> New();

}  // namespace kx::mine::modload::mods
