#pragma once
// The mod catalogs as the page sees them (Modrinth and CurseForge search
// and installs into a pack). The shell binds it and starts it with the
// window context; the catalog operations come with their subsystem.
#include <memory>
#include <mutex>

#include "core/window_context.h"

namespace kx::mine::modload::mods {

class Front : public WindowContextHolder {
};

std::unique_ptr<Front> New();

}  // namespace kx::mine::modload::mods
