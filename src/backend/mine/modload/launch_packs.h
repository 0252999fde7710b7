#pragma once
// The launch request finds installed packs through the read side of the
// pack store; the launch library sits below this one, so the store hands
// it its lookups at start-up.
namespace kx::mine::modload {

// Installs the process-wide store's lookups in the launch request, and
// the pack launch.
void InstallLaunchPackLookup();

}  // namespace kx::mine::modload
