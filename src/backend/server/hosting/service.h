#pragma once
// Hosted game servers and the server catalog, as the page sees them. Its operations come with the
// subsystem that owns them; the shell binds it and starts it with the
// window context, which its page events use.
#include <memory>
#include <mutex>

#include "core/context.h"

namespace kx::server::hosting {

class Service {
 public:
  // Keeps the window context.
  void Startup(const Context& ctx);
  // The context kept by Startup (Background before it).
  Context WindowContext() const;

 private:
  mutable std::mutex mu_;
  Context ctx_;
};

std::unique_ptr<Service> New();

}  // namespace kx::server::hosting
