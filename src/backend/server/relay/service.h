#pragma once
// Relay hosting and joining as the page sees them. The shell binds it and
// starts it with the window context; the relay operations and the
// observer of LAN joins that Startup installs come with the relay
// subsystem, which completes this service in place.
#include <memory>
#include <mutex>

#include "core/context.h"

namespace kx::server::relay {

class Service {
 public:
  // Keeps the window context.
  void Startup(const Context& ctx);
  Context WindowContext() const;

 private:
  mutable std::mutex mu_;
  Context ctx_;
};

std::unique_ptr<Service> New();

}  // namespace kx::server::relay
