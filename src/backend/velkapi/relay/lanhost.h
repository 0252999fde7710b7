#pragma once
// What the relay gives the game launch at start-up: a launched game that
// opens its world to the local network gets a host relay session, and the
// voice ports the launch's room announces come from the game's log. The
// launch sees both only through its own interfaces.
#include "backend/velkapi/relay/hostsession.h"

namespace kx::velkapi::relay {

// Installs createHostSession and detectVoicePorts among the launch's LAN
// host providers, keeping the others as they are.
void InstallLANHostProviders(const HostSessionTimings& t = {});

}  // namespace kx::velkapi::relay
