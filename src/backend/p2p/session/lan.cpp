/*
 * Picks the LAN announcer: an installed replacement if there is one, otherwise the relay area's
 * own.
 */
#include "backend/p2p/session/lan.h"

#include <mutex>

namespace kx::p2p::session {

namespace {
std::mutex gMu;
LanAnnouncerStarter gStarter;
}  // namespace

LanAnnouncerStarter SetLanAnnouncerStarter(LanAnnouncerStarter s) {
  std::lock_guard lk(gMu);
  std::swap(gStarter, s);
  return s;
}

velkapi::relay::LanAnnouncerStop startLanAnnouncer(const Context& ctx, std::string_view name, int port) {
  LanAnnouncerStarter fn;
  {
    // Copied out so the starter runs without the lock held.
    std::lock_guard lk(gMu);
    fn = gStarter;
  }
  return fn ? fn(ctx, name, port) : velkapi::relay::StartLanAnnouncer(ctx, name, port);
}

}  // namespace kx::p2p::session
