#pragma once
// What the presence tracker gives the game launch at start-up: every
// launch that publishes presence starts a Tracker through the launch's own
// interface, and the LAN host code marks the room's status and connect
// information on whichever tracker is active. The launch sits below this
// package, so it only sees these operations once they are installed.
#include "core/clock.h"

namespace kx::velkapi::state {

// Installs startPlayIn, setActivePlayInStatus and setActiveConnectInfo
// among the launch's LAN host providers, keeping the others as they are.
// The clock is the trackers' (tests move it).
void InstallLaunchPresence(const Clock& clock = SystemClock());

}  // namespace kx::velkapi::state
