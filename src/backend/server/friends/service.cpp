#include "backend/server/friends/service.h"

namespace kx::server::friends {

Service::~Service() {
  std::map<std::string, CancelFunc> jobs;
  {
    std::lock_guard lk(mu_);
    jobs.swap(jobs_);
  }
  for (auto& [id, cancel] : jobs) cancel();
}

size_t Service::JobCount() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::friends
