#include "backend/server/relay/service.h"

namespace kx::server::relay {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::relay
