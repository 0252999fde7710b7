#include "backend/server/partner/service.h"

namespace kx::server::partner {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::partner
