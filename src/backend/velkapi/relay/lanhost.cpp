/*
 * Wraps relay functions in lambdas and hands them to the mine namespace, where a launch can call
 * them without knowing relay types. The timings given at install are copied into the lambdas that
 * use them, so the caller's object need not outlive the call. A failure leaves through the
 * returned Result or Status, while a host session comes back as an adapter around its relay
 * handle.
 */
#include "backend/velkapi/relay/lanhost.h"

#include "backend/mine/lan_autohost.h"
#include "backend/mine/smartstart.h"

namespace kx::velkapi::relay {

namespace {

// Shares ownership of the handle, so the request and response it reads stay valid for as long as
// the launch keeps the session.
class launchHostSession final : public mine::RelayHostSession {
 public:
  explicit launchHostSession(std::shared_ptr<HostRelayHandle> h) : h_(std::move(h)) {}
  std::int64_t LocalPort() const override { return h_->LocalPort; }
  std::string WorldName() const override { return h_->Request.world_name; }
  std::string SessionID() const override { return h_->Response.session_id; }
  std::string RelayID() const override { return h_->Response.relay_id; }
  std::string GameDir() const override { return h_->GameDir; }
  bool HasTunnel() const override { return h_->Tunnel != nullptr; }
  // A session without a tunnel is not alive either; the null test must come first.
  bool TunnelAlive() const override { return h_->Tunnel && !h_->Tunnel->Closed(); }
  void WaitTunnel(const Context& ctx) override { h_->Wait(ctx); }
  void Close() override { (void)h_->Close(); }

 private:
  std::shared_ptr<HostRelayHandle> h_;
};

}  // namespace

void InstallLANHostProviders(const HostSessionTimings& t) {
  auto p = mine::CurrentLanHostProviders();
  p.createHostSession = [t](const Context& ctx,
                            const mine::HostSessionRequest& r) -> Result<std::shared_ptr<mine::RelayHostSession>> {
    // A launch gives no limit: its context ends the wait with the game.
    auto h = KX_TRY(CreateHostSession(ctx, r.gameDir, r.gameVersion, r.fingerprint, r.mode, r.canConnect,
                                      r.playerName, r.wait, t));
    return std::make_shared<launchHostSession>(std::move(h));
  };
  // The reopened port is dropped: the launch learns only that the world opened again, or the error
  // that ended the wait.
  p.awaitLanReopen = [t](const Context& ctx, std::string_view gameDir, std::int64_t port) -> Status {
    (void)KX_TRY(WaitForLANReopen(ctx, gameDir, static_cast<int>(port), t.log));
    return Ok();
  };
  // An extraPort of 0 adds nothing, as DetectVoicePorts skips extras below 1024.
  p.detectVoicePorts = [](std::string_view gameDir, std::int64_t extraPort) {
    auto ports = DetectVoicePorts(gameDir, {static_cast<int>(extraPort)});
    return std::vector<std::int64_t>(ports.begin(), ports.end());
  };
  (void)mine::SetLanHostProviders(std::move(p));
}

void InstallRelayJoin(const JoinTimings& t) {
  (void)mine::SetRelayJoin([t](const Context& ctx, std::int64_t localPort, std::string_view sessionID,
                               std::string_view userName, std::string_view uuid,
                               std::string_view onlineMode) -> Result<mine::RelayJoin> {
    auto j = KX_TRY(JoinSessionAndExposeWithPort(ctx, static_cast<int>(localPort), sessionID, userName, uuid,
                                                 onlineMode, t));
    // The stop function moves out with the reply, so ending the proxy is up to the receiver.
    return mine::RelayJoin{{j.reply.SessionID, j.reply.LocalPort, j.reply.Modpack}, std::move(j.stop)};
  });
}

}  // namespace kx::velkapi::relay
