#include "backend/server/payments/service.h"

namespace kx::server::payments {

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::payments
