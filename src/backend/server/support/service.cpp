#include "backend/server/support/service.h"

namespace kx::server::support {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::support
