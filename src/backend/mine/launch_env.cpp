#include "backend/mine/launch_env.h"

#include <cstdlib>

namespace kx::mine {

void PrepareLauncherDisplayEnv(std::string_view platform) {
  if (platform != "linux") return;
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
}

}  // namespace kx::mine
