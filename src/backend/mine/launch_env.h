#pragma once
// The graphics back-end variables of the launcher's own environment. The
// web view and the game both run under X11 (XWayland on a Wayland
// session): the launcher sets the variables for itself first thing, and
// every process it starts, the game included, inherits them.
#include <string_view>

namespace kx::mine {

// On "linux": GDK_BACKEND and SDL_VIDEODRIVER become "x11", replacing any
// value they had. Must run before anything reads the environment or starts
// a thread.
void PrepareLauncherDisplayEnv(std::string_view platform = "linux");

}  // namespace kx::mine
