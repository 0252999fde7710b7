#pragma once
// Hosted game servers and the server catalog, as the page sees them. Its operations come with the
// subsystem that owns them; the shell binds it and starts it with the
// window context, which its page events use.
#include <memory>
#include <mutex>

#include "core/window_context.h"

namespace kx::server::hosting {

class Service : public WindowContextHolder {
};

std::unique_ptr<Service> New();

}  // namespace kx::server::hosting
