#pragma once
// The wallet page's service. Its operations come with the
// subsystem that owns them; the shell binds it and starts it with the
// window context, which its page events use.
#include <memory>
#include <mutex>

#include "core/window_context.h"

namespace kx::server::payments {

class Service : public WindowContextHolder {
};

std::unique_ptr<Service> New();

}  // namespace kx::server::payments
