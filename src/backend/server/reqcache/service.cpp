#include "backend/server/reqcache/service.h"

#include "backend/addons/reqcache/store.h"

namespace kx::server::reqcache {

Service::Service(const Clock& clock) : clock_(clock) {}

Service::~Service() { tasks_.Wait(); }

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  // One transaction that cannot be interrupted part way, so it runs to its
  // end even when the window closes meanwhile.
  tasks_.Go([this](const Context&) { (void)::kx::reqcache::PruneExpired(clock_); });
}

Result<std::string> Service::Get(const std::string& key) { return ::kx::reqcache::Get(key); }
Status Service::Set(const std::string& key, const std::string& value) { return ::kx::reqcache::Set(key, value); }
Status Service::DeletePrefix(const std::string& prefix) { return ::kx::reqcache::DeletePrefix(prefix); }

}  // namespace kx::server::reqcache
