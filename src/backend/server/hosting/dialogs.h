#pragma once
// The hosting service's file dialogs over the page's window.
#include <functional>
#include <memory>

#include "backend/server/hosting/service.h"

namespace kx::webview {
class Window;
}

namespace kx::server::hosting {

// window hands out the window at the time of each dialog (none: the
// dialog fails).
std::shared_ptr<Dialogs> WindowDialogs(std::function<std::shared_ptr<webview::Window>()> window);

}  // namespace kx::server::hosting
