#pragma once
// The launch opens a host room for a running game's LAN world through its
// own provider interface; this installs the room package there.
namespace kx::p2p::session {

// Installs startHost and ingestSignal among the launch's LAN host
// providers, keeping the others as they are.
void InstallLanHostRoom();

}  // namespace kx::p2p::session
