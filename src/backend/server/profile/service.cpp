#include "backend/server/profile/service.h"

namespace kx::server::profile {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::profile
