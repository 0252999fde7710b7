#include "backend/mine/modload/mods/front.h"

namespace kx::mine::modload::mods {

std::unique_ptr<Front> New() { return std::make_unique<Front>(); }

}  // namespace kx::mine::modload::mods
