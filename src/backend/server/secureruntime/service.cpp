#include "backend/server/secureruntime/service.h"

namespace kx::server::secureruntime {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::secureruntime
