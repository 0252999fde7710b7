#include "backend/p2p/session/webrtc_hook.h"

#include <mutex>

#include "backend/p2p/session/webrtc_answer.h"

namespace kx::p2p::session {

namespace {

class tunnelConn final : public net::Conn {
 public:
  explicit tunnelConn(std::shared_ptr<WebRTCTunnel> t) : t_(std::move(t)) {}
  Result<size_t> Read(void* buf, size_t n) override { return t_->Read(buf, n); }
  Result<size_t> Write(const void* buf, size_t n) override { return t_->Write(buf, n); }
  Status Close() override { return t_->Close(); }
  // A data channel has no half close.
  Status CloseWrite() override { return Fail(Error("webrtc tunnel: close write is not supported")); }
  Status SetDeadline(net::Deadline) override { return noDeadlines(); }
  Status SetReadDeadline(net::Deadline t) override {
    t_->SetReadDeadline(t);
    return Ok();
  }
  Status SetWriteDeadline(net::Deadline) override { return noDeadlines(); }
  std::string LocalAddr() const override { return "webrtc"; }
  std::string RemoteAddr() const override { return "webrtc"; }

 private:
  static Status noDeadlines() { return Fail(Error("webrtc tunnel: deadlines are not supported")); }
  std::shared_ptr<WebRTCTunnel> t_;
};

template <class F>
WebRTCOpener opener(F negotiate) {
  return [negotiate](const Context& ctx, const WebRTCParams& p) -> Result<std::shared_ptr<net::Conn>> {
    return WebRTCTunnelConn(KX_TRY(negotiate(ctx, p)));
  };
}

std::mutex gHooksMu;
// The process's own negotiation unless a test replaces it.
WebRTCHooks gHooks{opener(TryWebRTCClient), opener(AcceptWebRTCHostPeer)};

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

std::shared_ptr<net::Conn> WebRTCTunnelConn(std::shared_ptr<WebRTCTunnel> tunnel) {
  return std::make_shared<tunnelConn>(std::move(tunnel));
}

WebRTCHooks SetWebRTCHooks(WebRTCHooks hooks) {
  std::lock_guard lk(gHooksMu);
  std::swap(gHooks, hooks);
  return hooks;
}

bool WebRTCClientAvailable() { return static_cast<bool>(hook(&WebRTCHooks::tryClient)); }
bool WebRTCHostAvailable() { return static_cast<bool>(hook(&WebRTCHooks::acceptHost)); }

Result<std::shared_ptr<net::Conn>> OpenWebRTCClientConn(const Context& ctx, const WebRTCParams& p) {
  return open(&WebRTCHooks::tryClient, ctx, p);
}

Result<std::shared_ptr<net::Conn>> OpenWebRTCHostConn(const Context& ctx, const WebRTCParams& p) {
  return open(&WebRTCHooks::acceptHost, ctx, p);
}

}  // namespace kx::p2p::session
