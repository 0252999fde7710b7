/*
 * Passes the page's reads, writes and deletions straight on to the UI memory store; the one thing
 * the service itself holds is the window context.
 */
#include "backend/server/uimemory/service.h"

#include "backend/addons/uimemory/store.h"

namespace kx::server::uimemory {

void Service::Startup(const Context& ctx) {
  {
    // The lock covers only the context; the store opens after it is released.
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  (void)::kx::uimemory::Create();
}

Result<std::string> Service::Get(const std::string& key) { return ::kx::uimemory::Get(key); }
Status Service::Set(const std::string& key, const std::string& value) { return ::kx::uimemory::Set(key, value); }
Status Service::Delete(const std::string& key) { return ::kx::uimemory::Delete(key); }

}  // namespace kx::server::uimemory
