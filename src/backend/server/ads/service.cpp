#include "backend/server/ads/service.h"

namespace kx::server::ads {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::ads
