#include "backend/p2p/session/webrtc_hook.h"

#include <mutex>

namespace kx::p2p::session {

namespace {

std::mutex gHooksMu;
WebRTCHooks gHooks;

WebRTCOpener hook(WebRTCOpener WebRTCHooks::*which) {
  std::lock_guard lk(gHooksMu);
  return gHooks.*which;
}

Result<std::shared_ptr<net::Conn>> open(WebRTCOpener WebRTCHooks::*which, const Context& ctx,
                                        const WebRTCParams& p) {
  auto h = hook(which);
  if (!h) return Fail("webrtc is not available");
  return h(ctx, p);
}

}  // namespace

WebRTCHooks SetWebRTCHooks(WebRTCHooks hooks) {
  std::lock_guard lk(gHooksMu);
  std::swap(gHooks, hooks);
  return hooks;
}

bool WebRTCClientAvailable() { return static_cast<bool>(hook(&WebRTCHooks::tryClient)); }
bool WebRTCHostAvailable() { return static_cast<bool>(hook(&WebRTCHooks::acceptHost)); }

Result<std::shared_ptr<net::Conn>> TryWebRTCClient(const Context& ctx, const WebRTCParams& p) {
  return open(&WebRTCHooks::tryClient, ctx, p);
}

Result<std::shared_ptr<net::Conn>> AcceptWebRTCHostPeer(const Context& ctx, const WebRTCParams& p) {
  return open(&WebRTCHooks::acceptHost, ctx, p);
}

}  // namespace kx::p2p::session
