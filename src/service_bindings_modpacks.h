#pragma once
// The modpack service's page bindings and its file chooser.
#include <functional>
#include <memory>

#include "backend/server/modpacks/service.h"
#include "platform/webview/window.h"
#include "service_bindings.h"

namespace kx::launcher {

// The modpack service's file chooser over the window that win answers
// (none yet: the pick fails).
server::modpacks::PickFn modpackPicker(std::function<std::shared_ptr<webview::Window>()> win);

}  // namespace kx::launcher
