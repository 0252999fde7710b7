#include "backend/p2p/session/lan.h"

#include <mutex>

namespace kx::p2p::session {

namespace {
std::mutex gMu;
LanHooks gHooks;
}  // namespace

LanHooks SetLanHooks(LanHooks h) {
  std::lock_guard lk(gMu);
  std::swap(gHooks, h);
  return h;
}

bool lanAnnounceEnabled() {
  std::function<bool()> fn;
  {
    std::lock_guard lk(gMu);
    fn = gHooks.enabled;
  }
  return fn ? fn() : false;
}

std::function<void()> StartLanAnnouncer(const Context& ctx, std::string_view name, int port) {
  LanAnnouncerStarter fn;
  {
    std::lock_guard lk(gMu);
    fn = gHooks.start;
  }
  if (!fn) return [] {};
  return fn(ctx, name, port);
}

}  // namespace kx::p2p::session
