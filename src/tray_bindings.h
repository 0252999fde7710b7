#pragma once
// The main window's tray: the application icon and its registration with
// the window's context.
#include <memory>
#include <string>

#include "platform/webview/window.h"

namespace kx::launcher {

// The application icon: a 256 by 256 PNG drawn once per process.
const std::string& appIcon();

// Stores the main window's context, lets "launcher:tray:show" show the
// window and registers the tray with the icon: its open item asks the page
// to show the window, its quit item quits the launcher.
void registerTray(const std::shared_ptr<webview::Window>& win);

}  // namespace kx::launcher
