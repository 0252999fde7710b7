#pragma once
// Peer-to-peer play sessions as the page sees them. The shell binds it
// and starts it with the window context; the session operations and the
// callback Startup registers on the shared API WebSocket come with the
// peer-to-peer subsystem, which completes this service in place.
#include <memory>
#include <mutex>

#include "core/context.h"

namespace kx::server::p2p {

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

}  // namespace kx::server::p2p
