#pragma once
// The tray icon of the main window's process: a status-notifier icon with
// a menu of two items that open the main window or quit the launcher.
// The icon is drawn on the GTK loop of the process (the web-view app's).
#include <functional>
#include <string_view>

#include "core/error.h"

namespace kx::app::tray {

// Stores the two callbacks; the first call in the process also creates the
// tray, later calls only replace them. A click runs the callback stored at
// that moment, on a task of its own; while none is stored it does nothing.
// The icon (PNG bytes) must not be empty.
Status Register(std::string_view icon, std::function<void()> open, std::function<void()> quit);

// Whether the desktop has a status-notifier host that shows the icon (the
// session bus's watcher says one is registered). Without one a hidden
// window cannot be brought back from the tray.
bool HostPresent();

// Removes the tray: at once on the GTK thread, else queued on its loop.
// A later call on the GTK thread finishes a removal the ended loop never
// ran; other later calls do nothing.
void Shutdown();

// For tests: trays created so far in the process, and a click on a menu
// item (0 = open, 1 = quit) as the desktop would make it.
namespace detail {
int CreatedCount();
void Click(int item);
}  // namespace detail

}  // namespace kx::app::tray
