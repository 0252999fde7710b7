#include "backend/server/hosting/service.h"

namespace kx::server::hosting {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::hosting
