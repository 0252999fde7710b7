#pragma once
// Pack file sync as the page sees it. Starting it marks the start in the
// pack-sync trace; the sync's own WebSocket, which Startup dials, and the
// sync operations come with the pack file sync subsystem, which completes
// this service in place.
#include <memory>
#include <mutex>

#include "core/context.h"

namespace kx::server::filesync {

class Service {
 public:
  // Keeps the window context and writes "startup" to the trace.
  void Startup(const Context& ctx);
  Context WindowContext() const;

 private:
  mutable std::mutex mu_;
  Context ctx_;
};

std::unique_ptr<Service> New();

}  // namespace kx::server::filesync
