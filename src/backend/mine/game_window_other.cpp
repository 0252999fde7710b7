#include "backend/mine/game_window.h"

namespace kx::mine {

// No window of another process can be inspected here; the game's own
// output and the time-out decide.
bool gameWindowVisible(const std::vector<std::int64_t>&) { return false; }

}  // namespace kx::mine
