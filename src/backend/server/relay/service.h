#pragma once
// Relay hosting and joining as the page sees them. The shell binds it and
// starts it with the window context; the relay operations and the
// observer of LAN joins that Startup installs come with the relay
// subsystem, which completes this service in place.
#include <memory>
#include <mutex>

#include "core/window_context.h"

namespace kx::server::relay {

class Service : public WindowContextHolder {
};

std::unique_ptr<Service> New();

}  // namespace kx::server::relay
