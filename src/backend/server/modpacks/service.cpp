#include "backend/server/modpacks/service.h"

namespace kx::server::modpacks {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::modpacks
