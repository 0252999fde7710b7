#include "main_ui.h"

#include "backend/addons/config/config.h"
#include "backend/server/launcherconfig/service.h"
#include "core/log.h"

namespace kx::launcher {

Status runUIMode(const CommandLine& /*cl*/) {
  if (auto st = config::Init(); !st) {
    // The window still opens; the game-root folders wait for a later start.
    log::Printf("config init: %v", st.error());
  } else {
    if (auto path = config::Path()) {
      if (config::WasCreated()) log::Printf("Конфиг создан: %s", *path);
      else log::Printf("Конфиг: %s", *path);
    }
    ensureLauncherLayout();
  }

  server::launcherconfig::SetVersion(buildVersion);

  log::Printf("main window: not available in this build yet");

  closeLogFile();
  return Ok();
}

}  // namespace kx::launcher
