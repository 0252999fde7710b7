#pragma once
// Peer-to-peer play sessions as the page sees them. The shell binds it
// and starts it with the window context; the session operations and the
// callback Startup registers on the shared API WebSocket come with the
// peer-to-peer subsystem, which completes this service in place.
#include <memory>
#include <mutex>

#include "core/window_context.h"

namespace kx::server::p2p {

class Service : public WindowContextHolder {
};

std::unique_ptr<Service> New();

}  // namespace kx::server::p2p
