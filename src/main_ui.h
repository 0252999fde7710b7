#pragma once
// The main window's process.
#include "core/error.h"
#include "launcher_main.h"

namespace kx::launcher {

// Prepares the process (settings, game-root folders, settings page
// version) and runs the main window; returns when its run ends.
Status runUIMode(const CommandLine& cl);

}  // namespace kx::launcher
