#pragma once
// What the relay gives the game launch at start-up: a launched game that
// opens its world to the local network gets a host relay session, and the
// voice ports the launch's room announces come from the game's log. The
// launch sees both only through its own interfaces.
#include "backend/velkapi/relay/hostsession.h"
#include "backend/velkapi/relay/joinproxy.h"

namespace kx::velkapi::relay {

// Installs createHostSession and detectVoicePorts among the launch's LAN
// host providers, keeping the others as they are.
void InstallLANHostProviders(const HostSessionTimings& t = {});

// Installs the join proxy as the launch's relay join: a launch that names
// a friend's relay session gets its local proxy from here.
void InstallRelayJoin(const JoinTimings& t = {});

}  // namespace kx::velkapi::relay
