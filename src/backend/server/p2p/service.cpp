#include "backend/server/p2p/service.h"

namespace kx::server::p2p {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::p2p
